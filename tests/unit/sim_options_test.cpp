// tapcal-sim's command line: values, defaults and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/options.h"

namespace {

using sim::Options;
using sim::ParseOptions;

TEST(SimOptions, DefaultsMakeACalibratingInstrument)
{
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({}, &o, &error)) << error;
    EXPECT_EQ(o.portBase, 11898);
    EXPECT_EQ(o.bridges, 1);
    EXPECT_DOUBLE_EQ(o.frameRate, 100.0);
    EXPECT_EQ(sim::MacText(o.mac), "00-0A-95-9D-68-16");
    EXPECT_DOUBLE_EQ(o.model.tapMismatchPct, 2.0);
    EXPECT_DOUBLE_EQ(o.model.noise, 0.5);
    EXPECT_FALSE(o.camera.silent || o.camera.errorAll || o.camera.shortAnswers);
    EXPECT_DOUBLE_EQ(o.camera.answerDelay, 0.0);
    EXPECT_FALSE(o.silentBridges || o.sdoAbort || o.model.darkStuck);
    EXPECT_EQ(o.framesStopAfter, -1);
    EXPECT_DOUBLE_EQ(o.frameLinkDelay, 0.0);
    EXPECT_FALSE(o.camera.refusePage);
    EXPECT_TRUE(o.camera.strayAckAfterCommand.empty());
}

TEST(SimOptions, EveryOptionTakesItsValueInEitherForm)
{
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--ready", "r.json", "--state=s.json", "--port-base", "0", "--seed",
                              "18446744073709551615", "--tap-mismatch", "-1.5", "--noise=0",
                              "--frame-rate", "200", "--bridges", "3", "--mac", "02-00-00-aa-bb-0c",
                              "--frame-link-delay", "300"},
                             &o, &error))
        << error;
    EXPECT_EQ(o.readyFile, "r.json");
    EXPECT_EQ(o.stateFile, "s.json");
    EXPECT_EQ(o.portBase, 0);
    EXPECT_EQ(o.model.seed, 18446744073709551615ull);
    EXPECT_DOUBLE_EQ(o.model.tapMismatchPct, -1.5);
    EXPECT_DOUBLE_EQ(o.model.noise, 0.0);
    EXPECT_DOUBLE_EQ(o.frameRate, 200.0);
    EXPECT_EQ(o.bridges, 3);
    EXPECT_EQ(sim::MacText(o.mac), "02-00-00-AA-BB-0C");
    EXPECT_EQ(sim::MacText(sim::BridgeMac(o.mac, 2)), "02-00-00-AA-BB-0E");
    EXPECT_DOUBLE_EQ(o.frameLinkDelay, 0.3);

    Options inlineDelay;
    ASSERT_TRUE(ParseOptions({"--frame-link-delay=12.5"}, &inlineDelay, &error)) << error;
    EXPECT_DOUBLE_EQ(inlineDelay.frameLinkDelay, 0.0125);
}

TEST(SimOptions, FaultsAreRepeatable)
{
    Options o;
    std::string error;
    ASSERT_TRUE(
        ParseOptions({"--fault", "silent-camera", "--fault", "error-camera", "--fault",
                      "short-answers", "--fault", "late-answers", "--fault", "silent-bridge",
                      "--fault", "sdo-abort", "--fault", "frames-stop=25", "--fault=dark-stuck"},
                     &o, &error))
        << error;
    EXPECT_TRUE(o.camera.silent);
    EXPECT_TRUE(o.camera.errorAll);
    EXPECT_TRUE(o.camera.shortAnswers);
    EXPECT_DOUBLE_EQ(o.camera.answerDelay, 1.5);
    EXPECT_TRUE(o.silentBridges);
    EXPECT_TRUE(o.sdoAbort);
    EXPECT_EQ(o.framesStopAfter, 25);
    EXPECT_TRUE(o.model.darkStuck);

    Options late;
    ASSERT_TRUE(ParseOptions({"--fault", "late-answers=2500"}, &late, &error)) << error;
    EXPECT_DOUBLE_EQ(late.camera.answerDelay, 2.5);

    Options afterCommand;
    EXPECT_TRUE(afterCommand.framesStopAfterCommand.empty());
    ASSERT_TRUE(
        ParseOptions({"--fault", "frames-stop-after-command=:WRPG1"}, &afterCommand, &error))
        << error;
    EXPECT_EQ(afterCommand.framesStopAfterCommand, ":WRPG1");
    EXPECT_TRUE(afterCommand.bridgesSilentAfterCommand.empty());
    EXPECT_TRUE(afterCommand.camera.silentAfterCommand.empty());

    Options silences;
    ASSERT_TRUE(ParseOptions({"--fault", "bridge-silent-after-command=:WRPG1",
                              "--fault=camera-silent-after-command=:MGA=043"},
                             &silences, &error))
        << error;
    EXPECT_EQ(silences.bridgesSilentAfterCommand, ":WRPG1");
    EXPECT_EQ(silences.camera.silentAfterCommand, ":MGA=043");
    EXPECT_TRUE(silences.framesStopAfterCommand.empty());
    EXPECT_FALSE(silences.silentBridges || silences.camera.silent);

    Options stray;
    ASSERT_TRUE(ParseOptions({"--fault", "stray-ack-after-command=:SMDA", "--fault=refuse-page"},
                             &stray, &error))
        << error;
    EXPECT_EQ(stray.camera.strayAckAfterCommand, ":SMDA");
    EXPECT_TRUE(stray.camera.refusePage);
    EXPECT_TRUE(stray.camera.silentAfterCommand.empty());
    EXPECT_FALSE(stray.camera.errorAll || stray.camera.silent);
    EXPECT_TRUE(stray.camera.strayAckBeforeAnswerTo.empty());

    Options before;
    ASSERT_TRUE(ParseOptions(
        {"--fault", "stray-ack-before-answer=:WRPG1", "--fault", "refuse-page"}, &before, &error))
        << error;
    EXPECT_EQ(before.camera.strayAckBeforeAnswerTo, ":WRPG1");
    EXPECT_TRUE(before.camera.strayAckAfterCommand.empty());
    EXPECT_TRUE(before.camera.refusePage);
}

TEST(SimOptions, UsageAndTheFaultMessageNameEveryFault)
{
    Options o;
    std::string error;
    ASSERT_FALSE(ParseOptions({"--fault", "meltdown"}, &o, &error));
    const std::string usage = sim::Usage();
    EXPECT_NE(usage.find("--frame-link-delay MS"), std::string::npos) << usage;
    for (const char *form :
         {"silent-camera", "error-camera", "short-answers", "late-answers[=MS]", "silent-bridge",
          "sdo-abort", "frames-stop=N", "frames-stop-after-command=CMD",
          "bridge-silent-after-command=CMD", "camera-silent-after-command=CMD",
          "stray-ack-after-command=CMD", "stray-ack-before-answer=CMD", "refuse-page", "dark-stuck",
          "dark-stuck-from-page=N", "camera-gone-after-page=N"}) {
        EXPECT_NE(usage.find(form), std::string::npos) << form << " in\n" << usage;
        EXPECT_NE(error.find(form), std::string::npos) << form << " in " << error;
    }
}

struct BadCase {
    std::vector<std::string> args;
    const char *mentions; // the message names the culprit
};

class SimOptionsBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(SimOptionsBad, RefusedWithAMessage)
{
    Options o;
    std::string error;
    EXPECT_FALSE(ParseOptions(GetParam().args, &o, &error));
    EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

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
