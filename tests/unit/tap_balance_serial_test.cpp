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

void ResetAll()
{
    fake_canopen::Reset();
    fake_pause::Reset();
    fake_serial::Reset();
    fake_message_box::Reset();
    fake_tap_measurements::Reset();
    balanceIterationLimit = DEFAULT_BALANCE_ITERATION_LIMIT;
    // A pass that balances at :MGB=043: the sweep at :VRA=000, the light at
    // the first probe.
    fake_tap_measurements::ScriptWindow({5.0, 237.0});
    fake_tap_measurements::ScriptColumn({237.0});
    fake_tap_measurements::ScriptColumns({{232.0, 230.0}, {232.0, 232.0}});
}

// A camera that sends one acknowledgement too many after its first answer
// (it arrives in the pause after :VRA=000's exchange), then refuses the page
// command. Were the stray 'o' kept, every later command would read the
// answer of the one before, and the page command the gain step's 'o': the
// refusal would pass for a page stored.
TEST(TapBalanceOverTheSerialLine, StrayAcknowledgementDoesNotHideARefusedPage)
{
    ResetAll();
    bool strayed = false;
    // In the first pause after :VRA=000's answer has been read (in the
    // answer's own pause the answer is still waiting).
    fake_pause::SetHook([&strayed](uint32_t) {
        if (!strayed && fake_serial::Sendings().size() == 1 && fake_serial::Unread().empty()) {
            fake_serial::Arrive("o\r\n");
            strayed = true;
        }
    });
    // :VRA=000, :MGB=043, then :WRPG1 four times.
    fake_serial::Script({Answer("o\r\n"), Answer("o\r\n"), Answer("e\r\n"), Answer("e\r\n"),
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
    fake_pause::SetHook(nullptr);
    fake_tap_measurements::Reset();
}

// The page command's answers and what the pass makes of them.
struct PageCase {
    std::string name;
    std::vector<Reply> page; // the answers of the page command's sendings
    int result;
    int pageSendings;
    std::string lastLine; // the console's last line; empty: none of failure
};

Reply Trailed(const std::string &bytes, const std::string &trailing)
{
    Reply reply = Answer(bytes);
    reply.trailing = trailing;
    return reply;
}

std::string Times(int n, const std::string &text)
{
    std::string all;
    for (int i = 0; i < n; ++i)
        all += text;
    return all;
}

class PageAnswers : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageAnswers, DecideThePass)
{
    const PageCase &c = GetParam();
    ResetAll();
    std::vector<Reply> replies{Answer("o\r\n"), Answer("o\r\n")}; // :VRA=000, :MGB=043
    replies.insert(replies.end(), c.page.begin(), c.page.end());
    fake_serial::Script(replies);

    ::testing::internal::CaptureStdout();
    const int result = CalibrateTaps(0);
    const std::string console = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, c.result);
    std::vector<std::string> expected{":VRA=000\r", ":MGB=043\r"};
    expected.insert(expected.end(), c.pageSendings, ":WRPG1\r");
    EXPECT_EQ(fake_serial::Sendings(), expected);
    if (c.lastLine.empty()) {
        EXPECT_THAT(fake_message_box::Texts(), ::testing::IsEmpty());
        EXPECT_THAT(console, ::testing::Not(::testing::HasSubstr(":WRPG1")));
    } else {
        EXPECT_THAT(fake_message_box::Texts(),
                    ::testing::ElementsAre("Calibration failed: page write not acknowledged"));
        ASSERT_GE(console.size(), c.lastLine.size()) << console;
        EXPECT_EQ(console.substr(console.size() - c.lastLine.size()), c.lastLine) << console;
        // One failure line, the one that names the cause.
        const bool twice = c.lastLine.find("more than once") != std::string::npos;
        const char *other = twice ? "did not acknowledge" : "more than once";
        EXPECT_THAT(console, ::testing::Not(::testing::HasSubstr(other))) << console;
    }
    fake_tap_measurements::Reset();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageAnswers,
    ::testing::Values(PageCase{"Stored", {Answer("o\r\n")}, 1, 1, ""},
                      // A stray 'o' on the line before the camera's refusal.
                      PageCase{"StrayAcknowledgementBeforeTheRefusal",
                               {Trailed("o\r\n", "e\r\n")},
                               0,
                               1,
                               "Camera answered :WRPG1 more than once\n"},
                      PageCase{"FloodOfAcknowledgements",
                               {Trailed(Times(10, "o\r\n"), Times(20, "o\r\n") + "e\r\n")},
                               0,
                               1,
                               "Camera answered :WRPG1 more than once\n"},
                      // A refusal and then the camera's acknowledgement on the repeat.
                      PageCase{"RefusedThenStored", {Answer("e\r\n"), Answer("o\r\n")}, 1, 2, ""},
                      PageCase{"RefusedFourTimes", std::vector<Reply>(4, Answer("e\r\n")), 0, 4,
                               "Camera did not acknowledge :WRPG1\n"},
                      PageCase{"Unanswered", {}, 0, 1, "Camera did not acknowledge :WRPG1\n"}),
    [](const ::testing::TestParamInfo<PageCase> &info) { return info.param.name; });

} // namespace
