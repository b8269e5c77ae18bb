// Prints the resources that a running program holds, for the soak to follow
// from pass to pass:
//
//   resource_probe.exe NAME [--list]
//   -> handles=N threads=N gdi=N user=N private_kb=N pagefile_kb=N working_kb=N
//
// NAME is the program's file name (e.g. tapcal.exe); the first process of
// that name is taken; --list also prints each of its handles. Exit value 0 when it was found, 1
// when not, 2 on a usage error.
//
// Threads come from a Toolhelp32 snapshot. Handles from GetProcessHandleCount,
// which Wine answers with 0, so then from the system's handle list (Wine's
// server keeps one for every process). GDI and USER objects from
// GetGuiResources, which Wine does not count (it answers 0): the figure is
// printed all the same and compared, so that it means something on Windows.
// Memory from GetProcessMemoryInfo.
#include <windows.h>

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct HandleEntry {
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ULONG access;
};
struct HandleList {
    ULONG count;
    HandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// Handles of the process in the system's list, or -1 when the list cannot be
// had. With list set, each is printed (value and object type number).
long CountListedHandles(DWORD pid, bool list)
{
    auto query = reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr)
        return -1;
    std::vector<unsigned char> buffer(1 << 16);
    for (int attempt = 0; attempt < 16; ++attempt) {
        ULONG needed = 0;
        LONG status = query(kSystemHandleInformation, buffer.data(),
                            static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
            continue;
        }
        if (status != 0)
            return -1;
        const bool print = list;
        const auto *listed = reinterpret_cast<const HandleList *>(buffer.data());
        long count = 0;
        for (ULONG i = 0; i < listed->count; ++i)
            if (listed->entries[i].ownerPid == pid) {
                ++count;
                if (print)
                    std::printf("handle 0x%04X type %u\n", listed->entries[i].value,
                                listed->entries[i].objectType);
            }
        return count;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    const bool listHandles = argc == 3 && std::strcmp(argv[2], "--list") == 0;
    if (argc != 2 && !listHandles) {
        std::fprintf(stderr, "usage: resource_probe NAME [--list]\n");
        return 2;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 1;
    DWORD pid = 0;
    PROCESSENTRY32 process{};
    process.dwSize = sizeof process;
    for (BOOL more = Process32First(snapshot, &process); more;
         more = Process32Next(snapshot, &process)) {
        if (_stricmp(process.szExeFile, argv[1]) == 0) {
            pid = process.th32ProcessID;
            break;
        }
    }
    long threads = 0;
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more && pid != 0;
         more = Thread32Next(snapshot, &thread))
        if (thread.th32OwnerProcessID == pid)
            ++threads;
    CloseHandle(snapshot);
    if (pid == 0) {
        std::printf("not found: %s\n", argv[1]);
        return 1;
    }

    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (h == nullptr) {
        std::printf("cannot open process %lu\n", static_cast<unsigned long>(pid));
        return 1;
    }
    DWORD handleCount = 0;
    long handles = GetProcessHandleCount(h, &handleCount) ? static_cast<long>(handleCount) : 0;
    if (handles == 0)
        handles = CountListedHandles(pid, listHandles);
    long gdi = static_cast<long>(GetGuiResources(h, GR_GDIOBJECTS));
    long user = static_cast<long>(GetGuiResources(h, GR_USEROBJECTS));
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    long privateKb = -1, workingKb = -1, pagefileKb = -1;
    if (GetProcessMemoryInfo(h, reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&memory),
                             sizeof memory)) {
        privateKb = static_cast<long>(memory.PrivateUsage / 1024);
        workingKb = static_cast<long>(memory.WorkingSetSize / 1024);
        pagefileKb = static_cast<long>(memory.PagefileUsage / 1024);
    }
    CloseHandle(h);
    std::printf("handles=%ld threads=%ld gdi=%ld user=%ld private_kb=%ld pagefile_kb=%ld "
                "working_kb=%ld\n",
                handles, threads, gdi, user, privateKb, pagefileKb, workingKb);
    return 0;
}
