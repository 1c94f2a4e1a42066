/*
 * Stands in for the imaging library's GUI module in the Windows host program:
 * a DLL named like one of its builds, exporting "close every window" under the
 * name one compiler gives cv::destroyAllWindows (chosen by its .def file), and
 * counting how often it was asked.
 */
#include <windows.h>

static volatile LONG closeRequests;

void CloseEveryWindow(void) { InterlockedIncrement(&closeRequests); }

int CloseRequests(void) { return (int)closeRequests; }
