#include <windows.h>

#include <cstdio>

#include "camera/serial_channel.h"

// The open port of the pass, INVALID_HANDLE_VALUE while there is none.
HANDLE cameraPort = INVALID_HANDLE_VALUE;
HANDLE writeEvent = nullptr;
HANDLE readEvent = nullptr;
DCB portSettings;

namespace {

OVERLAPPED writeRecord;
OVERLAPPED readRecord;
char settingsText[100];

constexpr DWORD TRANSFER_WAIT_MS = 1000;
constexpr DWORD READ_TIMEOUT_MS = 1000;

// Waits up to TRANSFER_WAIT_MS for a pending transfer. One that is still
// running by then is cancelled, and in every case its completion is
// collected before we return: the record (and, for a read, the caller's
// buffer) must not be in use by the system once we have returned. A
// cancelled transfer always completes, so the final wait is short. Returns
// the number of bytes transferred; a transfer that completed just as it was
// cancelled keeps its bytes, so nothing that arrived is lost.
DWORD CollectPending(OVERLAPPED *record, HANDLE event)
{
    if (WaitForSingleObject(event, TRANSFER_WAIT_MS) != WAIT_OBJECT_0)
        CancelIoEx(cameraPort, record);
    DWORD transferred = 0;
    if (!GetOverlappedResult(cameraPort, record, &transferred, TRUE))
        transferred = 0;
    ResetEvent(event);
    return transferred;
}

} // namespace

bool OpenCameraPort()
{
    cameraPort = INVALID_HANDLE_VALUE;
    writeRecord = OVERLAPPED{};
    writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    writeRecord.hEvent = writeEvent;
    readRecord = OVERLAPPED{};
    readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    readRecord.hEvent = readEvent;

    HANDLE port = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        std::printf("Cannot open communications port\n");
        return false;
    }
    cameraPort = port;

    std::snprintf(settingsText, sizeof settingsText, "Baud=%d parity=N data=8 stop=1", 9600);
    portSettings = DCB{};
    portSettings.DCBlength = sizeof portSettings;
    GetCommState(cameraPort, &portSettings);
    portSettings.fTXContinueOnXoff = FALSE;
    bool configured = BuildCommDCBA(settingsText, &portSettings) != 0;
    if (configured) {
        // The camera line has no flow control. Windows' parser turns it off
        // when the text names none; other parsers keep what the port had (a
        // terminal's XON/XOFF, for one), and then a stray 0x13 from the
        // camera would stop every later command. Say it explicitly.
        portSettings.fOutX = FALSE;
        portSettings.fInX = FALSE;
        portSettings.fOutxCtsFlow = FALSE;
        portSettings.fOutxDsrFlow = FALSE;
        configured = SetCommState(cameraPort, &portSettings) != 0;
    }
    if (!configured) {
        // The pass runs without a port: every command fails at its first byte.
        CloseHandle(cameraPort);
        cameraPort = INVALID_HANDLE_VALUE;
    }
    return true;
}

int WriteSerial(const uint8_t *bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        DWORD written = 0;
        if (!WriteFile(cameraPort, bytes + i, 1, &written, &writeRecord)) {
            written = 0;
            if (GetLastError() == ERROR_IO_PENDING)
                written = CollectPending(&writeRecord, writeEvent);
        }
        if (written != 1)
            return 0;
    }
    return 1;
}

int ReadSerial(uint8_t *buffer, uint32_t count)
{
    // The read's own time-out applies only to this read; whatever the port
    // had before is put back afterwards. When the time-outs cannot be read
    // they are left alone rather than overwritten with guesses.
    COMMTIMEOUTS kept{};
    bool haveKept = GetCommTimeouts(cameraPort, &kept) != 0;
    if (haveKept) {
        COMMTIMEOUTS timeouts = kept;
        timeouts.ReadTotalTimeoutConstant = READ_TIMEOUT_MS;
        SetCommTimeouts(cameraPort, &timeouts);
    }

    DWORD errors = 0;
    COMSTAT comStat{};
    ClearCommError(cameraPort, &errors, &comStat);

    DWORD bytesRead = 0;
    if (!ReadFile(cameraPort, buffer, count, &bytesRead, &readRecord)) {
        bytesRead = 0;
        if (GetLastError() == ERROR_IO_PENDING)
            bytesRead = CollectPending(&readRecord, readEvent);
    }

    if (haveKept)
        SetCommTimeouts(cameraPort, &kept);
    return bytesRead == count ? 1 : 0;
}

int FlushSerial()
{
    return FlushFileBuffers(cameraPort) ? 1 : 0;
}

int DiscardSerialInput()
{
    return PurgeComm(cameraPort, PURGE_RXCLEAR) ? 1 : 0;
}

uint32_t SerialInputWaiting()
{
    DWORD errors = 0;
    COMSTAT comStat{};
    if (!ClearCommError(cameraPort, &errors, &comStat))
        return 0;
    return comStat.cbInQue;
}

void CloseCameraPort()
{
    if (cameraPort != INVALID_HANDLE_VALUE)
        CloseHandle(cameraPort);
    cameraPort = INVALID_HANDLE_VALUE;
    CloseHandle(writeEvent);
    writeEvent = nullptr;
    CloseHandle(readEvent);
    readEvent = nullptr;
}
