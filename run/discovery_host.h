// What instrument discovery asks of the operating system: the instrument
// software's registry value, Winsock and the host name. Windows:
// instrument_discovery_win32.cpp, the real registry and Winsock calls; the
// portable tests link a scripted stand-in.
#pragma once

#include <cstdint>

// Opens HKEY_LOCAL_MACHINE "SOFTWARE\Tarvolen Corporation\Install
// Data\Opalview" (options 0, KEY_READ), in the program's own registry view
// or, when the key is not there, once more in the view of the other
// architecture (32-bit from a 64-bit build, 64-bit from a 32-bit one), where
// an installer of that architecture writes it. Reads its value "TargetDir"
// into buffer, size bytes, whatever its type. 1 with the number of bytes
// stored in *length; 0 when the key cannot be opened in either view or the
// value cannot be read (missing, or longer than size).
int ReadTargetDir(char *buffer, uint32_t size, uint32_t *length);

// Starts Winsock, version 2.2. Its result does not matter to discovery: a
// failure shows in the host-name query.
void StartWinsock();

// Reads the host name into buffer, size bytes. 1 when the query succeeded.
int ReadHostName(char *buffer, int size);
