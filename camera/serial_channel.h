// The camera's serial channel on "COM3": the byte transport beneath the
// command protocol. Every operation waits for its own transfer or its
// time-out, so to callers the channel is blocking. Windows implementation in
// serial_channel_win32.cpp; portable tests link a scripted serial peer.
#pragma once

#include <cstdint>

// Opens and configures the port. False only when "COM3" cannot be opened; a
// port whose settings cannot be applied is closed again and true returned.
bool OpenCameraPort();
// 1 when all count bytes were written (one write per byte), else 0.
int WriteSerial(const uint8_t *bytes, uint32_t count);
// 1 when exactly count bytes were read within the read time-out, else 0.
int ReadSerial(uint8_t *buffer, uint32_t count);
// Pushes out everything buffered for sending; 1 on success.
int FlushSerial();
// Throws away every byte received and not yet read; 1 on success.
int DiscardSerialInput();
// How many bytes have been received and not yet read, without waiting for
// more; 0 when the port cannot tell.
uint32_t SerialInputWaiting();
void CloseCameraPort();
