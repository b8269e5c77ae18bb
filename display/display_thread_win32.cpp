#include "acquisition/frame_ring.h"
#include "display/display_window.h"

namespace {
constexpr int DISPLAY_TEMPLATE = 103;
}

INT_PTR CALLBACK DisplayDlgProc(HWND, UINT message, WPARAM, LPARAM)
{
    if (message != WM_INITDIALOG)
        return FALSE;
    nonClientWidth = 2 * GetSystemMetrics(SM_CXFRAME);
    nonClientHeight = 2 * GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYMENU) +
                      GetSystemMetrics(SM_CYCAPTION);
    return TRUE;
}

DWORD WINAPI DisplayThread(LPVOID)
{
    HWND window = CreateDialogParamA(hDispResources, MAKEINTRESOURCEA(DISPLAY_TEMPLATE), nullptr,
                                     DisplayDlgProc, 0);
    displayWindow.store(window);
    if (window != nullptr) {
        // Shown without taking the keyboard: the operator's light keys go to
        // the console, which keeps the focus while the live view is up. The
        // view is an ordinary window all the same, with its taskbar button:
        // a click brings it back in front of the console that covered it.
        SetWindowPos(window, HWND_NOTOPMOST, 0, 0, imageWidth + nonClientWidth,
                     imageHeight + nonClientHeight, SWP_NOACTIVATE);
        ShowWindow(window, SW_SHOWNOACTIVATE);
    }
    SetEvent(windowReadyEvent);

    // GetMessage gives 0 for WM_QUIT and -1 when it fails; a failure ends
    // the loop too, rather than spinning on it.
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }

    // No paint may start on a window that is going away.
    displayWindow.store(nullptr);
    if (window != nullptr)
        DestroyWindow(window);
    return 0;
}
