// A program that imports what the Windows 7 check must refuse: one function
// that Windows has only since Windows 8, and one that the table of allowed
// imports does not list. It is never run, only read.
#include <windows.h>

extern "C" __declspec(dllimport) void WINAPI GetSystemTimePreciseAsFileTime(LPFILETIME time);

int main()
{
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return static_cast<int>(GetCurrentProcessorNumber() + now.dwLowDateTime);
}
