// The procedure over the real command protocol and the scripted serial peer:
// what the camera's line does to the answers that the procedure acts on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calibration/tap_balance.h"
#include "fakes/fake_canopen.h"
#include "fakes/fake_message_box.h"
#include "fakes/fake_pause.h"
#include "fakes/fake_serial.h"
#include "fakes/fake_tap_measurements.h"

namespace {

using fake_serial::Reply;

Reply Answer(const std::string &bytes)
{
    return Reply{bytes, ""};
}

// A camera that sends one acknowledgement too many after its first answer,
// then refuses the page command. Were the stray 'o' kept, every later
// command would read the answer of the one before, and the page command the
// gain step's 'o': the refusal would pass for a page stored.
TEST(TapBalanceOverTheSerialLine, StrayAcknowledgementDoesNotHideARefusedPage)
{
    fake_canopen::Reset();
    fake_pause::Reset();
    fake_serial::Reset();
    fake_message_box::Reset();
    fake_tap_measurements::Reset();
    balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
    fake_tap_measurements::ScriptWindow({5.0, 237.0});
    fake_tap_measurements::ScriptColumn({237.0});
    fake_tap_measurements::ScriptColumns({{232.0, 230.0}, {232.0, 232.0}});
    // :VRA=000 (and the stray answer), :MGB=043, then :WRPG1 four times.
    fake_serial::Script({Answer("o\r\no\r\n"), Answer("o\r\n"), Answer("e\r\n"), Answer("e\r\n"),
                         Answer("e\r\n"), Answer("e\r\n")});

    ::testing::internal::CaptureStdout();
    const int result = CalibrateTaps(0);
    const std::string console = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 0);
    EXPECT_THAT(fake_serial::Sendings(),
                ::testing::ElementsAre(":VRA=000\r", ":MGB=043\r", ":WRPG1\r", ":WRPG1\r",
                                       ":WRPG1\r", ":WRPG1\r"));
    EXPECT_THAT(fake_message_box::Texts(),
                ::testing::ElementsAre("Calibration failed: page write not acknowledged"));
    const std::string last = "Camera did not acknowledge :WRPG1\n";
    ASSERT_GE(console.size(), last.size()) << console;
    EXPECT_EQ(console.substr(console.size() - last.size()), last) << console;
    const auto transcript = fake_serial::Transcript();
    EXPECT_THAT(transcript, ::testing::Contains("discard o\r\n"));
    fake_tap_measurements::Reset();
}

} // namespace
