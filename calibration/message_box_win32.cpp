/*
 * Blocks the caller until the box is closed; a null caption gets Windows' default title.
 */
#include <windows.h>

#include "calibration/message_box.h"

void ShowMessageBox(const char *text)
{
    MessageBoxA(nullptr, text, nullptr, MB_OK);
}
