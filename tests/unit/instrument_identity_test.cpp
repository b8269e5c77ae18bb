#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_discovery_host.h"
#include "run/instrument_identity.h"

namespace {

namespace fs = std::filesystem;

// What the run keeper reads through the seam: each of the ways the reading
// can end, with what it knew by then. Natively the backslashes of the path
// are part of a file name, so the file lies at the exact path built.
struct IdentityCase {
    const char *name;
    bool registry;       // "TargetDir" stored, as "<base>/i" with its zero
    std::string host;    // empty: the host-name query fails
    const char *calFile; // nullptr: none
    InstrumentIdentityResult result;
    bool targetDirKnown;
    bool calFilePathKnown;
    std::vector<uint8_t> mac;
    const char *failure; // InstrumentIdentityFailure's line, nullptr for none
};

void PrintTo(const IdentityCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<uint8_t> NO_MAC = {0, 0, 0, 0, 0, 0};

const IdentityCase IDENTITY_CASES[] = {
    {"MacFound",
     true,
     "HOST",
     "[Instrument]\nmacaddress: 00:0a:95:9d:68:16\n",
     IDENTITY_MAC_FOUND,
     true,
     true,
     {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16},
     nullptr},
    {"NoRegistryValue", false, "HOST", nullptr, IDENTITY_NO_TARGET_DIR, false, false, NO_MAC,
     nullptr},
    {"HostNameFails", true, "", nullptr, IDENTITY_CAL_FILE_UNNAMED, true, false, NO_MAC,
     "Cannot open CAL file\n"},
    {"NoCalFile", true, "HOST", nullptr, IDENTITY_CANNOT_OPEN_CAL_FILE, true, true, NO_MAC,
     "Cannot open CAL file\n"},
    {"NoMacLine", true, "HOST", "[Instrument]\nMAC=00-0a-95-9D-68-16\n", IDENTITY_NO_MAC_LINE, true,
     true, NO_MAC, "CAL file does not contain MACADDRESS token\n"},
    // The groups there were are not handed on: a half address names no bridge.
    {"MacIncomplete", true, "HOST", "MACADDRESS = 0A-0B-0C\n", IDENTITY_MAC_INCOMPLETE, true, true,
     NO_MAC, "CAL file's MAC address is incomplete\n"},
};

class InstrumentIdentityTest : public ::testing::TestWithParam<IdentityCase> {
  protected:
    void SetUp() override
    {
        fake_discovery_host::Reset();
        base = "tapident";
        fs::remove_all(base);
        fs::create_directories(base);
        targetDir = (base / "i").string();
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(base);
    }

    fs::path base;
    std::string targetDir;
};

TEST_P(InstrumentIdentityTest, ReportsWhatItFoundAndHowFarItGot)
{
    const IdentityCase &c = GetParam();
    if (c.registry)
        fake_discovery_host::SetTargetDir(targetDir + '\0');
    else
        fake_discovery_host::RemoveTargetDir();
    if (c.host.empty())
        fake_discovery_host::FailHostName();
    else
        fake_discovery_host::SetHostName(c.host);
    const std::string path = targetDir + "\\cfg\\" + c.host + ".1";
    if (c.calFile != nullptr) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << c.calFile;
    }

    InstrumentIdentity identity;
    std::memset(&identity, 0x5A, sizeof identity); // what was there before must not show
    EXPECT_EQ(ReadInstrumentIdentity(&identity), c.result);

    EXPECT_EQ(std::string(identity.targetDir), c.targetDirKnown ? targetDir : "");
    EXPECT_EQ(std::string(identity.calFilePath), c.calFilePathKnown ? path : "");
    EXPECT_EQ(std::vector<uint8_t>(identity.calMacAddress, identity.calMacAddress + 6), c.mac);
    const char *failure = InstrumentIdentityFailure(c.result);
    EXPECT_EQ(failure == nullptr ? std::string("(none)") : std::string(failure),
              c.failure == nullptr ? std::string("(none)") : std::string(c.failure));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstrumentIdentityTest, ::testing::ValuesIn(IDENTITY_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A value that fills its buffer without a terminating zero names no
// directory: no path is built from bytes that run on past the value.
TEST(InstrumentIdentity, UnterminatedValueThatFillsTheBufferIsNoDirectory)
{
    fake_discovery_host::Reset();
    fake_discovery_host::SetTargetDir(std::string(TARGET_DIR_SIZE, 'C'));
    InstrumentIdentity identity;
    EXPECT_EQ(ReadInstrumentIdentity(&identity), IDENTITY_CAL_FILE_UNNAMED);
    EXPECT_STREQ(identity.targetDir, "");
    EXPECT_STREQ(identity.calFilePath, "");
}

} // namespace
