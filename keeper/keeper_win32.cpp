// tapcal-run.exe: starts tapcal.exe from its own folder in this console and
// keeps the run. What the program prints goes through a pipe, byte for byte,
// both to our own standard output and into the transcript
// "<folder>\<UTC yyyymmdd-hhmmss>-<computer>[-n].txt", flushed as it comes;
// the record "<same name>.json" is written before the program starts (as
// running) and replaced at the end. Standard input and standard error are
// the console's, inherited: the keys, the prompts and the live view are the
// program's own, as without us.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "keeper/run_record.h"
#include "keeper/sha256.h"
#include "run/instrument_identity.h"

namespace {

constexpr int MOST_ATTEMPTS = 99;
constexpr DWORD PIPE_PIECE = 4096;
// Windows ends a process about 5 s after it told its handler that the
// console closed: the run is closed well before.
constexpr DWORD CLOSE_WAIT_MS = 3000;

// --- Text ------------------------------------------------------------------

std::string Utf8(const std::wstring &text)
{
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::wstring Wide(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

// The registry value and the CAL file's path are narrow strings of the
// system's code page, as the program reads them.
std::string Utf8FromAnsi(const char *text)
{
    const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (size <= 1)
        return {};
    std::wstring wide(size - 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), size);
    return Utf8(wide);
}

// The system's own words for an error, on one line.
std::string ErrorText(DWORD error)
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring words = text ? text : L"";
    LocalFree(text);
    while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' ||
                              words.back() == L' ' || words.back() == L'.'))
        words.pop_back();
    return words.empty() ? "error " + std::to_string(error) : Utf8(words);
}

void WriteAll(HANDLE handle, const void *data, DWORD size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, p, size, &written, nullptr) || written == 0)
            return;
        p += written;
        size -= written;
    }
}

// One line of our own, on standard output where the operator (or whatever
// keeps the console's output) reads the program's lines.
void Say(const std::string &line)
{
    const std::string text = "tapcal-run: " + line + "\r\n";
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()));
}

// --- Facts -----------------------------------------------------------------

std::wstring OwnFolder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/"));
}

ClockReading Reading(const SYSTEMTIME &t)
{
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

struct Moment {
    ClockReading utc;
    std::string utcText;
    std::string localText;
};

Moment Now()
{
    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        local = utc;
    const ClockReading u = Reading(utc), l = Reading(local);
    return {u, UtcText(u), LocalText(l, OffsetMinutes(l, u))};
}

std::string ComputerName()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(name, &size) ? Utf8(std::wstring(name, size)) : std::string();
}

std::string AccountName()
{
    wchar_t name[257];
    DWORD size = 257;
    return GetUserNameW(name, &size) ? Utf8(name) : std::string();
}

std::optional<std::string> FileSha256(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    Sha256 sha;
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    bool read = true;
    while (
        (read = ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) &&
        got > 0)
        sha.Add(buffer.data(), got);
    CloseHandle(file);
    if (!read)
        return std::nullopt;
    return sha.HexDigest();
}

// The file and product versions of the version resource, as Windows' file
// Properties show them.
void ReadVersions(const std::wstring &path, ProgramFacts *program)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
        return;
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data()))
        return;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &length) &&
        fixed != nullptr && length >= sizeof *fixed)
        program->fileVersion = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                               std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                               std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                               std::to_string(LOWORD(fixed->dwFileVersionLS));
    struct Translation {
        WORD language, codePage;
    } *translation = nullptr;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void **>(&translation), &length) ||
        translation == nullptr || length < sizeof *translation)
        return;
    wchar_t key[64];
    swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translation->language,
             translation->codePage);
    wchar_t *value = nullptr;
    if (VerQueryValueW(data.data(), key, reinterpret_cast<void **>(&value), &length) &&
        value != nullptr && length > 0)
        program->productVersion = Utf8(std::wstring(value, wcsnlen(value, length)));
}

ProgramFacts Program(const std::wstring &path)
{
    ProgramFacts program;
    program.path = Utf8(path);
    ReadVersions(path, &program);
    program.sha256 = FileSha256(path);
    return program;
}

// What the program's discovery finds, by its own code.
InstrumentFacts Instrument()
{
    InstrumentIdentity identity;
    const InstrumentIdentityResult result = ReadInstrumentIdentity(&identity);
    InstrumentFacts facts;
    if (identity.targetDir[0] != '\0')
        facts.targetDir = Utf8FromAnsi(identity.targetDir);
    if (identity.calFilePath[0] != '\0')
        facts.calFile = Utf8FromAnsi(identity.calFilePath);
    if (result == IDENTITY_MAC_FOUND) {
        facts.mac = MacText(identity.calMacAddress);
    } else if (result == IDENTITY_NO_TARGET_DIR) {
        facts.problem = "no TargetDir in the registry: the program takes the single bridge "
                        "on the network, whatever its MAC";
    } else {
        std::string line = InstrumentIdentityFailure(result);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        facts.problem = line;
    }
    return facts;
}

// --- The run's files ---------------------------------------------------------

// Makes the folder and those above it that are missing. 0, or the error
// that stopped it.
DWORD MakeFolder(const std::wstring &folder)
{
    for (size_t at = folder.find_first_of(L"\\/", 3); at != std::wstring::npos;
         at = folder.find_first_of(L"\\/", at + 1))
        CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return GetLastError();
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_DIRECTORY;
    return 0;
}

struct RunFiles {
    std::wstring transcriptPath;
    std::wstring recordPath;
    std::string transcriptName;
    HANDLE transcript = INVALID_HANDLE_VALUE;
};

// Both files made new (CREATE_NEW), never opened over another run's: a
// keeper started in the same second takes the next attempt's name.
DWORD CreateRunFiles(const std::wstring &folder, const ClockReading &utc,
                     const std::string &computer, RunFiles *files)
{
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 1; attempt <= MOST_ATTEMPTS; ++attempt) {
        const std::wstring stem = folder + L"\\" + Wide(RunFileStem(utc, computer, attempt));
        HANDLE transcript =
            CreateFileW((stem + L".txt").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (transcript == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
            return error;
        }
        HANDLE record = CreateFileW((stem + L".json").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (record == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            CloseHandle(transcript);
            DeleteFileW((stem + L".txt").c_str());
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)
                continue;
            return error;
        }
        CloseHandle(record);
        files->transcriptPath = stem + L".txt";
        files->recordPath = stem + L".json";
        files->transcriptName = RunFileStem(utc, computer, attempt) + ".txt";
        files->transcript = transcript;
        return 0;
    }
    return error;
}

// The record replaced whole: a new file written through to the disk, then
// moved over the old one, so that a reader (or a power cut) finds the old
// record or the new one, never a part of either.
DWORD WriteRecord(const std::wstring &path, const RunRecord &record)
{
    const std::string json = RecordJson(record);
    const std::wstring part = path + L".part";
    HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD written = 0;
    const bool whole =
        WriteFile(file, json.data(), static_cast<DWORD>(json.size()), &written, nullptr) &&
        written == json.size() && FlushFileBuffers(file);
    const DWORD error = whole ? 0 : GetLastError();
    CloseHandle(file);
    if (!whole) {
        DeleteFileW(part.c_str());
        return error ? error : ERROR_WRITE_FAULT;
    }
    if (!MoveFileExW(part.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD moveError = GetLastError();
        DeleteFileW(part.c_str());
        return moveError;
    }
    return 0;
}

// --- The run ---------------------------------------------------------------

// Shared with the console control handler, which Windows runs on a thread of
// its own: the copy and the end of the run take the lock.
CRITICAL_SECTION runLock;
RunFiles files;
RunRecord record;
volatile LONG controlSeen = 0; // CTRL_*_EVENT + 1 of the first event, 0 for none
bool runClosed = false;
HANDLE runClosedEvent = nullptr;

// Copies one piece of the program's output to our standard output and into
// the transcript, flushed so that a crash leaves it to its last line.
void KeepPiece(const char *data, DWORD size)
{
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), data, size);
    EnterCriticalSection(&runLock);
    if (!runClosed) {
        WriteAll(files.transcript, data, size);
        FlushFileBuffers(files.transcript);
    }
    LeaveCriticalSection(&runLock);
}

RunOutcome OutcomeOf(LONG control)
{
    switch (control - 1) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return RunOutcome::Interrupted;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return RunOutcome::ConsoleClosed;
    default:
        return RunOutcome::Exited;
    }
}

// Closes the transcript, digests it as closed and replaces the record with
// the ended one. Once only, by whichever comes first: the end of the
// program, or the handler of a console that is closing.
void CloseRun(RunOutcome outcome, std::optional<int64_t> exitStatus)
{
    EnterCriticalSection(&runLock);
    if (runClosed) {
        LeaveCriticalSection(&runLock);
        return;
    }
    runClosed = true;
    FlushFileBuffers(files.transcript);
    CloseHandle(files.transcript);
    const Moment end = Now();
    record.ended = true;
    record.endedUtc = end.utcText;
    record.endedLocal = end.localText;
    record.outcome = outcome;
    record.exitStatus = exitStatus;
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (GetFileAttributesExW(files.transcriptPath.c_str(), GetFileExInfoStandard, &attributes))
        record.transcript.bytes =
            (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    record.transcript.sha256 = FileSha256(files.transcriptPath);
    const DWORD error = WriteRecord(files.recordPath, record);
    if (error != 0)
        Say("cannot write the run's record " + Utf8(files.recordPath) + ": " + ErrorText(error));
    SetEvent(runClosedEvent);
    LeaveCriticalSection(&runLock);
}

// Ctrl+C and Ctrl+Break reach the program too, which ends; we stay to keep
// what it printed until then. A closing console ends us soon after this
// handler returns, so the run is closed here if the program has not ended
// first.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    InterlockedCompareExchange(&controlSeen, static_cast<LONG>(event) + 1, 0);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    if (WaitForSingleObject(runClosedEvent, CLOSE_WAIT_MS) != WAIT_OBJECT_0)
        CloseRun(RunOutcome::ConsoleClosed, std::nullopt);
    return FALSE;
}

struct Started {
    HANDLE process = nullptr;
    HANDLE output = nullptr; // our end of the pipe
    HANDLE job = nullptr;    // held to our end, never closed: see TiedJob
    DWORD error = 0;
};

// A job that ends its processes when its last handle goes, which is ours:
// when we die, crashed or ended, the program ends with us instead of going
// on commanding the camera with nobody keeping what it prints. The handle is
// not inheritable, so the program holds none. nullptr when Windows refuses.
HANDLE TiedJob()
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// The program in our console: our standard input and error as they are,
// its standard output a pipe to us. Its working folder is ours, as it
// would be had the operator started it in our place. It is put into the
// tied job before it runs a single instruction, so that no command of its
// can reach the camera untied. Where the job cannot take it (Windows 7 puts
// no process that is already in a job into another) it runs untied, as it
// would without us.
Started StartProgram(const std::wstring &program)
{
    Started started;
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        started.error = GetLastError();
        return started;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring commandLine = L"\"" + program + L"\"";
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED, nullptr, nullptr, &startup, &process)) {
        started.error = GetLastError();
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return started;
    }
    // Only the program holds the write end now, so the pipe ends with it.
    CloseHandle(writeEnd);
    started.job = TiedJob();
    if (started.job != nullptr && !AssignProcessToJobObject(started.job, process.hProcess)) {
        CloseHandle(started.job);
        started.job = nullptr;
    }
    if (ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
        started.error = GetLastError();
        TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        CloseHandle(readEnd);
        return started;
    }
    CloseHandle(process.hThread);
    started.process = process.hProcess;
    started.output = readEnd;
    return started;
}

void KeepOutput(HANDLE output)
{
    std::vector<char> piece(PIPE_PIECE);
    DWORD got = 0;
    while (ReadFile(output, piece.data(), PIPE_PIECE, &got, nullptr) && got > 0)
        KeepPiece(piece.data(), got);
}

struct Options {
    bool usable = true;
    std::wstring folder;
};

Options ReadOptions(int argc, wchar_t **argv, const std::wstring &ownFolder)
{
    Options options;
    if (argc > 2) {
        options.usable = false;
        return options;
    }
    options.folder = argc == 2 ? std::wstring(argv[1]) : ownFolder + L"\\runs";
    while (options.folder.size() > 3 &&
           (options.folder.back() == L'\\' || options.folder.back() == L'/'))
        options.folder.pop_back();
    return options;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    const std::wstring ownFolder = OwnFolder();
    const Options options = ReadOptions(argc, argv, ownFolder);
    if (!options.usable) {
        Say("usage: tapcal-run.exe [folder for the runs' transcripts and records]; the "
            "calibration is not started");
        return 2;
    }

    InitializeCriticalSection(&runLock);
    runClosedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const Moment start = Now();
    const std::string computer = ComputerName();
    DWORD error = MakeFolder(options.folder);
    if (error == 0)
        error = CreateRunFiles(options.folder, start.utc, computer, &files);
    if (error != 0) {
        Say("cannot keep the run in " + Utf8(options.folder) + ": " + ErrorText(error) +
            "; the calibration is not started");
        return 1;
    }

    const std::wstring program = ownFolder + L"\\tapcal.exe";
    record.startedUtc = start.utcText;
    record.startedLocal = start.localText;
    record.computer = computer;
    record.account = AccountName();
    record.program = Program(program);
    record.dispResourcesSha256 = FileSha256(ownFolder + L"\\DispResources.dll");
    record.instrument = Instrument();
    record.transcript.name = files.transcriptName;
    error = WriteRecord(files.recordPath, record);
    if (error != 0) {
        Say("cannot keep the run in " + Utf8(options.folder) + ": " + ErrorText(error) +
            "; the calibration is not started");
        CloseHandle(files.transcript);
        DeleteFileW(files.transcriptPath.c_str());
        DeleteFileW(files.recordPath.c_str());
        return 1;
    }

    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    Started started = StartProgram(program);
    if (started.process == nullptr) {
        Say("cannot start " + Utf8(program) + ": " + ErrorText(started.error));
        CloseRun(RunOutcome::NotStarted, std::nullopt);
        return 1;
    }
    KeepOutput(started.output);
    CloseHandle(started.output);
    WaitForSingleObject(started.process, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(started.process, &status);
    CloseHandle(started.process);
    CloseRun(OutcomeOf(controlSeen), static_cast<int64_t>(status));
    return static_cast<int>(status);
}
