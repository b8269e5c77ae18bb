// The calibration's one dialog: a message box with no owner window, no
// caption and only an OK button, shown on the calling thread until the
// operator closes it. The seam between the portable procedure and Windows;
// the portable tests link a fake that records the text.
#pragma once

void ShowMessageBox(const char *text);
