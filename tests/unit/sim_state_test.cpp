// The ready and state files: their content, atomic replacement, and a
// throttled writer that never loses the last change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "sim/state_file.h"

namespace {

// A file that does not exist yet reads as an empty string, which lets the writer test poll the
// path before the first write has happened.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // string literal.
        char templ[] = "/tmp/sim-state-test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    // Names that begin with a dot are not counted, which leaves out "." and "..".
    int Entries() const
    {
        int n = 0;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }
    std::string dir;
};

// Only some fields are set; the others must show their defaults, such as depth 8 and gain 66 on
// the page. Numbers are written in decimal, so gain 0x44 appears as 68.
TEST(StateFormat, HoldsRegistersPagesLightNodeAndLog)
{
    sim::StateSnapshot s;
    s.registers.gainA = 0x44;
    s.registers.depth = 10;
    sim::Page p;
    p.registers.vrefA = 8;
    p.tapA = 237.25;
    p.tapB = 237.5;
    s.pages[3] = p;
    s.lightSwitch = true;
    s.lightLevel = 45123;
    s.setting2030 = 198.0f;
    s.setting2010 = 526;
    // The last entry holds a quote and a backslash, which must each gain a backslash in the file
    // or the JSON would break.
    s.log = {":MGA=044", "sdo 61 2001/0 = 45123", "quote\" back\\"};
    std::string j = sim::FormatState(s);
    EXPECT_NE(j.find("\"registers\": {\"binning\": 0, \"depth\": 10, \"activeLines\": 480, "
                     "\"gainA\": 68, \"gainB\": 66, \"vrefA\": 0, \"vrefB\": 0}"),
              std::string::npos)
        << j;
    EXPECT_NE(
        j.find("\"3\": {\"binning\": 0, \"depth\": 8, \"activeLines\": 480, \"gainA\": 66, "
               "\"gainB\": 66, \"vrefA\": 8, \"vrefB\": 0, \"tapA\": 237.25, \"tapB\": 237.5}"),
        std::string::npos)
        << j;
    EXPECT_NE(j.find("\"light\": {\"switch\": 1, \"level\": 45123}"), std::string::npos) << j;
    EXPECT_NE(j.find("\"node127\": {\"setting2030\": 198, \"setting2010\": 526}"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\":MGA=044\",\n    \"sdo 61 2001/0 = 45123\",\n    \"quote\\\" back\\\\\""),
              std::string::npos)
        << j;
}

TEST(StateFormat, EmptyPagesAndLogAreEmptyContainers)
{
    std::string j = sim::FormatState(sim::StateSnapshot{});
    EXPECT_NE(j.find("\"pages\": {}"), std::string::npos) << j;
    EXPECT_NE(j.find("\"log\": []"), std::string::npos) << j;
}

TEST(ReadyFormat, ListsSerialFramesAndBridges)
{
    sim::ReadyInfo r;
    r.serial = "/dev/pts/7";
    r.frames = "127.0.0.1:40000";
    r.bridges = {{"00-0A-95-9D-68-16", "127.0.0.1:40001"},
                 {"00-0A-95-9D-68-17", "127.0.0.1:40002"}};
    // The whole text is compared, including its order, spacing and final newline.
    EXPECT_EQ(sim::FormatReady(r),
              "{\"serial\": \"/dev/pts/7\", \"frames\": \"127.0.0.1:40000\", \"bridges\": "
              "[{\"mac\": \"00-0A-95-9D-68-16\", \"endpoint\": \"127.0.0.1:40001\"}, "
              "{\"mac\": \"00-0A-95-9D-68-17\", \"endpoint\": \"127.0.0.1:40002\"}]}\n");
}

TEST_F(TempDir, AtomicWriteReplacesAndLeavesNoTemporary)
{
    std::string path = dir + "/state.json";
    std::string error;
    ASSERT_TRUE(sim::WriteFileAtomically(path, "first", &error)) << error;
    ASSERT_TRUE(sim::WriteFileAtomically(path, "second", &error)) << error;
    EXPECT_EQ(ReadFile(path), "second");
    // A single entry shows that the second write replaced the first file and left no temporary
    // beside it.
    EXPECT_EQ(Entries(), 1);
}

TEST_F(TempDir, AtomicWriteReportsAnUnwritablePlace)
{
    std::string error;
    // The parent directory does not exist and must not be created on the way; the error has to
    // name the path.
    EXPECT_FALSE(sim::WriteFileAtomically(dir + "/missing/state.json", "x", &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST_F(TempDir, WriterCollectsBurstsAndKeepsTheLastChange)
{
    std::string path = dir + "/state.json";
    // The writer may take its snapshot on another thread while the loop below is storing, hence
    // the atomic. It is declared before the writer, whose callback refers to it, so that it
    // outlives it.
    std::atomic<int> gain{0};
    sim::StateWriter writer(path, [&] {
        sim::StateSnapshot s;
        s.registers.gainA = gain.load();
        return s;
    });
    writer.Start();
    for (int i = 1; i <= 2000; ++i) {
        // The value is set before the mark. The other way round, a write between the two could
        // take the old value with no mark left to bring the new one.
        gain = i;
        writer.MarkChanged();
    }
    // Without a stop, the last change still reaches the file.
    std::string want = "\"gainA\": 2000,";
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) { // 10 s at most, for a loaded machine
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The comma in the wanted text ends the number, so only exactly 2000 matches.
        seen = ReadFile(path).find(want) != std::string::npos;
    }
    EXPECT_TRUE(seen) << ReadFile(path);
    // 2000 marks must end in fewer than 200 writes, which shows that bursts are merged.
    EXPECT_LT(writer.Writes(), 200u);
    gain = 2001;
    writer.MarkChanged();
    // Stop follows the mark at once, so it must itself see that the pending change is written
    // before it returns.
    writer.Stop();
    EXPECT_NE(ReadFile(path).find("\"gainA\": 2001,"), std::string::npos);
    EXPECT_EQ(Entries(), 1);
}

} // namespace
