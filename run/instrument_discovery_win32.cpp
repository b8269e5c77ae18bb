// Winsock's header goes before the Windows header, which would otherwise
// bring in the old Winsock declarations.
#include <winsock2.h>

#include <windows.h>

#include "run/discovery_host.h"

namespace {

constexpr char INSTALL_KEY[] = "SOFTWARE\\Tarvolen Corporation\\Install Data\\Opalview";

// The registry view that a program of the other architecture sees: an
// installer built for it writes its keys there.
constexpr REGSAM OTHER_VIEW = sizeof(void *) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;

} // namespace

int ReadTargetDir(char *buffer, uint32_t size, uint32_t *length)
{
    // Our own view first; a key that is not there may still be in the other
    // view, and only when it is in neither is it absent.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, INSTALL_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS &&
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, INSTALL_KEY, 0, KEY_READ | OTHER_VIEW, &key) !=
            ERROR_SUCCESS)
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
