// Winsock's header goes before the Windows header, which would otherwise
// bring in the old Winsock declarations.
#include <winsock2.h>

#include <windows.h>

#include "run/discovery_host.h"

int ReadTargetDir(char *buffer, uint32_t size, uint32_t *length)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarvolen Corporation\\Install Data\\Opalview",
                      0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD bytes = size;
    LONG result = RegQueryValueExA(key, "TargetDir", nullptr, nullptr,
                                   reinterpret_cast<BYTE *>(buffer), &bytes);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return 0;
    *length = bytes;
    return 1;
}

void StartWinsock()
{
    WSADATA data;
    WSAStartup(0x0202, &data);
}

int ReadHostName(char *buffer, int size)
{
    return gethostname(buffer, size) == 0 ? 1 : 0;
}
