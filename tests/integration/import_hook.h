// Lets a Windows test see the system calls that the code under test makes:
// the entry of a function in the test program's own import table is pointed
// at a recorder, which then calls the real function. The code under test is
// linked into the test program, so its calls go through that table.
#pragma once

#include <windows.h>

namespace import_hook {

// Points every import-table entry of the program that holds the address of
// function in module (for instance "kernel32.dll", "WriteFile") at
// replacement. Returns the real function, or nullptr when the program does
// not import it (then nothing is changed).
void *Replace(const char *module, const char *function, void *replacement);
// Points the entries that Replace changed back at the real function.
void Restore(void *real, void *replacement);

} // namespace import_hook
