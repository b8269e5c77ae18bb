// Instrument discovery against the real registry, Winsock and file system of
// the test's own Wine prefix; the CANopen library is the scripted one.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fakes/fake_canopen.h"
#include "run/instrument_discovery.h"

namespace {

using fake_canopen::Record;

const char KEY[] = "SOFTWARE\\Tarvolen Corporation\\Install Data\\Opalview";
// The value's key and the keys above it that the test may create, deepest
// first.
const char *const KEY_CHAIN[] = {KEY, "SOFTWARE\\Tarvolen Corporation\\Install Data",
                                 "SOFTWARE\\Tarvolen Corporation"};

const BridgeRecord MATCH = Record(0x51, 0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16);
const BridgeRecord OTHER = Record(0x52, 0x00, 0x0A, 0x95, 0x9D, 0x68, 0x17);

// The registry view the program reads first, its own architecture's, and
// the other one, where an installer of the other architecture writes.
constexpr REGSAM OWN_VIEW = sizeof(void *) == 8 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
constexpr REGSAM OTHER_VIEW = sizeof(void *) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
constexpr REGSAM VIEWS[] = {OWN_VIEW, OTHER_VIEW};

bool KeyExists(const char *name, REGSAM view)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, name, 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void DeleteTargetDirAndKeys(REGSAM view)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, KEY_SET_VALUE | view, &key) == ERROR_SUCCESS) {
        RegDeleteValueA(key, "TargetDir");
        RegCloseKey(key);
    }
    // Refused for a key that still has subkeys: then something else lives
    // there and stays.
    for (const char *name : KEY_CHAIN)
        RegDeleteKeyExA(HKEY_LOCAL_MACHINE, name, view, 0);
}

void DeleteTargetDirAndKeys()
{
    for (REGSAM view : VIEWS)
        DeleteTargetDirAndKeys(view);
}

// The prefix is shared with other tests (they run one at a time on the
// registry): what was there before the suite, in either view, is put back
// after it.
struct SavedRegistry {
    bool keyExisted = false;
    bool valueExisted = false;
    DWORD type = 0;
    std::vector<BYTE> bytes;
} saved[2];

class DiscoveryWin : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        for (int v = 0; v < 2; ++v) {
            SavedRegistry &s = saved[v];
            s = SavedRegistry{};
            s.keyExisted = KeyExists(KEY, VIEWS[v]);
            HKEY key;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, KEY_READ | VIEWS[v], &key) !=
                ERROR_SUCCESS)
                continue;
            DWORD size = 0;
            if (RegQueryValueExA(key, "TargetDir", nullptr, &s.type, nullptr, &size) ==
                ERROR_SUCCESS) {
                s.bytes.resize(size);
                s.valueExisted = RegQueryValueExA(key, "TargetDir", nullptr, &s.type,
                                                  s.bytes.data(), &size) == ERROR_SUCCESS;
                s.bytes.resize(size);
            }
            RegCloseKey(key);
        }
    }

    static void TearDownTestSuite()
    {
        DeleteTargetDirAndKeys();
        for (int v = 0; v < 2; ++v) {
            const SavedRegistry &s = saved[v];
            if (s.keyExisted)
                CreateKey(VIEWS[v]);
            if (!s.valueExisted)
                continue;
            HKEY key;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, KEY_SET_VALUE | VIEWS[v], &key) ==
                ERROR_SUCCESS) {
                RegSetValueExA(key, "TargetDir", 0, s.type, s.bytes.data(),
                               static_cast<DWORD>(s.bytes.size()));
                RegCloseKey(key);
            }
        }
    }

    void SetUp() override
    {
        fake_canopen::Reset();
        DeleteTargetDirAndKeys();
        ASSERT_FALSE(KeyExists(KEY, OWN_VIEW));
        ASSERT_FALSE(KeyExists(KEY, OTHER_VIEW));
        char temp[MAX_PATH];
        ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
        dir = std::string(temp) + "tapcal-discovery-" + std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA((dir + "\\cfg").c_str(), nullptr));

        WSADATA data;
        ASSERT_EQ(WSAStartup(0x0202, &data), 0);
        char name[50] = {};
        ASSERT_EQ(gethostname(name, sizeof name), 0);
        host = name;
        ASSERT_FALSE(host.empty());
        ASSERT_LE(host.size(), 47u);
        calPath = dir + "\\cfg\\" + host + ".1";
    }

    void TearDown() override
    {
        DeleteFileA(calPath.c_str());
        RemoveDirectoryA((dir + "\\cfg").c_str());
        RemoveDirectoryA(dir.c_str());
        DeleteTargetDirAndKeys();
    }

    static void CreateKey(REGSAM view = OWN_VIEW)
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0, KEY_WRITE | view, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    static void SetTargetDir(const std::string &value, REGSAM view = OWN_VIEW)
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0, KEY_WRITE | view, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        LONG result = RegSetValueExA(key, "TargetDir", 0, REG_SZ,
                                     reinterpret_cast<const BYTE *>(value.c_str()),
                                     static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
        ASSERT_EQ(result, ERROR_SUCCESS);
    }

    void WriteCalFile(const char *content)
    {
        FILE *file = std::fopen(calPath.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(content, file);
        std::fclose(file);
    }

    bool Discover()
    {
        ::testing::internal::CaptureStdout();
        bool result = FindInstrumentBridge();
        output = ::testing::internal::GetCapturedStdout();
        return result;
    }

    std::string dir, host, calPath, output;
};

TEST_F(DiscoveryWin, FindsTheBridgeOfTheCalFileNamedAfterTheHost)
{
    SetTargetDir(dir);
    WriteCalFile("[Instrument]\nMACADDRESS = 00-0a-95-9D-68-16\n");
    fake_canopen::SetBridges({OTHER, MATCH});
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake_canopen::Connects(), std::vector<uint32_t>{0x51});
}

TEST_F(DiscoveryWin, DirectoryWithTrailingBackslashFindsTheSameFile)
{
    SetTargetDir(dir + "\\");
    WriteCalFile("macaddress: 00:0a:95:9d:68:16\n");
    fake_canopen::SetBridges({MATCH, OTHER});
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake_canopen::Connects(), std::vector<uint32_t>{0x51});
}

TEST_F(DiscoveryWin, CalFileOfAnotherBridgeIsNotFound)
{
    SetTargetDir(dir);
    WriteCalFile("MACADDRESS=00-0a-95-9d-68-18\r\n");
    fake_canopen::SetBridges({MATCH, OTHER});
    EXPECT_FALSE(Discover());
    EXPECT_EQ(output, "Bridge with MAC: 00-0A-95-9D-68-18 not found");
    EXPECT_TRUE(fake_canopen::Connects().empty());
}

TEST_F(DiscoveryWin, MissingCalFileIsReported)
{
    SetTargetDir(dir);
    fake_canopen::SetBridges({MATCH});
    EXPECT_FALSE(Discover());
    EXPECT_EQ(output, "Cannot open CAL file\n");
    EXPECT_TRUE(fake_canopen::Calls().empty());
}

TEST_F(DiscoveryWin, KeyWithoutValueTakesTheOnlyBridgeWithoutMessage)
{
    CreateKey();
    // A CAL file naming another bridge is there, but is not read.
    WriteCalFile("MACADDRESS=01-01-01-01-01-01\n");
    fake_canopen::SetBridges({OTHER});
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake_canopen::Connects(), std::vector<uint32_t>{0x52});
}

TEST_F(DiscoveryWin, NoKeyAndSeveralBridgesIsRefused)
{
    fake_canopen::SetBridges({MATCH, OTHER, OTHER});
    EXPECT_FALSE(Discover());
    EXPECT_EQ(output, "Multiple bridges found on network. Exiting.\n");
    EXPECT_TRUE(fake_canopen::Connects().empty());
}

TEST_F(DiscoveryWin, ValueLongerThanTheBufferTakesTheRegistryFreePath)
{
    SetTargetDir(dir + "\\" + std::string(120, 'x'));
    fake_canopen::SetBridges({OTHER});
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake_canopen::Connects(), std::vector<uint32_t>{0x52});
}

// The value is read into 100 bytes: 99 characters and the terminating zero
// fit (and then leave no room for the rest of the CAL file's path), one
// character more counts as no value at all, without a message.
struct ValueLengthCase {
    size_t length;
    const char *output;
    std::vector<uint32_t> connects;
};

class DiscoveryValueLength : public DiscoveryWin,
                             public ::testing::WithParamInterface<ValueLengthCase> {};

TEST_P(DiscoveryValueLength, NinetyNineCharactersAreReadAndOneMoreIsNoValue)
{
    const ValueLengthCase &c = GetParam();
    ASSERT_LT(dir.size() + 1, c.length);
    SetTargetDir(dir + "\\" + std::string(c.length - dir.size() - 1, 'x'));
    fake_canopen::SetBridges({OTHER});
    EXPECT_EQ(Discover(), c.connects.size() == 1);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(fake_canopen::Connects(), c.connects);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DiscoveryValueLength,
                         ::testing::Values(ValueLengthCase{99, "Cannot open CAL file\n", {}},
                                           ValueLengthCase{100, "", {0x52}},
                                           ValueLengthCase{101, "", {0x52}}));

// An installer of the other architecture writes the key into the other
// registry view; the program finds it there when its own view has no key.
TEST_F(DiscoveryWin, ValueInTheOtherViewOnlyIsFound)
{
    SetTargetDir(dir, OTHER_VIEW);
    ASSERT_FALSE(KeyExists(KEY, OWN_VIEW));
    WriteCalFile("MACADDRESS = 00-0a-95-9D-68-16\n");
    // Two bridges: the registry-free path would refuse them.
    fake_canopen::SetBridges({OTHER, MATCH});
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake_canopen::Connects(), std::vector<uint32_t>{0x51});
}

TEST_F(DiscoveryWin, OwnViewIsReadFirst)
{
    SetTargetDir(dir);
    SetTargetDir(dir + "\\nowhere", OTHER_VIEW);
    WriteCalFile("MACADDRESS = 00-0a-95-9D-68-16\n");
    fake_canopen::SetBridges({OTHER, MATCH});
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake_canopen::Connects(), std::vector<uint32_t>{0x51});
}

// Only a key that is missing from the own view is looked for in the other:
// a key there without its value takes the registry-free path.
TEST_F(DiscoveryWin, KeyOfTheOwnViewWithoutValueIsNotLookedForElsewhere)
{
    CreateKey(OWN_VIEW);
    SetTargetDir(dir, OTHER_VIEW);
    WriteCalFile("MACADDRESS=01-01-01-01-01-01\n");
    fake_canopen::SetBridges({OTHER});
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake_canopen::Connects(), std::vector<uint32_t>{0x52});
}

TEST_F(DiscoveryWin, KeyInNeitherViewTakesTheRegistryFreePath)
{
    WriteCalFile("MACADDRESS=01-01-01-01-01-01\n");
    fake_canopen::SetBridges({OTHER});
    EXPECT_TRUE(Discover());
    EXPECT_EQ(output, "");
    EXPECT_EQ(fake_canopen::Connects(), std::vector<uint32_t>{0x52});
}

} // namespace
