// tapcal-sim's command line: values, defaults and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "sim/hex_text.h"
#include "sim/options.h"

namespace {

using sim::Options;
using sim::ParseOptions;

// An empty argument list must parse, and what is checked is the Options that such a parse leaves
// behind, so a default changed in the struct or in the parser shows here.
TEST(SimOptions, DefaultsMakeACalibratingInstrument)
{
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({}, &o, &error)) << error;
    EXPECT_EQ(o.portBase, 11898);
    EXPECT_EQ(o.bridges, 1);
    EXPECT_DOUBLE_EQ(o.frameRate, 100.0);
    EXPECT_EQ(sim::FormatMac(o.mac), "00-0A-95-9D-68-16");
    EXPECT_DOUBLE_EQ(o.model.tapMismatchPct, 2.0);
    EXPECT_DOUBLE_EQ(o.model.noise, 0.5);
    // The flags are ORed into one check, so a failure says that one of them is on but not which.
    EXPECT_FALSE(o.camera.silent || o.camera.errorAll || o.camera.shortAnswers);
    EXPECT_DOUBLE_EQ(o.camera.answerDelay, 0.0);
    EXPECT_FALSE(o.silentBridges || o.sdoAbort || o.model.darkStuck);
    EXPECT_EQ(o.framesStopAfter, -1);
    EXPECT_DOUBLE_EQ(o.frameLinkDelay, 0.0);
    EXPECT_FALSE(o.camera.refusePage);
    EXPECT_TRUE(o.camera.strayAckAfterCommand.empty());
}

// Mixes "--name value" and "--name=value" in one command line, so a parser that consumes one
// argument too many or too few after either form spoils the options behind it.
TEST(SimOptions, EveryOptionTakesItsValueInEitherForm)
{
    Options o;
    std::string error;
    // "-1.5" starts with a dash and must still be taken as the value of --tap-mismatch, not as
    // another option. Port base 0 is accepted here, while -1 is among the refused cases.
    ASSERT_TRUE(ParseOptions({"--ready", "r.json", "--state=s.json", "--port-base", "0", "--seed",
                              "18446744073709551615", "--tap-mismatch", "-1.5", "--noise=0",
                              "--frame-rate", "200", "--bridges", "3", "--mac", "02-00-00-aa-bb-0c",
                              "--frame-link-delay", "300"},
                             &o, &error))
        << error;
    EXPECT_EQ(o.readyFile, "r.json");
    EXPECT_EQ(o.stateFile, "s.json");
    EXPECT_EQ(o.portBase, 0);
    // 2^64 - 1, the largest unsigned 64-bit value: reading the seed through a signed 64-bit
    // integer or a double would not give it back exactly.
    EXPECT_EQ(o.model.seed, 18446744073709551615ull);
    EXPECT_DOUBLE_EQ(o.model.tapMismatchPct, -1.5);
    EXPECT_DOUBLE_EQ(o.model.noise, 0.0);
    EXPECT_DOUBLE_EQ(o.frameRate, 200.0);
    EXPECT_EQ(o.bridges, 3);
    // The address was given with lower-case digits; FormatMac writes them in upper case.
    EXPECT_EQ(sim::FormatMac(o.mac), "02-00-00-AA-BB-0C");
    // The bridge's index is added to the address: 0C + 2 = 0E in the last byte.
    EXPECT_EQ(sim::FormatMac(sim::BridgeMac(o.mac, 2)), "02-00-00-AA-BB-0E");
    // Given in milliseconds, held in seconds: 300 becomes 0.3.
    EXPECT_DOUBLE_EQ(o.frameLinkDelay, 0.3);

    // A fresh Options, so that the 0.3 set above cannot stand in for the inline form's value. The
    // 12.5 also shows that fractions of a millisecond are kept.
    Options inlineDelay;
    ASSERT_TRUE(ParseOptions({"--frame-link-delay=12.5"}, &inlineDelay, &error)) << error;
    EXPECT_DOUBLE_EQ(inlineDelay.frameLinkDelay, 0.0125);
}

// A fault as given after --fault, and what it set. Rows of the same field
// show that the last one given wins.
struct FaultRow {
    // Also the source of the test's name, so two rows must still differ once their punctuation has
    // become underscores.
    const char *arg;
    // Compared as text to find the rows that share a setting, so those rows must spell it alike.
    // Otherwise FaultsAreRepeatable would expect an overridden row to hold still.
    const char *field; // the one setting the fault changes
    // True only when the setting has the value this row gives it; it must be false for default
    // Options. A plain function pointer, so the lambdas in the table cannot capture anything.
    bool (*set)(const Options &o);
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultRow.
void PrintTo(const FaultRow &row, std::ostream *os)
{
    *os << "--fault=" << row.arg << " (" << row.field << ")";
}

// The order counts: FaultsAreRepeatable passes the rows as they stand here. "late-answers=2500"
// (2.5 s) comes before the bare "late-answers", which sets 1.5 s, so the bare one has to win
// there.
const FaultRow kFaultRows[] = {
    {"silent-camera", "camera.silent", [](const Options &o) { return o.camera.silent; }},
    {"error-camera", "camera.errorAll", [](const Options &o) { return o.camera.errorAll; }},
    {"short-answers", "camera.shortAnswers",
     [](const Options &o) { return o.camera.shortAnswers; }},
    {"late-answers=2500", "camera.answerDelay",
     [](const Options &o) { return o.camera.answerDelay == 2.5; }},
    {"late-answers", "camera.answerDelay",
     [](const Options &o) { return o.camera.answerDelay == 1.5; }},
    {"silent-bridge", "silentBridges", [](const Options &o) { return o.silentBridges; }},
    {"sdo-abort", "sdoAbort", [](const Options &o) { return o.sdoAbort; }},
    {"frames-stop=25", "framesStopAfter", [](const Options &o) { return o.framesStopAfter == 25; }},
    {"frames-stop-after-command=:WRPG1", "framesStopAfterCommand",
     [](const Options &o) { return o.framesStopAfterCommand == ":WRPG1"; }},
    {"bridge-silent-after-command=:WRPG1", "bridgesSilentAfterCommand",
     [](const Options &o) { return o.bridgesSilentAfterCommand == ":WRPG1"; }},
    {"camera-silent-after-command=:MGA=043", "camera.silentAfterCommand",
     [](const Options &o) { return o.camera.silentAfterCommand == ":MGA=043"; }},
    {"stray-ack-after-command=:SMDA", "camera.strayAckAfterCommand",
     [](const Options &o) { return o.camera.strayAckAfterCommand == ":SMDA"; }},
    {"stray-ack-before-answer=:WRPG1", "camera.strayAckBeforeAnswerTo",
     [](const Options &o) { return o.camera.strayAckBeforeAnswerTo == ":WRPG1"; }},
    {"refuse-page", "camera.refusePage", [](const Options &o) { return o.camera.refusePage; }},
    {"dark-stuck", "model.darkStuck", [](const Options &o) { return o.model.darkStuck; }},
    {"dark-stuck-from-page=2", "model.darkStuckFromPage",
     [](const Options &o) { return o.model.darkStuckFromPage == 2; }},
    {"camera-gone-after-page=3", "camera.goneAfterPage",
     [](const Options &o) { return o.camera.goneAfterPage == 3; }},
};

class SimFault : public ::testing::TestWithParam<FaultRow> {};

// Alone, a fault sets its own field and no other fault's.
TEST_P(SimFault, SetsItsOwnFieldOnly)
{
    const FaultRow &row = GetParam();
    // A check that already holds for the defaults would pass below even if the fault did nothing.
    ASSERT_FALSE(row.set(Options{})) << "the default already has it";
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--fault", row.arg}, &o, &error)) << error;
    EXPECT_TRUE(row.set(o));
    for (const FaultRow &other : kFaultRows) {
        // The std::string makes this compare the text; two char pointers would compare addresses.
        // The row itself is skipped here too, along with others on its field.
        if (std::string(other.field) != row.field) {
            EXPECT_FALSE(other.set(o)) << "also set: " << other.field;
        }
    }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "late-answers=2500"
// becomes "late_answers_2500".
INSTANTIATE_TEST_SUITE_P(Table, SimFault, ::testing::ValuesIn(kFaultRows), [](const auto &info) {
    std::string name = info.param.arg;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

// Every fault in one command line, in both spellings: each holds, and of
// two on the same field the later one.
TEST(SimOptions, FaultsAreRepeatable)
{
    std::vector<std::string> args;
    for (size_t i = 0; i < std::size(kFaultRows); ++i) {
        // Even rows take two arguments and odd rows one. The two late-answers rows, 3 and 4, thus
        // come in different spellings, and the later must win across them.
        if (i % 2 == 0) {
            args.push_back("--fault");
            args.push_back(kFaultRows[i].arg);
        } else {
            args.push_back(std::string("--fault=") + kFaultRows[i].arg);
        }
    }
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions(args, &o, &error)) << error;
    for (size_t i = 0; i < std::size(kFaultRows); ++i) {
        // Searches only the rows after this one; for the last row the range is empty and nothing
        // overrides it.
        bool overridden = std::any_of(kFaultRows + i + 1, std::end(kFaultRows), [&](const auto &r) {
            return std::string(r.field) == kFaultRows[i].field;
        });
        // Works both ways: an overridden row must no longer hold. For "late-answers=2500" the
        // delay is 1.5 by now, so set gives false, as expected.
        EXPECT_EQ(kFaultRows[i].set(o), !overridden) << kFaultRows[i].arg;
    }
}

TEST(SimOptions, UsageAndTheFaultMessageNameEveryFault)
{
    Options o;
    std::string error;
    // The unknown fault is there for its message, which the last loop searches for each fault's
    // form.
    ASSERT_FALSE(ParseOptions({"--fault", "meltdown"}, &o, &error));
    const std::string usage = sim::Usage();
    for (const std::string &form : sim::OptionForms())
        EXPECT_NE(usage.find(form), std::string::npos) << form << " in\n" << usage;
    // Spelled out because the loop above checks only what OptionForms returns and would not notice
    // an option that had dropped out of it.
    EXPECT_NE(usage.find("--frame-link-delay MS"), std::string::npos) << usage;
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(sim::FaultForms().empty());
    for (const std::string &form : sim::FaultForms()) {
        EXPECT_NE(usage.find(form), std::string::npos) << form << " in\n" << usage;
        EXPECT_NE(error.find(form), std::string::npos) << form << " in " << error;
    }
}

// The first cell of each row of the table under a heading of sim/README.md,
// without its backquotes: "`--ready FILE`" gives "--ready FILE".
std::vector<std::string> ReadmeTableKeys(const std::string &heading)
{
    const std::string path = std::string(TAPCAL_SOURCE_DIR) + "/sim/README.md";
    std::ifstream in(path);
    // EXPECT rather than ASSERT, which needs a function returning void. If the file cannot be
    // read, the result is an empty list.
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<std::string> keys;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 tests for a prefix. Each "## " line opens or closes the section,
        // while a "### " line does neither. In a row, the key starts at offset 3, after the bar,
        // the space and the backquote, and runs to the next backquote; rows without that start are
        // skipped.
        if (line.rfind("## ", 0) == 0)
            inSection = line == "## " + heading;
        else if (inSection && line.rfind("| `", 0) == 0)
            keys.push_back(line.substr(3, line.find('`', 3) - 3));
    }
    return keys;
}

TEST(SimReadme, FaultTableListsTheFaultsInTheUsagesOrder)
{
    // Comparing whole vectors catches a missing, an extra and a misplaced row alike.
    EXPECT_EQ(ReadmeTableKeys("Faults"), sim::FaultForms());
}

TEST(SimReadme, CommandLineTableListsTheOptionsInTheUsagesOrder)
{
    std::vector<std::string> expected = sim::OptionForms();
    expected.push_back("--help"); // the usage's last line, outside the table of options
    EXPECT_EQ(ReadmeTableKeys("Command line"), expected);
}

struct BadCase {
    std::vector<std::string> args;
    // A part of the message, not all of it: the option's name in some cases, the offending value
    // in others, such as "12ab" or "soon".
    const char *mentions; // the message names the culprit
};

void PrintTo(const BadCase &c, std::ostream *os)
{
    for (const std::string &arg : c.args)
        *os << "'" << arg << "' ";
    *os << "naming " << c.mentions;
}

class SimOptionsBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(SimOptionsBad, RefusedWithAMessage)
{
    Options o;
    std::string error;
    EXPECT_FALSE(ParseOptions(GetParam().args, &o, &error));
    EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

// Several cases sit beside accepted values: bridges 0 and 17, pages 0 and 5, a command without its
// leading colon, a value for a fault that takes none. The address ending in FF fails only because
// a second bridge would need FF + 1 in the last byte. With no name generator the cases are
// numbered, so inserting one renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, SimOptionsBad,
    ::testing::Values(
        BadCase{{"--frobnicate"}, "--frobnicate"}, BadCase{{"stray"}, "stray"},
        BadCase{{"--ready"}, "needs a value"}, BadCase{{"--state="}, "--state"},
        BadCase{{"--port-base", "65500"}, "--port-base"},
        BadCase{{"--port-base", "-1"}, "--port-base"}, BadCase{{"--port-base", "12ab"}, "12ab"},
        BadCase{{"--seed", "-3"}, "--seed"}, BadCase{{"--tap-mismatch", "abc"}, "--tap-mismatch"},
        BadCase{{"--tap-mismatch", "nan"}, "--tap-mismatch"},
        BadCase{{"--noise", "-0.1"}, "--noise"}, BadCase{{"--frame-rate", "0"}, "--frame-rate"},
        BadCase{{"--bridges", "0"}, "--bridges"}, BadCase{{"--bridges", "17"}, "--bridges"},
        BadCase{{"--mac", "00-0A-95-9D-68"}, "--mac"},
        BadCase{{"--mac", "00:0A:95:9D:68:16"}, "--mac"},
        BadCase{{"--mac", "00-0A-95-9D-68-FF", "--bridges", "2"}, "FF"},
        BadCase{{"--fault", "meltdown"}, "meltdown"},
        BadCase{{"--fault", "frames-stop"}, "frames-stop"},
        BadCase{{"--fault", "frames-stop=x"}, "frames-stop"},
        BadCase{{"--fault", "frames-stop-after-command"}, "frames-stop-after-command"},
        BadCase{{"--fault", "frames-stop-after-command=WRPG1"}, "frames-stop-after-command"},
        BadCase{{"--fault", "bridge-silent-after-command"}, "bridge-silent-after-command"},
        BadCase{{"--fault", "bridge-silent-after-command="}, "bridge-silent-after-command"},
        BadCase{{"--fault", "camera-silent-after-command=MGA=043"}, "camera-silent-after-command"},
        BadCase{{"--fault", "dark-stuck=1"}, "dark-stuck"},
        BadCase{{"--fault", "dark-stuck-from-page=0"}, "dark-stuck-from-page"},
        BadCase{{"--fault", "dark-stuck-from-page=5"}, "dark-stuck-from-page"},
        BadCase{{"--fault", "stray-ack-after-command=SMDA"}, "stray-ack-after-command"},
        BadCase{{"--fault", "stray-ack-after-command"}, "stray-ack-after-command"},
        BadCase{{"--fault", "stray-ack-before-answer=WRPG1"}, "stray-ack-before-answer"},
        BadCase{{"--fault", "stray-ack-before-answer"}, "stray-ack-before-answer"},
        BadCase{{"--fault", "refuse-page=1"}, "refuse-page"},
        BadCase{{"--frame-link-delay", "-1"}, "--frame-link-delay"},
        BadCase{{"--frame-link-delay", "10001"}, "--frame-link-delay"},
        BadCase{{"--frame-link-delay=soon"}, "soon"},
        BadCase{{"--frame-link-delay"}, "needs a value"}));

} // namespace
