// The Windows side of the live display: the window of the pass, its thread
// and dialog procedure, the worker's thread procedure and the painting.
#pragma once

#include <windows.h>

#include <atomic>

// Run-long objects that the run driver makes at start-up: the event that
// DisplayThread signals once its window is shown (manual reset), and the
// resource library "DispResources" holding dialog template 103.
extern HANDLE windowReadyEvent;
extern HMODULE hDispResources;

// The dialog window of the current pass, written by DisplayThread and read
// by PaintFrame on the worker's thread; null while there is none.
extern std::atomic<HWND> displayWindow;
// Frame sizes added to the image size when the window is placed.
extern int nonClientWidth;
extern int nonClientHeight;

// Template 103 of hDispResources as a modeless dialog, placed at 0,0 and
// sized to the image plus its frame, shown without being activated (the
// console keeps the keyboard); signals windowReadyEvent (also when no
// dialog could be made) and runs the message loop until WM_QUIT, then
// destroys the window. Returns 0.
DWORD WINAPI DisplayThread(LPVOID unused);

// TRUE for WM_INITDIALOG, where it measures the frame; FALSE otherwise.
INT_PTR CALLBACK DisplayDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The worker of the pass (started by the acquisition set-up): waits on
// frameSemaphore without time-out and paints every 21st frame. Returns 0.
DWORD WINAPI WorkingThread(LPVOID unused);

// Maps displayBuffer through displayLut into a fresh bitmap section and
// stretches it over the whole client area of displayWindow. Draws nothing
// when there is no window, no image or when a device context or the section
// cannot be made. Returns 1.
int PaintFrame();
