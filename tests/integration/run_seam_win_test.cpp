// The run driver's Windows seam: the display thread of a pass, started,
// awaited, told to quit and closed through the real system calls, which the
// test watches through the program's import table.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "display/display_window.h"
#include "import_hook.h"
#include "run/run_seam.h"

namespace {

// Every handle the seam gave to these calls, and whether thread creation is
// to fail as it would when the system has no room for another thread.
namespace seen {
bool failCreate = false;
int creates = 0;
std::vector<HANDLE> waited, terminated, closed;

decltype(&CreateThread) realCreate = nullptr;
decltype(&WaitForSingleObject) realWait = nullptr;
decltype(&TerminateThread) realTerminate = nullptr;
decltype(&CloseHandle) realClose = nullptr;

HANDLE WINAPI Create(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                     LPVOID argument, DWORD flags, LPDWORD id)
{
    ++creates;
    if (failCreate) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return realCreate(security, stack, start, argument, flags, id);
}

DWORD WINAPI Wait(HANDLE handle, DWORD milliseconds)
{
    waited.push_back(handle);
    return realWait(handle, milliseconds);
}

BOOL WINAPI Terminate(HANDLE thread, DWORD code)
{
    terminated.push_back(thread);
    return realTerminate(thread, code);
}

BOOL WINAPI Close(HANDLE handle)
{
    closed.push_back(handle);
    return realClose(handle);
}

template <typename F> F Hook(const char *name, F replacement)
{
    return reinterpret_cast<F>(
        import_hook::Replace("kernel32.dll", name, reinterpret_cast<void *>(replacement)));
}

template <typename F> void Unhook(F real, F replacement)
{
    import_hook::Restore(reinterpret_cast<void *>(real), reinterpret_cast<void *>(replacement));
}

void Start(bool failCreating)
{
    failCreate = failCreating;
    creates = 0;
    waited.clear();
    terminated.clear();
    closed.clear();
    realCreate = Hook("CreateThread", &Create);
    realWait = Hook("WaitForSingleObject", &Wait);
    realTerminate = Hook("TerminateThread", &Terminate);
    realClose = Hook("CloseHandle", &Close);
}

void Stop()
{
    Unhook(realCreate, &Create);
    Unhook(realWait, &Wait);
    Unhook(realTerminate, &Terminate);
    Unhook(realClose, &Close);
}

bool AnyNull(const std::vector<HANDLE> &handles)
{
    for (HANDLE h : handles)
        if (h == nullptr)
            return true;
    return false;
}
} // namespace seen

class DisplayThreadSeam : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // No resource library: the thread makes no window, signals that it
        // is ready and runs its loop until WM_QUIT.
        hDispResources = nullptr;
        if (windowReadyEvent == nullptr)
            CreateWindowReadyEvent();
        ASSERT_NE(windowReadyEvent, nullptr);
    }
};

TEST_F(DisplayThreadSeam, ThreadThatNeverStartedGetsNoNullHandle)
{
    seen::Start(/*failCreating=*/true);
    StartDisplayThread();
    bool shown = WaitForDisplayWindow(50);
    bool quit = QuitDisplayThread(1000);
    TerminateDisplayThread();
    CloseDisplayThread();
    seen::Stop();

    ASSERT_TRUE(seen::realCreate && seen::realWait && seen::realTerminate && seen::realClose)
        << "the test program does not import the thread calls";
    EXPECT_EQ(seen::creates, 1);
    EXPECT_FALSE(shown);
    // It did not end, so the driver reports it as a thread that had to be
    // terminated; but no system call got its missing handle.
    EXPECT_FALSE(quit);
    EXPECT_FALSE(seen::AnyNull(seen::waited));
    EXPECT_TRUE(seen::terminated.empty());
    EXPECT_FALSE(seen::AnyNull(seen::closed));
}

TEST_F(DisplayThreadSeam, ThreadThatStartedEndsOnQuitAndIsClosed)
{
    seen::Start(/*failCreating=*/false);
    StartDisplayThread();
    bool shown = WaitForDisplayWindow(10000);
    bool quit = false;
    // The thread takes WM_QUIT once its loop has begun; the event is set
    // just before, so a few tries may be needed.
    for (int i = 0; i < 50 && !quit; ++i)
        quit = QuitDisplayThread(100);
    TerminateDisplayThread();
    CloseDisplayThread();
    seen::Stop();

    EXPECT_EQ(seen::creates, 1);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(quit);
    EXPECT_FALSE(seen::AnyNull(seen::waited));
    ASSERT_EQ(seen::terminated.size(), 1u); // the seam terminates when told to
    EXPECT_NE(seen::terminated[0], nullptr);
    ASSERT_FALSE(seen::closed.empty());
    EXPECT_EQ(seen::closed.back(), seen::terminated[0]);
}

} // namespace
