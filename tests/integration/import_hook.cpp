/*
 * Redirects the program's imported calls by overwriting addresses in its loaded import table.
 * Replace looks up the real address and has Patch swap it for the replacement; Restore runs the
 * same swap backwards, so it needs the pointer Replace returned. Calls made from other modules'
 * import tables are not affected.
 */
#include "import_hook.h"

namespace {

// Each entry of the program's import table that holds from is set to to.
// Returns the number of entries changed.
int Patch(void *from, void *to)
{
    auto *base = reinterpret_cast<BYTE *>(GetModuleHandleA(nullptr));
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return 0;
    int changed = 0;
    // Both tables end at a zero entry. The loader has already put resolved addresses in the
    // FirstThunk slots, so they are matched by address, not by name.
    for (auto *desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
         desc->Name != 0; ++desc) {
        for (auto *slot = reinterpret_cast<IMAGE_THUNK_DATA *>(base + desc->FirstThunk);
             slot->u1.Function != 0; ++slot) {
            if (reinterpret_cast<void *>(slot->u1.Function) != from)
                continue;
            DWORD old = 0;
            // The slot's page may be read-only, so it is made writable just for the store.
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &old);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(to);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, old, &old);
            ++changed;
        }
    }
    return changed;
}

void *Real(const char *module, const char *function)
{
    // This does not load the module, which must already be in the process.
    HMODULE handle = GetModuleHandleA(module);
    return handle ? reinterpret_cast<void *>(GetProcAddress(handle, function)) : nullptr;
}

} // namespace

namespace import_hook {

void *Replace(const char *module, const char *function, void *replacement)
{
    void *real = Real(module, function);
    if (real == nullptr || Patch(real, replacement) == 0)
        return nullptr;
    return real;
}

void Restore(void *real, void *replacement)
{
    if (real != nullptr)
        Patch(replacement, real);
}

} // namespace import_hook
