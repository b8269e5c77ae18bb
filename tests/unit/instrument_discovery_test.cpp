/*
 * Runs FindInstrumentBridge with the registry, host name and bridge library replaced by fakes, and
 * checks its result, its exact printed text and the library calls it makes. When the registry
 * gives an installation directory, the MAC address in the CAL file of that directory and host name
 * picks the bridge; without one, a lone bridge on the network is taken. The fakes and the folder
 * on disk outlive a test, so each fixture calls Prepare before its test and CleanUp after it. A
 * test then sets up fakes and files, calls Discover, and compares output and the recorded calls.
 * The limits on path and host name length have parameterized tests of their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_canopen.h"
#include "fakes/fake_discovery_host.h"
#include "run/instrument_discovery.h"

namespace {

namespace fs = std::filesystem;
using fake_canopen::Record;

const char HOST[] = "WORKSTATION";
// This line and CAL_FILE spell the same six bytes differently: key in upper or lower case, spaces
// or none before the separator, dashes or colons, mixed-case digits. Both must lead to the same
// bridge.
const char MAC_LINE[] = "MACADDRESS = 00-0a-95-9D-68-16\n";
const char CAL_FILE[] = "[Instrument]\nSerial=4711\nmacaddress: 00:0a:95:9d:68:16\n";
// The address is printed in upper case with dashes, even when the file has lower case and colons,
// as in the NoMatch case. There is no newline at the end, and the comparison is exact.
const char NOT_FOUND[] = "Bridge with MAC: 00-0A-95-9D-68-16 not found";
const char LINK_FAILED[] =
    "Error communicating to instrument. Check network connection. Exiting.\n";

// Bridges with the CAL file's address, and with addresses that differ from
// it in the first or the last byte only.
const BridgeRecord MATCH_A = Record(0x1001, 0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16);
// Same address as MATCH_A under another number, so the number passed to CAN_Connect shows which of
// two equal matches was chosen.
const BridgeRecord MATCH_B = Record(0x1002, 0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16);
const BridgeRecord LAST_DIFFERS = Record(0x2001, 0x00, 0x0A, 0x95, 0x9D, 0x68, 0x17);
const BridgeRecord FIRST_DIFFERS = Record(0x2002, 0x01, 0x0A, 0x95, 0x9D, 0x68, 0x16);
const BridgeRecord OTHER = Record(0x3003, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01);

using Calls = std::vector<std::string>;
// Expected call lists are compared whole and in order, so an extra scan, or a read after a failed
// connect, fails the test.
const Calls NONE = {};
const Calls SCAN = {"CAN_EnumerateBridges"};
const Calls SCAN_CONNECT = {"CAN_EnumerateBridges", "CAN_Connect"};
const Calls SCAN_CONNECT_CHECK = {"CAN_EnumerateBridges", "CAN_Connect", "CAN_SDORead"};

// Not derived from ::testing::Test, because it is combined both with Test and with TestWithParam,
// which already derives from Test. A second Test base would make the fixture ambiguous.
class DiscoveryFixture {
  protected:
    void Prepare()
    {
        fake_canopen::Reset();
        fake_discovery_host::Reset();
        fake_discovery_host::SetHostName(HOST);
        // Short, and of a length of its own: the longest host name must
        // still leave a path that fits, wherever the temporary folder is
        // (script/test gives the tests one of their own, deeper down). A
        // folder in the test's working directory, named relative to it.
        base = "tapdisc";
        // Removes what an interrupted run may have left, since an old CAL file could make a
        // failing case pass. The folder name is fixed, so tests sharing a working directory must
        // not run at the same time.
        fs::remove_all(base);
        fs::create_directories(base);
        // Natively this is "tapdisc/i", 9 characters, which the length tests below pad to the size
        // they need.
        installDir = (base / "i").string();
    }
    void CleanUp() { fs::remove_all(base); }

    // The CAL file of installation directory dir and host name host, at the
    // path the program builds. Natively the backslashes are part of a file
    // name, which shows the exact path the program asked for.
    static std::string CalPath(const std::string &dir, const std::string &host)
    {
        return dir + "\\cfg\\" + host + ".1";
    }
    static void WriteFile(const std::string &path, const std::string &content)
    {
        // Where the backslash is an ordinary character, the parent is just the base folder; where
        // it separates folders, this creates the cfg folder as well.
        fs::create_directories(fs::path(path).parent_path());
        // Binary mode keeps the line ends exactly as the test wrote them on every platform.
        std::ofstream out(path, std::ios::binary);
        out << content;
    }
    // The registry value as the instrument software stores it: a string with
    // its terminating zero.
    void SetInstallDir(const std::string &dir) { fake_discovery_host::SetTargetDir(dir + '\0'); }

    // Runs the search once with stdout captured and leaves the text in output, replacing that of
    // an earlier call. The capture must end before any check prints, or the failure message would
    // be swallowed into it.
    bool Discover()
    {
        ::testing::internal::CaptureStdout();
        bool result = FindInstrumentBridge();
        output = ::testing::internal::GetCapturedStdout();
        return result;
    }

    fs::path base;
    std::string installDir;
    std::string output;
};

// Missing means that SetInstallDir is not called, so the fake stays as Reset left it and the
// registry-free path is taken.
enum class Registry { Missing, Present };

struct DiscoveryCase {
    const char *name;
    Registry registry;
    const char *calFile; // nullptr: none
    std::vector<BridgeRecord> bridges;
    std::optional<int> scanResult; // instead of the bridges' count
    // Only -1 counts as a failed connect; the case with -2 still goes on to the link check.
    int connectResult;
    // Only 1 passes the link check; the cases with 0 and 2 both end in the link error.
    int readResult;
    bool result;
    std::string output;
    Calls calls;
    // The numbers handed to CAN_Connect, in order. A failed attempt is listed too, so ConnectFails
    // still expects 0x1001.
    std::vector<uint32_t> connects;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DiscoveryCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const DiscoveryCase &c, std::ostream *os)
{
    *os << c.name;
}

// Values follow the field order of DiscoveryCase; an empty scanResult lets the fake report the
// number of bridges. In TwoMatchesTheLaterIsConnected the second and fourth records match, and
// 0x1002 is expected: the last match wins, not the first. Cases that fail on the CAL file expect
// no library call at all, so the file is judged before the network is scanned.
const DiscoveryCase DISCOVERY_CASES[] = {
    // Main path.
    {"OneMatchAmongOthers",
     Registry::Present,
     CAL_FILE,
     {LAST_DIFFERS, MATCH_A, FIRST_DIFFERS},
     {},
     0,
     1,
     true,
     "",
     SCAN_CONNECT_CHECK,
     {0x1001}},
    {"TwoMatchesTheLaterIsConnected",
     Registry::Present,
     CAL_FILE,
     {OTHER, MATCH_A, LAST_DIFFERS, MATCH_B, OTHER},
     {},
     0,
     1,
     true,
     "",
     SCAN_CONNECT_CHECK,
     {0x1002}},
    {"AnyConnectResultButMinusOneIsConnected",
     Registry::Present,
     MAC_LINE,
     {MATCH_A},
     {},
     -2,
     1,
     true,
     "",
     SCAN_CONNECT_CHECK,
     {0x1001}},
    {"NoCalFile",
     Registry::Present,
     nullptr,
     {MATCH_A},
     {},
     0,
     1,
     false,
     "Cannot open CAL file\n",
     NONE,
     {}},
    {"NoMacLine",
     Registry::Present,
     "[Instrument]\nMAC=00-0a-95-9D-68-16\n",
     {MATCH_A},
     {},
     0,
     1,
     false,
     "CAL file does not contain MACADDRESS token\n",
     NONE,
     {}},
    // Fewer than six groups: no scan, and no bridge is blamed for the
    // zeros that the missing groups would read as.
    {"MacLineWithThreeGroups",
     Registry::Present,
     "[Instrument]\nMACADDRESS = 00-0A-95\nMACADDRESS = 00-0a-95-9D-68-16\n",
     {Record(0x1003, 0x00, 0x0A, 0x95, 0x00, 0x00, 0x00), MATCH_A},
     {},
     0,
     1,
     false,
     "CAL file's MAC address is incomplete\n",
     NONE,
     {}},
    {"ScanFails",
     Registry::Present,
     MAC_LINE,
     {MATCH_A},
     -1,
     0,
     1,
     false,
     "Error scanning for bridges\n",
     SCAN,
     {}},
    {"ScanReturnsOtherNegative",
     Registry::Present,
     MAC_LINE,
     {MATCH_A},
     -7,
     0,
     1,
     false,
     "Error scanning for bridges\n",
     SCAN,
     {}},
    {"NoBridges",
     Registry::Present,
     MAC_LINE,
     {},
     {},
     0,
     1,
     false,
     "No bridges found on the local network\n",
     SCAN,
     {}},
    {"NoMatch",
     Registry::Present,
     CAL_FILE,
     {LAST_DIFFERS, FIRST_DIFFERS, OTHER},
     {},
     0,
     1,
     false,
     NOT_FOUND,
     SCAN,
     {}},
    // A library claiming more records than the list holds is read no further
    // than the list.
    {"ScanClaimsMoreThanTheList",
     Registry::Present,
     MAC_LINE,
     {},
     500,
     0,
     1,
     false,
     NOT_FOUND,
     SCAN,
     {}},
    {"ConnectFails",
     Registry::Present,
     MAC_LINE,
     {MATCH_A},
     {},
     -1,
     1,
     false,
     LINK_FAILED,
     SCAN_CONNECT,
     {0x1001}},
    {"LinkCheckReturnsZero",
     Registry::Present,
     MAC_LINE,
     {MATCH_A},
     {},
     0,
     0,
     false,
     LINK_FAILED,
     SCAN_CONNECT_CHECK,
     {0x1001}},
    {"LinkCheckReturnsTwo",
     Registry::Present,
     MAC_LINE,
     {MATCH_A},
     {},
     0,
     2,
     false,
     LINK_FAILED,
     SCAN_CONNECT_CHECK,
     {0x1001}},
    // Registry-free path: the single bridge, whatever its address. A CAL
    // file is present and would choose otherwise, but is not read.
    {"RegistryFreeOneBridge",
     Registry::Missing,
     MAC_LINE,
     {OTHER},
     {},
     0,
     1,
     true,
     "",
     SCAN_CONNECT_CHECK,
     {0x3003}},
    {"RegistryFreeNoBridge",
     Registry::Missing,
     MAC_LINE,
     {},
     {},
     0,
     1,
     false,
     "No bridges found on the local network\n",
     SCAN,
     {}},
    {"RegistryFreeTwoBridges",
     Registry::Missing,
     MAC_LINE,
     {MATCH_A, OTHER},
     {},
     0,
     1,
     false,
     "Multiple bridges found on network. Exiting.\n",
     SCAN,
     {}},
    {"RegistryFreeThreeBridges",
     Registry::Missing,
     MAC_LINE,
     {MATCH_A, OTHER, LAST_DIFFERS},
     {},
     0,
     1,
     false,
     "Multiple bridges found on network. Exiting.\n",
     SCAN,
     {}},
    {"RegistryFreeScanFails",
     Registry::Missing,
     MAC_LINE,
     {OTHER},
     -1,
     0,
     1,
     false,
     "Error scanning for bridges\n",
     SCAN,
     {}},
    {"RegistryFreeConnectFails",
     Registry::Missing,
     MAC_LINE,
     {OTHER},
     {},
     -1,
     1,
     false,
     LINK_FAILED,
     SCAN_CONNECT,
     {0x3003}},
    {"RegistryFreeLinkCheckFails",
     Registry::Missing,
     MAC_LINE,
     {OTHER},
     {},
     0,
     0,
     false,
     LINK_FAILED,
     SCAN_CONNECT_CHECK,
     {0x3003}},
};

class Discovery : public DiscoveryFixture, public ::testing::TestWithParam<DiscoveryCase> {
  protected:
    void SetUp() override { Prepare(); }
    void TearDown() override { CleanUp(); }
};

TEST_P(Discovery, PrintsItsMessageAndConnectsOnlyTheChosenBridge)
{
    const DiscoveryCase &c = GetParam();
    if (c.registry == Registry::Present)
        SetInstallDir(installDir);
    // Written in the registry-free cases too, so that a wrong read of it would change the outcome.
    if (c.calFile != nullptr)
        WriteFile(CalPath(installDir, HOST), c.calFile);
    fake_canopen::SetBridges(c.bridges);
    if (c.scanResult)
        fake_canopen::SetScanResult(*c.scanResult);
    fake_canopen::SetConnectResult(c.connectResult);
    // The value read is the same in every case, so only the result code can make the link check
    // pass or fail.
    fake_canopen::SetReadResult(c.readResult, 0x1234);

    EXPECT_EQ(Discover(), c.result);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(fake_canopen::Calls(), c.calls);
    EXPECT_EQ(fake_canopen::Connects(), c.connects);
    // Discovery may only read from the instrument, whatever the outcome.
    EXPECT_TRUE(fake_canopen::Writes().empty());
    // The capacity is known only if a scan took place, which the cases with an empty call list
    // never reach.
    if (!c.calls.empty()) {
        EXPECT_EQ(fake_canopen::ScanCapacity(), 127);
    }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Discovery, ::testing::ValuesIn(DISCOVERY_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

class DiscoveryPaths : public DiscoveryFixture, public ::testing::Test {
  protected:
    void SetUp() override
    {
        Prepare();
        // Two bridges on purpose: the registry-free path would refuse them, so success here proves
        // that the CAL file was used.
        fake_canopen::SetBridges({OTHER, MATCH_A});
    }
    void TearDown() override { CleanUp(); }
};

TEST_F(DiscoveryPaths, LinkCheckReadsTwoBytesOfNode127Entry2010Subindex2)
{
    SetInstallDir(installDir);
    WriteFile(CalPath(installDir, HOST), MAC_LINE);
    ASSERT_TRUE(Discover());
    auto reads = fake_canopen::Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].node, 127);
    EXPECT_EQ(reads[0].index, 0x2010);
    EXPECT_EQ(reads[0].subIndex, 2);
    EXPECT_EQ(reads[0].size, 2u);
    EXPECT_NE(reads[0].status, nullptr) << "the link check passes its status variable";
}

TEST_F(DiscoveryPaths, MainPathReadsRegistryIntoHundredBytesAndHostNameIntoFifty)
{
    SetInstallDir(installDir);
    WriteFile(CalPath(installDir, HOST), MAC_LINE);
    ASSERT_TRUE(Discover());
    // The order matters: Winsock must be started before the host name can be asked for.
    EXPECT_EQ(fake_discovery_host::Calls(),
              (Calls{"ReadTargetDir", "StartWinsock", "ReadHostName"}));
    EXPECT_EQ(fake_discovery_host::TargetDirBufferSize(), 100u);
    EXPECT_EQ(fake_discovery_host::HostNameBufferSize(), 50);
}

TEST_F(DiscoveryPaths, RegistryFreePathStartsNoWinsockAndAsksNoHostName)
{
    // Replaces the two bridges from SetUp, which this path would reject as multiple.
    fake_canopen::SetBridges({OTHER});
    ASSERT_TRUE(Discover());
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake_discovery_host::Calls(), Calls{"ReadTargetDir"});
}

// The directory is joined to "\cfg\" without a look at its last character.
TEST_F(DiscoveryPaths, DirectoryEndingInBackslashGivesDoubledBackslash)
{
    SetInstallDir(installDir + "\\");
    // Only the doubled form exists natively; a path with the backslash
    // dropped would not be found.
    WriteFile(installDir + "\\\\cfg\\" + HOST + ".1", MAC_LINE);
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake_canopen::Connects(), std::vector<uint32_t>{0x1001});
}

TEST_F(DiscoveryPaths, ValueStoredWithoutTerminatingZeroIsUsedAsStored)
{
    // Bypasses SetInstallDir, which would add the zero. Registry strings may be stored without
    // one, so the reader has to end the text itself.
    fake_discovery_host::SetTargetDir(installDir);
    WriteFile(CalPath(installDir, HOST), MAC_LINE);
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
}

TEST_F(DiscoveryPaths, ValueEndsAtItsFirstZero)
{
    // The inner zero is kept because it is appended as a char; the text after it must not reach
    // the path.
    fake_discovery_host::SetTargetDir(installDir + '\0' + "junk after the zero");
    WriteFile(CalPath(installDir, HOST), MAC_LINE);
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
}

TEST_F(DiscoveryPaths, ValueFillingTheBufferWithoutZeroCannotNameTheFile)
{
    // 9 characters plus 91 of padding fill all 100 bytes, leaving no room for a terminating zero.
    std::string dir = installDir + std::string(100 - installDir.size(), 'd');
    ASSERT_EQ(dir.size(), 100u);
    fake_discovery_host::SetTargetDir(dir);
    // The file does exist under the full name, so the failure comes from the length and not from a
    // missing file.
    WriteFile(CalPath(dir, HOST), MAC_LINE);
    EXPECT_FALSE(Discover());
    EXPECT_EQ(output, "Cannot open CAL file\n");
    EXPECT_TRUE(fake_canopen::Calls().empty());
}

// The path is at most 99 characters; one more cannot be built, even though
// the file exists.
class CalPathLength : public DiscoveryFixture, public ::testing::TestWithParam<size_t> {
  protected:
    void SetUp() override
    {
        Prepare();
        fake_canopen::SetBridges({MATCH_A});
    }
    void TearDown() override { CleanUp(); }
};

TEST_P(CalPathLength, FitsUpToNinetyNineCharacters)
{
    size_t length = GetParam();
    // 5 for "\cfg\", 11 for the host name and 2 for ".1" make 18.
    size_t rest = std::strlen("\\cfg\\") + std::strlen(HOST) + 2;
    // Keeps the unsigned subtraction below from wrapping.
    ASSERT_GT(length, installDir.size() + rest);
    // For length 99 the directory gets 81 characters: the 9 of installDir and 72 of padding.
    std::string dir = installDir + std::string(length - rest - installDir.size(), 'd');
    std::string path = CalPath(dir, HOST);
    ASSERT_EQ(path.size(), length);
    SetInstallDir(dir);
    WriteFile(path, MAC_LINE);

    bool fits = length <= 99;
    EXPECT_EQ(Discover(), fits);
    EXPECT_EQ(output, fits ? "" : "Cannot open CAL file\n");
    EXPECT_EQ(fake_canopen::Connects().size(), fits ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CalPathLength, ::testing::Values(98, 99, 100, 101));

// The host name fits with ".1" up to 47 characters. A longer one, or a failed
// query, names no CAL file. Files are laid for the name both as returned and
// cut to 47 characters, so that neither a longer buffer nor a cut name
// passes.
struct HostCase {
    const char *name;
    size_t length;
    // Name is an ordinary terminated name, NoZero fills the buffer with no terminator, and Fails
    // makes the query itself fail.
    enum { Name, NoZero, Fails } kind;
    bool found;
};

void PrintTo(const HostCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostName : public DiscoveryFixture, public ::testing::TestWithParam<HostCase> {
  protected:
    void SetUp() override
    {
        Prepare();
        fake_canopen::SetBridges({MATCH_A});
    }
    void TearDown() override { CleanUp(); }
};

TEST_P(HostName, FitsWithItsSuffixUpToFortySevenCharacters)
{
    const HostCase &c = GetParam();
    std::string host;
    // Cycling letters make a shifted or cut name differ from the full one.
    for (size_t i = 0; i < c.length; ++i)
        host += static_cast<char>('a' + i % 26);
    switch (c.kind) {
    case HostCase::Name:
        fake_discovery_host::SetHostName(host);
        break;
    case HostCase::NoZero:
        // Exactly the given characters with no zero after them; at 50 they fill the whole host
        // name buffer.
        fake_discovery_host::SetRawHostName(std::vector<char>(host.begin(), host.end()));
        break;
    case HostCase::Fails:
        fake_discovery_host::FailHostName();
        break;
    }
    SetInstallDir(installDir);
    WriteFile(CalPath(installDir, host), MAC_LINE);
    // For names of up to 47 characters this is the same file again. For longer ones it would let a
    // silently cut name succeed, which the test must notice.
    WriteFile(CalPath(installDir, host.substr(0, 47)), MAC_LINE);
    // Catches a failed query that is taken for an empty name. Even the longest path here is 66
    // characters, so the path limit plays no part.
    WriteFile(CalPath(installDir, ""), MAC_LINE);

    EXPECT_EQ(Discover(), c.found);
    EXPECT_EQ(output, c.found ? "" : "Cannot open CAL file\n");
    EXPECT_EQ(fake_canopen::Connects().size(), c.found ? 1u : 0u);
}

// 47 characters, the suffix and a zero make exactly 50 bytes. 48 and 49 still fit the query's
// buffer with their zero, but not once ".1" is added.
INSTANTIATE_TEST_SUITE_P(Cases, HostName,
                         ::testing::Values(HostCase{"OneCharacter", 1, HostCase::Name, true},
                                           HostCase{"FortySeven", 47, HostCase::Name, true},
                                           HostCase{"FortyEight", 48, HostCase::Name, false},
                                           HostCase{"FortyNine", 49, HostCase::Name, false},
                                           HostCase{"FiftyWithoutZero", 50, HostCase::NoZero,
                                                    false},
                                           HostCase{"QueryFails", 10, HostCase::Fails, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
