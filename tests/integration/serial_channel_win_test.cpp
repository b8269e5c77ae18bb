// The real serial channel under Wine, against a pseudo-terminal peer on COM3
// (tests/integration/serial_peer.py).
#include <gtest/gtest.h>
#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include "camera/serial_channel.h"
#include "import_hook.h"
#include "serial_peer_link.h"

// The channel's port and events, kept by the channel module.
extern HANDLE cameraPort;
extern HANDLE writeEvent;
extern HANDLE readEvent;

namespace {

using serial_peer::Command;
using serial_peer::Hex;

class PeerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override
    {
        ASSERT_TRUE(serial_peer::Connect())
            << "run under tests/integration/serial_peer.py (TAPCAL_SERIAL_PEER)";
    }
    void TearDown() override { serial_peer::Disconnect(); }
};
::testing::Environment *const peerEnvironment =
    ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

std::string AllByteValues()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

int Write(const std::string &bytes)
{
    return WriteSerial(reinterpret_cast<const uint8_t *>(bytes.data()),
                       static_cast<uint32_t>(bytes.size()));
}

bool operator==(const COMMTIMEOUTS &a, const COMMTIMEOUTS &b)
{
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// What the channel asked of the system on its port, seen at the moment of
// each call: the size of every write, the port's time-outs at every read,
// and the time limit of every wait on one of its two events.
namespace seen {
std::vector<DWORD> writeSizes;
std::vector<COMMTIMEOUTS> timeoutsAtRead;
std::vector<DWORD> readWaits, writeWaits;

decltype(&WriteFile) realWriteFile = nullptr;
decltype(&ReadFile) realReadFile = nullptr;
decltype(&WaitForSingleObject) realWait = nullptr;

BOOL WINAPI RecordWrite(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                        LPOVERLAPPED overlapped)
{
    if (file == cameraPort && cameraPort != INVALID_HANDLE_VALUE)
        writeSizes.push_back(size);
    return realWriteFile(file, data, size, written, overlapped);
}

BOOL WINAPI RecordRead(HANDLE file, LPVOID data, DWORD size, LPDWORD read, LPOVERLAPPED overlapped)
{
    if (file == cameraPort && cameraPort != INVALID_HANDLE_VALUE) {
        COMMTIMEOUTS now{};
        GetCommTimeouts(file, &now);
        timeoutsAtRead.push_back(now);
    }
    return realReadFile(file, data, size, read, overlapped);
}

DWORD WINAPI RecordWait(HANDLE handle, DWORD milliseconds)
{
    if (handle != nullptr && handle == readEvent)
        readWaits.push_back(milliseconds);
    if (handle != nullptr && handle == writeEvent)
        writeWaits.push_back(milliseconds);
    return realWait(handle, milliseconds);
}

void Start()
{
    writeSizes.clear();
    timeoutsAtRead.clear();
    readWaits.clear();
    writeWaits.clear();
    realWriteFile = reinterpret_cast<decltype(&WriteFile)>(
        import_hook::Replace("kernel32.dll", "WriteFile", reinterpret_cast<void *>(&RecordWrite)));
    realReadFile = reinterpret_cast<decltype(&ReadFile)>(
        import_hook::Replace("kernel32.dll", "ReadFile", reinterpret_cast<void *>(&RecordRead)));
    realWait = reinterpret_cast<decltype(&WaitForSingleObject)>(import_hook::Replace(
        "kernel32.dll", "WaitForSingleObject", reinterpret_cast<void *>(&RecordWait)));
}

void Stop()
{
    import_hook::Restore(reinterpret_cast<void *>(realWriteFile),
                         reinterpret_cast<void *>(&RecordWrite));
    import_hook::Restore(reinterpret_cast<void *>(realReadFile),
                         reinterpret_cast<void *>(&RecordRead));
    import_hook::Restore(reinterpret_cast<void *>(realWait), reinterpret_cast<void *>(&RecordWait));
}
} // namespace seen

class SerialChannel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(Command("RESET"), "OK");
        ASSERT_TRUE(OpenCameraPort());
        ASSERT_NE(cameraPort, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        CloseCameraPort();
        Command("RESET");
    }
};

TEST_F(SerialChannel, PeerSees9600Baud8N1Raw)
{
    EXPECT_EQ(Command("SETTINGS"), "ispeed=9600 ospeed=9600 csize=8 parenb=0 cstopb=0 crtscts=0 "
                                   "icanon=0 echo=0 isig=0 iexten=0 opost=0 icrnl=0 inlcr=0 "
                                   "igncr=0 istrip=0 ixon=0 ixoff=0");
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(cameraPort, &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_FALSE(dcb.fTXContinueOnXoff);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_FALSE(dcb.fInX);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_FALSE(dcb.fOutxDsrFlow);
}

// Carriage returns, line feeds, XON/XOFF and every other value pass
// unchanged and in order, both ways.
TEST_F(SerialChannel, EveryByteValueGoesOutInOrder)
{
    const std::string bytes = AllByteValues();
    EXPECT_EQ(Write(bytes), 1);
    EXPECT_EQ(serial_peer::Take(bytes.size(), 5000), bytes);
}

TEST_F(SerialChannel, EveryByteValueComesInUnchanged)
{
    const std::string bytes = AllByteValues();
    ASSERT_EQ(Command("SEND " + Hex(bytes)), "OK");
    std::string got;
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t byte = 0;
        if (ReadSerial(&byte, 1) != 1)
            break;
        got.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(got, bytes);
}

TEST_F(SerialChannel, SeveralBytesInOneRead)
{
    ASSERT_EQ(Command("SEND " + Hex("o\r\n")), "OK");
    uint8_t buffer[3] = {};
    EXPECT_EQ(ReadSerial(buffer, 3), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 3), "o\r\n");
}

// A command goes out one byte per write, each awaited for up to 1000 ms
// when it is pending.
TEST_F(SerialChannel, CommandGoesOutOneByteAtATime)
{
    const std::string command = ":MGA=042\r";
    seen::Start();
    int result = Write(command);
    seen::Stop();
    EXPECT_EQ(result, 1);
    ASSERT_NE(seen::realWriteFile, nullptr) << "the test program does not import WriteFile";
    EXPECT_EQ(seen::writeSizes, std::vector<DWORD>(command.size(), 1));
    for (DWORD ms : seen::writeWaits)
        EXPECT_EQ(ms, 1000u);
    EXPECT_EQ(serial_peer::Take(command.size(), 5000), command);
}

TEST_F(SerialChannel, WriteOfNothingSucceedsWithoutSending)
{
    EXPECT_EQ(WriteSerial(nullptr, 0), 1);
    EXPECT_EQ(serial_peer::Take(1, 300), "");
}

TEST_F(SerialChannel, FlushKeepsReceivedBytes)
{
    ASSERT_EQ(Command("SEND " + Hex("xyz")), "OK");
    ASSERT_EQ(Write(":SMDA\r"), 1);
    EXPECT_EQ(FlushSerial(), 1);
    EXPECT_EQ(serial_peer::Take(6, 5000), ":SMDA\r");
    std::string got;
    for (int i = 0; i < 3; ++i) {
        uint8_t byte = 0;
        ASSERT_EQ(ReadSerial(&byte, 1), 1) << "byte " << i;
        got.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(got, "xyz");
}

// What came unasked is gone after the discard, and what comes after it is
// read. The peer's first byte, once read, shows that the rest of that one
// write has reached the port.
TEST_F(SerialChannel, DiscardThrowsAwayWhatWasReceived)
{
    ASSERT_EQ(Command("SEND " + Hex("xo\r\n")), "OK");
    uint8_t byte = 0;
    ASSERT_EQ(ReadSerial(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(DiscardSerialInput(), 1);
    ASSERT_EQ(Command("SEND " + Hex("e")), "OK");
    ASSERT_EQ(ReadSerial(&byte, 1), 1);
    EXPECT_EQ(byte, 'e');
}

// The bytes waiting are counted without being taken: they are all read
// afterwards, and then none waits. The first byte read shows that the rest
// of the peer's write has reached the port.
TEST_F(SerialChannel, InputWaitingCountsWhatArrivedAndTakesNothing)
{
    ASSERT_EQ(Command("SEND " + Hex("xo\r\ne\r\n")), "OK");
    uint8_t byte = 0;
    ASSERT_EQ(ReadSerial(&byte, 1), 1);
    EXPECT_EQ(SerialInputWaiting(), 6u);
    EXPECT_EQ(SerialInputWaiting(), 6u);
    uint8_t rest[6] = {};
    ASSERT_EQ(ReadSerial(rest, 6), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rest), 6), "o\r\ne\r\n");
    EXPECT_EQ(SerialInputWaiting(), 0u);
}

// What the peer sends, and when, against one read of one byte. Whatever
// happens, the port's own time-outs are back in force after the read.
struct ReadCase {
    const char *name;
    const char *peerSends; // nullptr: nothing
    int delayMs;
    int result;
    // Whether the read is surely still pending when it is started (a byte
    // already there may or may not complete it at once).
    bool pending;
};

void PrintTo(const ReadCase &row, std::ostream *os)
{
    *os << row.name;
}

class SerialRead : public SerialChannel, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SerialRead, ResultAndTimeoutsRestored)
{
    const ReadCase &c = GetParam();
    // Distinctive time-outs that let a one-byte read wait for its byte.
    COMMTIMEOUTS before{50, 3, 40, 2, 4000};
    ASSERT_TRUE(SetCommTimeouts(cameraPort, &before));
    if (c.peerSends) {
        ASSERT_EQ(Command("SEND " + Hex(c.peerSends) + " " + std::to_string(c.delayMs)), "OK");
    }

    uint8_t byte = '#';
    seen::Start();
    int result = ReadSerial(&byte, 1);
    seen::Stop();
    EXPECT_EQ(result, c.result);
    // The read ran with a total time-out of 1000 ms, the port's other
    // time-outs as they were; a read that had to wait waited 1000 ms for its
    // event.
    ASSERT_TRUE(seen::realReadFile != nullptr && seen::realWait != nullptr)
        << "the test program does not import ReadFile or WaitForSingleObject";
    ASSERT_EQ(seen::timeoutsAtRead.size(), 1u);
    COMMTIMEOUTS during = before;
    during.ReadTotalTimeoutConstant = 1000;
    EXPECT_TRUE(seen::timeoutsAtRead[0] == during)
        << "ReadTotalTimeoutConstant " << seen::timeoutsAtRead[0].ReadTotalTimeoutConstant;
    if (c.pending) {
        EXPECT_EQ(seen::readWaits, std::vector<DWORD>{1000});
    } else {
        EXPECT_LE(seen::readWaits.size(), 1u);
        for (DWORD ms : seen::readWaits)
            EXPECT_EQ(ms, 1000u);
    }
    if (c.result == 1) {
        EXPECT_EQ(byte, static_cast<uint8_t>(c.peerSends[0]));
    } else {
        EXPECT_EQ(byte, '#');
    }

    COMMTIMEOUTS after{};
    ASSERT_TRUE(GetCommTimeouts(cameraPort, &after));
    EXPECT_TRUE(after == before) << after.ReadIntervalTimeout << " "
                                 << after.ReadTotalTimeoutMultiplier << " "
                                 << after.ReadTotalTimeoutConstant << " "
                                 << after.WriteTotalTimeoutMultiplier << " "
                                 << after.WriteTotalTimeoutConstant;
}

INSTANTIATE_TEST_SUITE_P(Table, SerialRead,
                         ::testing::Values(ReadCase{"ByteAlreadyThere", "a", 0, 1, false},
                                           ReadCase{"ByteWithinTheTimeout", "b", 300, 1, true},
                                           ReadCase{"NothingArrives", nullptr, 0, 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A read that timed out delivers nothing afterwards: the byte that comes
// later is neither written into the old buffer nor lost, but read next. With
// a long per-byte time-out of the port the read is still pending when its
// wait ends; with none the port's own time-out ends it. The peer sends the
// byte only once the first read has returned, so that it comes after the
// time-out however slow the machine is.
class LateByte : public SerialChannel, public ::testing::WithParamInterface<DWORD> {};

TEST_P(LateByte, ComesWithTheNextRead)
{
    COMMTIMEOUTS before{0, GetParam(), 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(cameraPort, &before));
    uint8_t first = '#';
    EXPECT_EQ(ReadSerial(&first, 1), 0);
    ASSERT_EQ(Command("SEND " + Hex("L")), "OK");
    uint8_t second = '#';
    EXPECT_EQ(ReadSerial(&second, 1), 1);
    EXPECT_EQ(second, 'L');
    EXPECT_EQ(first, '#');
}

INSTANTIATE_TEST_SUITE_P(ReadTotalTimeoutMultiplier, LateByte, ::testing::Values(0u, 5000u));

// Windows refuses a second opener of a port opened with share mode 0; Wine 8
// lets it in, so under Wine this test is skipped and proves nothing.
TEST_F(SerialChannel, OnWindowsASecondOpenerIsRefused)
{
    HANDLE second = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    DWORD error = GetLastError();
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
        // Wine 8 lets a second opener of a serial device in although the
        // port was opened with share mode 0; Windows refuses it.
        if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr)
            GTEST_SKIP() << "Wine does not enforce share mode 0 on serial devices";
        ADD_FAILURE() << "a second opener of COM3 was let in";
    } else {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
}

TEST_F(SerialChannel, ClosedPortFailsAtTheFirstByte)
{
    CloseCameraPort();
    EXPECT_EQ(cameraPort, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Write(":SMDA\r"), 0);
    uint8_t byte = '#';
    EXPECT_EQ(ReadSerial(&byte, 1), 0);
    EXPECT_EQ(byte, '#');
    EXPECT_EQ(FlushSerial(), 0);
    EXPECT_EQ(SerialInputWaiting(), 0u);
    EXPECT_EQ(WriteSerial(nullptr, 0), 1);
    EXPECT_EQ(serial_peer::Take(1, 300), "");
}

// A write the line cannot take (the peer stops reading and the line backs
// up) is cancelled after its wait and counts as not written: once what the
// line held is thrown away and the peer reads again, nothing more comes, and
// the next write goes out alone.
TEST_F(SerialChannel, StuckWriteIsCancelledAndNotSentLater)
{
    ASSERT_EQ(Command("HOLD"), "OK");
    std::string pattern;
    for (int i = 0; i < (1 << 20); ++i)
        pattern.push_back(static_cast<char>('a' + i % 26));
    EXPECT_EQ(Write(pattern), 0);
    ASSERT_EQ(Command("DISCARD"), "OK");
    ASSERT_EQ(Command("RESUME"), "OK");
    EXPECT_EQ(serial_peer::Quiet(1000), "");

    EXPECT_EQ(Write("#"), 1);
    EXPECT_EQ(serial_peer::Take(1, 5000), "#");
    EXPECT_EQ(serial_peer::Quiet(300), "");
}

TEST(SerialChannelOpen, UnopenablePortIsReported)
{
    ASSERT_EQ(Command("MAP /nonexistent/tapcal-com3"), "OK");
    testing::internal::CaptureStdout();
    bool opened = OpenCameraPort();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(opened);
    EXPECT_EQ(printed, "Cannot open communications port\n");
    EXPECT_EQ(cameraPort, INVALID_HANDLE_VALUE);
    CloseCameraPort();
    ASSERT_EQ(Command("RESET"), "OK");
}

// A device that is not a serial line cannot take the settings: the port is
// closed again silently and the pass runs without it.
TEST(SerialChannelOpen, PortThatCannotBeConfiguredIsClosed)
{
    ASSERT_EQ(Command("MAP /dev/null"), "OK");
    testing::internal::CaptureStdout();
    bool opened = OpenCameraPort();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(opened);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(cameraPort, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Write(":SMDA\r"), 0);
    CloseCameraPort();
    ASSERT_EQ(Command("RESET"), "OK");
}

} // namespace
