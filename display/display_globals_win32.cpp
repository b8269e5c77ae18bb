/*
 * Holds the display's shared handles and frame sizes, null or zero until set.
 */
#include "display/display_window.h"

HANDLE windowReadyEvent = nullptr;
HMODULE hDispResources = nullptr;

std::atomic<HWND> displayWindow{nullptr};
int nonClientWidth = 0;
int nonClientHeight = 0;
