// The acquisition pipeline against the scripted frame grabber, a stand-in
// camera port and preset, the fake semaphore and fake workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/frame_ring.h"
#include "acquisition/pipeline.h"
#include "acquisition/status_report.h"
#include "camera/camera_protocol.h"
#include "camera/serial_channel.h"
#include "fakes/fake_corapi.h"
#include "fakes/fake_frame_semaphore.h"
#include "fakes/fake_worker_thread.h"

// The library calls of the code under test; ReportStatus's look-ups of the
// status text are left out.
std::vector<std::string> LibraryNames()
{
    // The result keeps the order of the fake's call log. Without the filter, a run in which
    // ReportStatus prints a failure would hold extra look-ups and could not be compared name by
    // name with the expected sequences below.
    std::vector<std::string> names;
    for (const std::string &name : fake_corapi::Names())
        if (name != "CorManGetStatusText")
            names.push_back(name);
    return names;
}

// Doubles as a clock for the camera fakes: the number of calls made so far is also the zero-based
// index of the next one. A note of 4 therefore means "after the fourth library call and before the
// fifth".
size_t LibraryCallCount()
{
    return LibraryNames().size();
}

// The camera side of a pass, as the pipeline sees it: the port opens or not,
// the preset loads or not. Each call notes how many frame-grabber calls had
// been made before it, which places it in the library's call log.
namespace fake_camera {
// A test sets these two before SetupMode to script the camera side. They stay in force until
// Reset, so they fail each later call in the same test, not just the next one.
bool openFails = false;
bool presetFails = false;
int opens = 0;
int closes = 0;
// One entry per call, in call order, so comparing with a one-element vector checks both the moment
// and that the call came exactly once.
std::vector<size_t> openAt, closeAt;
std::vector<int> presetModes;
std::vector<size_t> presetAt;
// Describes the latest close only, since CloseCameraPort overwrites it each time.
bool workerRunningAtClose = false;

// Run from the fixture's SetUp. These variables outlive a test, so without it the notes of one
// test would add to those of the next and the one-element comparisons would fail.
void Reset()
{
    openFails = presetFails = false;
    opens = closes = 0;
    openAt.clear();
    closeAt.clear();
    presetModes.clear();
    presetAt.clear();
    workerRunningAtClose = false;
}
} // namespace fake_camera

// Defined outside the unnamed namespace, so it has external linkage and the pipeline's calls can
// link to it. The call is noted before the result is chosen, so a scripted failure is counted as
// well.
bool OpenCameraPort()
{
    ++fake_camera::opens;
    fake_camera::openAt.push_back(LibraryCallCount());
    return !fake_camera::openFails;
}

// Samples the worker at the moment of closing. The teardown has ended the worker by the time it
// returns, so a test could not find out afterwards whether the port was closed first.
void CloseCameraPort()
{
    ++fake_camera::closes;
    fake_camera::closeAt.push_back(LibraryCallCount());
    fake_camera::workerRunningAtClose = fake_worker_thread::Running() > 0;
}

// Records the mode even when it is told to fail, which lets a test tell a preset that failed from
// one that was never run.
bool ApplyModePreset(int calibrationMode)
{
    fake_camera::presetModes.push_back(calibrationMode);
    fake_camera::presetAt.push_back(LibraryCallCount());
    return !fake_camera::presetFails;
}

namespace {

using Names = std::vector<std::string>;

// Table rows print as their names in failure messages.
template <typename Row> auto PrintTo(const Row &row, std::ostream *os) -> decltype(row.name, void())
{
    *os << row.name;
}

// The two handles differ so that a recorded argument shows which server a call was given. Swapping
// them in the pipeline would fail the argument checks in the set-up test.
constexpr CORSERVER kHostServer = 0x11;
constexpr CORSERVER kBoardServer = 0x22;

// Packs the fields as the decoded text expects them: code in bits 0 to 7, info from bit 8, module
// from bit 22. MakeStatus(5, 0x12, 0x34) gives 0x1400000 | 0x1200 | 0x34 = 0x01401234. Nothing is
// masked, so code must stay below 0x100 and info below 0x4000 or they run into the next field.
CORSTATUS MakeStatus(uint32_t module, uint32_t info, uint32_t code)
{
    return (module << 22) | (info << 8) | code;
}

// A failure and the two lines ReportStatus prints for it after the call's text.
const CORSTATUS kFailure = MakeStatus(5, 0x12, 0x34);
// Spells out the fields of kFailure by hand, so the two must be changed together. Tests put the
// failing call's text and a newline in front of it.
const std::string kDecoded =
    "   Error in module 0x5 (status = 0x34, info = 0x12)\n   <scripted failure>\n";

// Every frame-grabber call of a successful SetupMode, in order. The preset
// runs between the first two rows of acquisition settings.
const Names kSetupCalls = {"CorCamNew",
                           "CorVicNew",
                           "CorAcqGetHandle",
                           "CorAcqGetPrms",
                           "CorAcqSetPrms",
                           "CorAcqGetPrm",
                           "CorAcqGetPrm",
                           "CorAcqGetPrm",
                           "CorVicSetPrm",
                           "CorAcqSetPrms",
                           "CorBufferNew",
                           "CorXferNew",
                           "CorXferRegisterCallback",
                           "CorBufferNew",
                           "CorXferAppend",
                           "CorXferRegisterCallback",
                           "CorBufferNew",
                           "CorXferAppend",
                           "CorXferRegisterCallback",
                           "CorXferConnect"};
// Index into kSetupCalls of the first call after the preset. The four before it are CorCamNew,
// CorVicNew, CorAcqGetHandle and CorAcqGetPrms; a call added among them must raise this number
// too.
constexpr size_t kCallsBeforePreset = 4;

// The transfer is disconnected, unregistered and freed before the three buffers it was built on,
// and the acquisition, camera and VIC handles follow. The teardown test compares this list with
// the part of the log made after the set-up.
const Names kTeardownCalls = {"CorXferDisconnect", "CorXferUnregisterCallback",
                              "CorXferFree",       "CorBufferFree",
                              "CorBufferFree",     "CorBufferFree",
                              "CorAcqRelease",     "CorCamFree",
                              "CorVicFree"};

// Clears the pipeline's handles by plain assignment, without asking the library to release them.
// That suits a test that ended half-way: no calls are added to the log, and the fake's own record
// of handles is reset separately.
void ClearPassState()
{
    hCam = hVic = hAcq = hXferAcqToHost = 0;
    for (CORBUFFER &b : hHostBufferMono)
        b = 0;
    workerThread = nullptr;
    RetireFrameSemaphore();
}

// The pipeline keeps its state in globals, so tests are independent only because this fixture puts
// those globals and the fakes back to known values before each one and clears up again after it.
class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The fakes are reset before the pass state is cleared, so scripted failures and worker
        // records of an earlier test are gone when the semaphore is retired.
        fake_corapi::Reset();
        fake_frame_semaphore::Reset();
        fake_worker_thread::Reset();
        fake_camera::Reset();
        ClearPassState();
        // SetupMode takes the server handles as given, so the fixture supplies them instead of
        // running OpenServers. Tests of the server functions overwrite both.
        hHostServer = kHostServer;
        hX64Server = kBoardServer;
        lastStatus = 0;
        stopWorker = false;
        workerReady = false;
    }
    void TearDown() override
    {
        // The fake workers are dealt with first, since a test may end with a worker of its pass
        // still running, and the semaphore it waits on is retired only in the next step.
        fake_worker_thread::Reset();
        ClearPassState();
        hHostServer = hX64Server = 0;
    }

    // SetupMode with its output captured.
    static int Setup(int mode, std::string *output)
    {
        // GoogleTest allows one stdout capture at a time, so Setup must not be called inside
        // Captured. The capture is ended before returning, whatever the result, which leaves the
        // next call free to start its own.
        testing::internal::CaptureStdout();
        int result = SetupMode(mode);
        *output = testing::internal::GetCapturedStdout();
        return result;
    }

    // Runs the callable once and returns only what it printed. A result has to come out through a
    // variable captured by reference, which is why the callers declare it beforehand.
    template <typename F> static std::string Captured(F &&f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
};

// Occurrences count from 1, so the second CorBufferNew is occurrence 2. Handles, numbers and
// pointers are all recorded as 64-bit values, which lets one vector comparison cover a whole
// argument list.
std::vector<uint64_t> Args(const std::string &operation, int occurrence = 1)
{
    return fake_corapi::Nth(operation, occurrence).args;
}

// Brings an address into the form in which the fake records arguments. A function such as
// XferCallback needs a cast to const void * at the call, because function pointers do not convert
// to it implicitly.
uint64_t Ptr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

// --- OpenServers and ReleaseServers ---------------------------------------

struct OpenCase {
    const char *name;
    const char *failing; // nullptr: nothing fails
    // Not the same as having a failing call: when CorManOpen fails, OpenServers still goes on and
    // returns 0, so that row names a failure and yet has false here.
    bool fails;          // whether OpenServers reports the failure
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Being no
// template, it is preferred to the PrintTo template above for the same row type.
void PrintTo(const OpenCase &row, std::ostream *os)
{
    *os << row.name;
}

class OpenServersTable : public PipelineTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenServersTable, OpensTheHostAndTheBoardServer)
{
    // The fixture has filled in both handles. They are cleared so that a non-zero value afterwards
    // can only have come from OpenServers.
    hHostServer = hX64Server = 0;
    const OpenCase &c = GetParam();
    if (c.failing)
        fake_corapi::Fail(c.failing, kFailure);
    // A value no row expects, so the checks below prove that OpenServers writes lastStatus on
    // success (0) as well as on failure.
    lastStatus = 99;

    CORSTATUS result = 0;
    std::string out = Captured([&] { result = OpenServers(); });

    // The same three calls are expected in each row, so a failing CorManOpen must not cut the
    // sequence short. The board look-up is last, which leaves nothing to skip when it fails.
    EXPECT_EQ(LibraryNames(),
              (Names{"CorManOpen", "CorManGetLocalServer", "CorManGetServerByName"}));
    EXPECT_EQ(fake_corapi::Nth("CorManGetServerByName").text, "X64-CL_Express_1");
    EXPECT_NE(hHostServer, 0u);
    if (c.fails) {
        EXPECT_EQ(result, kFailure);
        EXPECT_EQ(lastStatus, kFailure);
        // After a failed look-up the board handle is still 0 while the host handle is set, so
        // ReleaseServers would then have just the host server to release.
        EXPECT_EQ(hX64Server, 0u);
        EXPECT_EQ(out, "CorManGetServerByName( serverName[ boardIndex], &hX64Server)\n" + kDecoded);
    } else {
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(lastStatus, 0u);
        EXPECT_NE(hX64Server, 0u);
        EXPECT_NE(hX64Server, hHostServer);
        EXPECT_EQ(out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OpenServersTable,
                         ::testing::Values(OpenCase{"AllSucceed", nullptr, false},
                                           // Its result is not examined.
                                           OpenCase{"ManagerOpenFails", "CorManOpen", false},
                                           OpenCase{"BoardServerFails", "CorManGetServerByName",
                                                    true}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ReleaseServersCase {
    const char *name;
    CORSERVER board, host; // set before the call
    int failing;           // occurrence of CorManReleaseServer that fails, 0 none
    // A handle is zeroed when its release succeeds and kept when it fails, so these equal the
    // values set before the call exactly where the scripted failure hits.
    CORSERVER boardAfter, hostAfter;
    Names calls;
    std::string output;
};

void PrintTo(const ReleaseServersCase &row, std::ostream *os)
{
    *os << row.name;
}

class ReleaseServersTable : public PipelineTest,
                            public ::testing::WithParamInterface<ReleaseServersCase> {};

// The two releases are independent: each is attempted if its handle is non-zero. In the BoardFails
// row 0x22 stays in hX64Server, yet the host server is still released and its handle becomes 0.
TEST_P(ReleaseServersTable, BoardServerFirstAndAFailureDoesNotStopTheSecond)
{
    const ReleaseServersCase &c = GetParam();
    hX64Server = c.board;
    hHostServer = c.host;
    if (c.failing)
        fake_corapi::Fail("CorManReleaseServer", kFailure, c.failing);
    // Failures here are printed but not stored, so 77 must survive the call. The return value is 0
    // in each row too, which leaves the printed text and the kept handle as the only signs of a
    // failure.
    lastStatus = 77;

    CORSTATUS result = 1;
    std::string out = Captured([&] { result = ReleaseServers(); });

    EXPECT_EQ(result, 0u);
    EXPECT_EQ(LibraryNames(), c.calls);
    if (!c.calls.empty()) {
        // The first release is the board server's if there is one, otherwise the host's. In the
        // OnlyHost row board is 0, so the first call must carry 0x11.
        EXPECT_EQ(Args("CorManReleaseServer", 1),
                  std::vector<uint64_t>{c.board ? c.board : c.host});
    }
    if (c.calls.size() == 2) {
        EXPECT_EQ(Args("CorManReleaseServer", 2), std::vector<uint64_t>{c.host});
    }
    EXPECT_EQ(hX64Server, c.boardAfter);
    EXPECT_EQ(hHostServer, c.hostAfter);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(lastStatus, 77u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseServersTable,
    ::testing::Values(
        ReleaseServersCase{
            "Both", 0x22, 0x11, 0, 0, 0, {"CorManReleaseServer", "CorManReleaseServer"}, ""},
        ReleaseServersCase{"BoardFails",
                           0x22,
                           0x11,
                           1,
                           0x22,
                           0,
                           {"CorManReleaseServer", "CorManReleaseServer"},
                           "CorManReleaseServer: hX64Server\n" + kDecoded},
        ReleaseServersCase{"HostFails",
                           0x22,
                           0x11,
                           2,
                           0,
                           0x11,
                           {"CorManReleaseServer", "CorManReleaseServer"},
                           "CorManReleaseServer: hHostServer\n" + kDecoded},
        ReleaseServersCase{"OnlyHost", 0, 0x11, 0, 0, 0, {"CorManReleaseServer"}, ""},
        ReleaseServersCase{"None", 0, 0, 0, 0, 0, {}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// --- SetupMode --------------------------------------------------------------

TEST_F(PipelineTest, SetupBuildsThePassInOrder)
{
    // Width, height and depth all differ, so reading one setting into another's variable shows up
    // in the checks of the globals and of the CorBufferNew arguments.
    fake_corapi::SetAcqPrm(CORACQ_PRM_SCALE_HORZ, 100);
    fake_corapi::SetAcqPrm(CORACQ_PRM_SCALE_VERT, 60);
    fake_corapi::SetAcqPrm(CORACQ_PRM_PIXEL_DEPTH, 8);
    stopWorker = true; // as the previous pass's teardown left it
    // Fills the records with leftovers, so that the later checks show SetupMode rewriting index
    // and clearing eventValue and spare instead of finding them already right.
    for (auto &s : bufferStatus) {
        s.eventValue = 9;
        s.spare = 9;
        s.index = 9;
    }
    // Three different starting counts. frameCount is the one field SetupMode must leave alone, and
    // distinct values would also reveal counts swapped between records.
    uint32_t countsBefore[3] = {5, 6, 7};
    for (int i = 0; i < 3; ++i)
        bufferStatus[i].frameCount = countsBefore[i];
    lastStatus = 55;

    std::string out;
    ASSERT_EQ(Setup(0, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(lastStatus, 0u);
    EXPECT_EQ(LibraryNames(), kSetupCalls);

    // The port is opened before anything else; the preset runs between the
    // first CorAcqGetPrms and the first CorAcqSetPrms.
    EXPECT_EQ(fake_camera::openAt, std::vector<size_t>{0});
    EXPECT_EQ(fake_camera::presetModes, std::vector<int>{0});
    EXPECT_EQ(fake_camera::presetAt, std::vector<size_t>{kCallsBeforePreset});

    EXPECT_EQ(Args("CorCamNew"), std::vector<uint64_t>{kHostServer});
    EXPECT_EQ(Args("CorVicNew"), std::vector<uint64_t>{kHostServer});
    EXPECT_EQ(Args("CorAcqGetHandle"), (std::vector<uint64_t>{kBoardServer, 0}));
    // The argument order is acquisition, VIC, camera, then 1 for TRUE. The get and both sets share
    // it, so one vector serves for all three.
    std::vector<uint64_t> prms{hAcq, hVic, hCam, 1};
    EXPECT_EQ(Args("CorAcqGetPrms"), prms);
    EXPECT_EQ(Args("CorAcqSetPrms", 1), prms);
    EXPECT_EQ(Args("CorAcqSetPrms", 2), prms);
    // The three reads are told apart by occurrence: width, then height, then depth. The failure
    // table relies on the same order.
    EXPECT_EQ(Args("CorAcqGetPrm", 1), (std::vector<uint64_t>{hAcq, CORACQ_PRM_SCALE_HORZ}));
    EXPECT_EQ(Args("CorAcqGetPrm", 2), (std::vector<uint64_t>{hAcq, CORACQ_PRM_SCALE_VERT}));
    EXPECT_EQ(Args("CorAcqGetPrm", 3), (std::vector<uint64_t>{hAcq, CORACQ_PRM_PIXEL_DEPTH}));
    EXPECT_EQ(imageWidth, 100);
    EXPECT_EQ(imageHeight, 60);
    EXPECT_EQ(pixelDepth, 8u);

    // Three distinct buffers of the geometry, in one transfer, each followed
    // by a registration with its own record.
    std::vector<CORHANDLE> handles{hCam,
                                   hVic,
                                   hAcq,
                                   hXferAcqToHost,
                                   hHostBufferMono[0],
                                   hHostBufferMono[1],
                                   hHostBufferMono[2]};
    for (CORHANDLE h : handles)
        EXPECT_NE(h, 0u);
    // adjacent_find only sees equal neighbours, so the list has to be sorted first. Reaching the
    // end then means that all seven handles differ and no global was given another's handle.
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Args("CorBufferNew", i + 1),
                  (std::vector<uint64_t>{kHostServer, 100, 60, CORDATA_FORMAT_MONO8,
                                         CORBUFFER_VAL_TYPE_CONTIGUOUS}));
        // The last argument is the context handed back to XferCallback. Passing &bufferStatus[i]
        // is what ties a completion to its buffer; with one shared record the three counts could
        // not be kept apart.
        EXPECT_EQ(Args("CorXferRegisterCallback", i + 1),
                  (std::vector<uint64_t>{hXferAcqToHost, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME,
                                         Ptr(reinterpret_cast<const void *>(&XferCallback)),
                                         Ptr(&bufferStatus[i])}));
        EXPECT_EQ(bufferStatus[i].index, static_cast<uint32_t>(i));
        EXPECT_EQ(bufferStatus[i].eventValue, 0u);
        EXPECT_EQ(bufferStatus[i].spare, 0u);
        EXPECT_EQ(bufferStatus[i].frameCount, countsBefore[i]); // counts over the whole run
    }
    // The first buffer enters the transfer through CorXferNew and the other two through
    // CorXferAppend. The append occurrences therefore run one behind the buffer index: append 1
    // carries buffer 1, although that is the second buffer.
    EXPECT_EQ(Args("CorXferNew"),
              (std::vector<uint64_t>{kBoardServer, hAcq, hHostBufferMono[0], 0}));
    EXPECT_EQ(Args("CorXferAppend", 1),
              (std::vector<uint64_t>{hXferAcqToHost, hAcq, hHostBufferMono[1], 0}));
    EXPECT_EQ(Args("CorXferAppend", 2),
              (std::vector<uint64_t>{hXferAcqToHost, hAcq, hHostBufferMono[2], 0}));
    EXPECT_EQ(Args("CorXferConnect"), std::vector<uint64_t>{hXferAcqToHost});

    // Each completion lands in the record of the buffer that completed.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(fake_corapi::FireEndOfFrame(i, 40 + i));
    for (int i = 0; i < 3; ++i) {
        // With starting counts of 5, 6 and 7 the records must now hold 6, 7 and 8, and the event
        // values 40, 41 and 42. A callback using the wrong record would break at least one of
        // these.
        EXPECT_EQ(bufferStatus[i].frameCount, countsBefore[i] + 1);
        EXPECT_EQ(bufferStatus[i].eventValue, 40u + i);
    }

    // The semaphore of the pass and a worker that is ready, told to run.
    ASSERT_NE(frameSemaphore.load(), nullptr);
    EXPECT_TRUE(fake_frame_semaphore::IsOpen(frameSemaphore));
    EXPECT_EQ(fake_worker_thread::Starts(), 1);
    EXPECT_NE(workerThread, nullptr);
    EXPECT_TRUE(workerReady);
    // The test set this flag before the call, so SetupMode must have cleared it. A worker started
    // with the flag still set would end at once.
    EXPECT_FALSE(stopWorker);
    EXPECT_EQ(fake_worker_thread::Running(), 1);
    EXPECT_FALSE(fake_worker_thread::Workers()[0].readyAtStart);
}

struct SetupFailure {
    const char *name;
    const char *operation;
    // Counts from 1 among the calls of the same name, since SetupMode calls CorAcqSetPrms twice
    // and CorBufferNew three times.
    int occurrence;
    // Matters for the printed text only where CorVicSetPrm fails: depth 8 selects the MONO8
    // wording and depth 10 the MONO16 wording.
    uint32_t depth;
    const char *text;
};

void PrintTo(const SetupFailure &row, std::ostream *os)
{
    *os << row.name;
}

class SetupFailureTable : public PipelineTest,
                          public ::testing::WithParamInterface<SetupFailure> {};

// The calls made up to and including the occurrence-th call of operation.
Names PrefixThrough(const Names &all, const std::string &operation, int occurrence)
{
    // For CorBufferNew and occurrence 2 on kSetupCalls this returns the first 14 names, ending
    // with the second CorBufferNew. The failed call is included because the fake logs it as well.
    Names prefix;
    for (const std::string &name : all) {
        prefix.push_back(name);
        // The count goes down only on a matching name, because && does not evaluate its right side
        // otherwise. Occurrences must therefore start at 1; 0 would go negative and never match.
        if (name == operation && --occurrence == 0)
            return prefix;
    }
    // Reached when a table row asks for a call that kSetupCalls does not hold often enough. The
    // failure is non-fatal, so the caller goes on with the whole list.
    ADD_FAILURE() << operation << " not in the sequence";
    return prefix;
}

// Each row fails one library call and checks that it is the last one made, that its text and
// decoded status are printed, and that earlier handles stay in their globals for TeardownMode to
// release.
TEST_P(SetupFailureTable, StopsAtTheFailedCallAndKeepsWhatItCreated)
{
    const SetupFailure &c = GetParam();
    fake_corapi::SetAcqPrm(CORACQ_PRM_PIXEL_DEPTH, c.depth);
    fake_corapi::Fail(c.operation, kFailure, c.occurrence);

    std::string out;
    EXPECT_EQ(Setup(1, &out), 0);
    EXPECT_EQ(out, std::string(c.text) + "\n" + kDecoded);
    EXPECT_EQ(lastStatus, kFailure);

    Names expected = PrefixThrough(kSetupCalls, c.operation, c.occurrence);
    EXPECT_EQ(LibraryNames(), expected);

    // Nothing created before the failure is released here.
    int created = 0;
    // The bound i + 1 < size leaves out the last name, which is the failed call and made nothing.
    // For the BufferNew2 row the 13 calls before it hold five makers: camera, VIC, acquisition,
    // first buffer and transfer, so created is 5.
    for (size_t i = 0; i + 1 < expected.size(); ++i)
        for (const char *maker :
             {"CorCamNew", "CorVicNew", "CorAcqGetHandle", "CorBufferNew", "CorXferNew"})
            created += expected[i] == maker ? 1 : 0;
    EXPECT_EQ(fake_corapi::LiveHandles(), created);
    // These thresholds follow from the creation order camera, VIC, acquisition. If the set-up made
    // them in another order, the three lines would have to change with kSetupCalls.
    EXPECT_EQ(hCam != 0, created >= 1);
    EXPECT_EQ(hVic != 0, created >= 2);
    EXPECT_EQ(hAcq != 0, created >= 3);

    // The preset ran only when the failure came after it.
    EXPECT_EQ(fake_camera::presetModes.size(), expected.size() > kCallsBeforePreset ? 1u : 0u);
    // The semaphore and the worker are made after the last library call, so a failure of any call
    // in the table must leave both untouched.
    EXPECT_EQ(frameSemaphore.load(), nullptr);
    EXPECT_EQ(fake_worker_thread::Starts(), 0);
    EXPECT_EQ(workerThread, nullptr);
}

// The texts are compared character by character, including the uneven spaces after the opening
// brackets, so rewording a reported call in the pipeline means changing its row. Both
// CorAcqSetPrms rows expect the same text; only the call sequence tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupFailureTable,
    ::testing::Values(
        SetupFailure{"CamNew", "CorCamNew", 1, 8, "CorCamNew( hHostServer, &hCam)"},
        SetupFailure{"VicNew", "CorVicNew", 1, 8, "CorVicNew( hHostServer, &hVic)"},
        SetupFailure{"AcqGetHandle", "CorAcqGetHandle", 1, 8,
                     "CorAcqGetHandle( hX64Server, 0, &hAcq)"},
        SetupFailure{"AcqGetPrms", "CorAcqGetPrms", 1, 8, "CorAcqGetPrms( hAcq, hVic, hCam, TRUE)"},
        SetupFailure{"AcqSetPrmsFirst", "CorAcqSetPrms", 1, 8,
                     "CorAcqSetPrms(hAcq, hVic, hCam, TRUE)"},
        SetupFailure{"Width", "CorAcqGetPrm", 1, 8,
                     "CorAcqGetPrm( hAcq, CORACQ_PRM_SCALE_HORZ, &imageWidth)"},
        SetupFailure{"Height", "CorAcqGetPrm", 2, 8,
                     "CorAcqGetPrm( hAcq, CORACQ_PRM_SCALE_VERT, &imageHeight)"},
        SetupFailure{"Depth", "CorAcqGetPrm", 3, 8,
                     "CorAcqGetPrm( hAcq, CORACQ_PRM_PIXEL_DEPTH, &pixelDepth)"},
        SetupFailure{"OutputFormatMono8", "CorVicSetPrm", 1, 8,
                     "CorVicSetPrm(hVic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO8)"},
        SetupFailure{"OutputFormatMono16", "CorVicSetPrm", 1, 10,
                     "CorVicSetPrm(hVic, CORVIC_PRM_OUTPUT_FORMAT, CORDATA_FORMAT_MONO16)"},
        SetupFailure{"AcqSetPrmsSecond", "CorAcqSetPrms", 2, 8,
                     "CorAcqSetPrms(hAcq, hVic, hCam, TRUE)"},
        SetupFailure{"BufferNew1", "CorBufferNew", 1, 8,
                     "CorBufferNew( hHostServer, imageWidth, imageHeight, dataFormat, "
                     "CORBUFFER_VAL_TYPE_CONTIGUOUS, &hHostBufferMono[i])"},
        SetupFailure{"XferNew", "CorXferNew", 1, 8,
                     "CorXferNew( hX64Server, hAcq, hHostBufferMono[i], NULL, &hXferAcqToHost)"},
        SetupFailure{
            "Register1", "CorXferRegisterCallback", 1, 8,
            "CorXferRegisterCallback( hXferAcqToHost, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, "
            "XferCallback, (void *)&bufferStatus[i])"},
        SetupFailure{"BufferNew2", "CorBufferNew", 2, 8,
                     "CorBufferNew( hHostServer, imageWidth, imageHeight, dataFormat, "
                     "CORBUFFER_VAL_TYPE_CONTIGUOUS, &hHostBufferMono[i])"},
        SetupFailure{"Append2", "CorXferAppend", 1, 8,
                     "CorXferAppend( hXferAcqToHost, hAcq, hHostBufferMono[i], NULL)"},
        SetupFailure{
            "Register2", "CorXferRegisterCallback", 2, 8,
            "CorXferRegisterCallback( hXferAcqToHost, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, "
            "XferCallback, (void *)&bufferStatus[i])"},
        SetupFailure{"BufferNew3", "CorBufferNew", 3, 8,
                     "CorBufferNew( hHostServer, imageWidth, imageHeight, dataFormat, "
                     "CORBUFFER_VAL_TYPE_CONTIGUOUS, &hHostBufferMono[i])"},
        SetupFailure{"Append3", "CorXferAppend", 2, 8,
                     "CorXferAppend( hXferAcqToHost, hAcq, hHostBufferMono[i], NULL)"},
        SetupFailure{
            "Register3", "CorXferRegisterCallback", 3, 8,
            "CorXferRegisterCallback( hXferAcqToHost, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, "
            "XferCallback, (void *)&bufferStatus[i])"},
        SetupFailure{"Connect", "CorXferConnect", 1, 8, "CorXferConnect(hXferAcqToHost)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PipelineTest, SecondBufferFailingLeavesTheFirstAndTheTransferInPlace)
{
    // The second CorBufferNew comes after the transfer was made with the first buffer and its
    // callback registered. This is the earliest failure that leaves a partly filled transfer
    // behind.
    fake_corapi::Fail("CorBufferNew", kFailure, 2);
    std::string out;
    ASSERT_EQ(Setup(0, &out), 0);
    EXPECT_NE(hHostBufferMono[0], 0u);
    EXPECT_NE(hXferAcqToHost, 0u);
    EXPECT_EQ(hHostBufferMono[1], 0u);
    EXPECT_EQ(hHostBufferMono[2], 0u);
    // The first buffer's registration stands: its frames are still recorded.
    uint32_t before = bufferStatus[0].frameCount;
    EXPECT_TRUE(fake_corapi::FireEndOfFrame(0));
    EXPECT_EQ(bufferStatus[0].frameCount, before + 1);
}

TEST_F(PipelineTest, PortThatCannotBeOpenedEndsTheSetupBeforeAnyLibraryCall)
{
    fake_camera::openFails = true;
    stopWorker = true;
    std::string out;
    EXPECT_EQ(Setup(0, &out), 0);
    // No library call has been made, so there is nothing to release. Opening the port first keeps
    // a missing camera from leaving frame-grabber handles in use.
    EXPECT_EQ(LibraryCallCount(), 0u);
    EXPECT_EQ(fake_camera::presetModes.size(), 0u);
    EXPECT_EQ(fake_worker_thread::Starts(), 0);
}

TEST_F(PipelineTest, FailedPresetEndsTheSetupBeforeTheSettingsAreApplied)
{
    fake_camera::presetFails = true;
    std::string out;
    EXPECT_EQ(Setup(2, &out), 0);
    EXPECT_EQ(fake_camera::presetModes, std::vector<int>{2});
    // The log ends after CorAcqGetPrms. The first CorAcqSetPrms must not follow, as it would apply
    // settings without the preset they depend on.
    EXPECT_EQ(LibraryNames(), Names(kSetupCalls.begin(), kSetupCalls.begin() + kCallsBeforePreset));
    EXPECT_EQ(fake_worker_thread::Starts(), 0);
}

TEST_F(PipelineTest, SemaphoreThatCannotBeCreatedStopsBeforeTheWorker)
{
    fake_frame_semaphore::FailCreate();
    std::string out;
    EXPECT_EQ(Setup(0, &out), 0);
    EXPECT_EQ(out, "Error creating semaphore\n");
    // The complete list, so the semaphore is created after CorXferConnect. The handles of the
    // whole transfer exist at this point and are left for the teardown.
    EXPECT_EQ(LibraryNames(), kSetupCalls);
    EXPECT_EQ(frameSemaphore.load(), nullptr);
    EXPECT_EQ(fake_worker_thread::Starts(), 0);
    EXPECT_EQ(workerThread, nullptr);
}

// The last step of SetupMode fails here. It has to return 0 without waiting for workerReady, which
// no worker would ever set.
TEST_F(PipelineTest, WorkerThatCannotBeStartedIsReported)
{
    fake_worker_thread::FailStart();
    std::string out;
    EXPECT_EQ(Setup(0, &out), 0);
    EXPECT_EQ(out, "Error creating Working Thread\n");
    EXPECT_EQ(workerThread, nullptr);
    // The semaphore stays, for the teardown to close.
    ASSERT_NE(frameSemaphore.load(), nullptr);
    EXPECT_TRUE(fake_frame_semaphore::IsOpen(frameSemaphore));
}

struct DepthCase {
    uint32_t depth;
    // 1 for MONO8 and 2 for MONO16. It must agree with format, as both are chosen from the same
    // depth.
    int32_t bytesPerPixel;
    uint32_t format;
};

void PrintTo(const DepthCase &row, std::ostream *os)
{
    *os << "depth " << row.depth;
}

class SampleFormatTable : public PipelineTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(SampleFormatTable, DepthChoosesTheSampleFormat)
{
    const DepthCase &c = GetParam();
    fake_corapi::SetAcqPrm(CORACQ_PRM_SCALE_HORZ, 16);
    fake_corapi::SetAcqPrm(CORACQ_PRM_SCALE_VERT, 4);
    fake_corapi::SetAcqPrm(CORACQ_PRM_PIXEL_DEPTH, c.depth);
    // No row expects 0 for either global, so values left by an earlier test cannot make the checks
    // pass.
    bytesPerPixel = 0;
    dataFormat = 0;

    std::string out;
    ASSERT_EQ(Setup(0, &out), 1);
    EXPECT_EQ(pixelDepth, c.depth);
    EXPECT_EQ(bytesPerPixel, c.bytesPerPixel);
    EXPECT_EQ(dataFormat, c.format);
    // The same format must reach the VIC output and all three buffers. If they differed, the
    // samples delivered would not have the size the buffers were made for.
    EXPECT_EQ(Args("CorVicSetPrm"),
              (std::vector<uint64_t>{hVic, CORVIC_PRM_OUTPUT_FORMAT, c.format}));
    auto buffers = fake_corapi::Buffers();
    ASSERT_EQ(buffers.size(), 3u);
    for (const auto &b : buffers)
        EXPECT_EQ(b.format, c.format);
}

// The limit lies between 8 and 9: up to 8 bits fit one byte, and anything deeper takes two. Read
// as signed, 0xFFFFFFFF would be -1 and would wrongly select MONO8. The rows have no name field,
// so the tests are named by index.
INSTANTIATE_TEST_SUITE_P(Table, SampleFormatTable,
                         ::testing::Values(DepthCase{0, 1, CORDATA_FORMAT_MONO8},
                                           DepthCase{8, 1, CORDATA_FORMAT_MONO8},
                                           DepthCase{9, 2, CORDATA_FORMAT_MONO16},
                                           DepthCase{10, 2, CORDATA_FORMAT_MONO16},
                                           DepthCase{12, 2, CORDATA_FORMAT_MONO16},
                                           DepthCase{16, 2, CORDATA_FORMAT_MONO16},
                                           // Compared unsigned: never "at most 8".
                                           DepthCase{0xFFFFFFFFu, 2, CORDATA_FORMAT_MONO16}),
                         [](const auto &info) { return std::to_string(info.index); });

class ModeTable : public PipelineTest, public ::testing::WithParamInterface<int> {};

// A mode outside 0 to 3 is no error: SetupMode still returns 1 and makes the full call sequence,
// merely without a preset. The values -1 and 4 check both edges of the range.
TEST_P(ModeTable, OnlyModesZeroToThreeRunThePreset)
{
    int mode = GetParam();
    std::string out;
    ASSERT_EQ(Setup(mode, &out), 1);
    // The set-up goes on with the acquisition's present settings either way.
    EXPECT_EQ(LibraryNames(), kSetupCalls);
    if (mode >= 0 && mode <= 3) {
        EXPECT_EQ(fake_camera::presetModes, std::vector<int>{mode});
    } else {
        EXPECT_TRUE(fake_camera::presetModes.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ModeTable, ::testing::Values(-1, 0, 1, 2, 3, 4, 7));

TEST_F(PipelineTest, LaterPassWaitsForItsOwnWorker)
{
    // The previous pass's worker left the flag set.
    workerReady = true;
    // Keeps the new worker from setting its flag. SetupMode then blocks, so it has to run on a
    // thread of its own while this one watches.
    fake_worker_thread::Hold();
    // Atomic because the set-up thread writes them while this thread reads. The result is stored
    // before returned is set.
    std::atomic<bool> returned{false};
    std::atomic<int> result{-1};
    std::thread setup([&] {
        result = SetupMode(1);
        returned = true;
    });
    ASSERT_TRUE(fake_worker_thread::WaitUntilHeld());
    // While the new worker has not set its flag, SetupMode must not return.
    // (Bounded look: a SetupMode that does not wait returns within it.)
    for (int i = 0; i < 100 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The loop looks for about 200 ms (100 times 2 ms) or until SetupMode returns. A SetupMode
    // that waits stays blocked until ReleaseHold, so a slow machine cannot make this check fail.
    EXPECT_FALSE(returned);
    fake_worker_thread::ReleaseHold();
    // Joining first guarantees that the result is final before it is read.
    setup.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(workerReady);
    // The flag was true when the test began, so finding it false at the worker's start shows that
    // SetupMode clears it before starting the worker. Clearing it afterwards could wipe out the
    // new worker's own signal.
    EXPECT_FALSE(fake_worker_thread::Workers()[0].readyAtStart);
}

// --- StartAcquisition and StopAcquisition --------------------------------

TEST_F(PipelineTest, StartRunsTheTransferContinuously)
{
    // Starting needs nothing but the transfer handle, so a made-up value replaces a whole set-up
    // and keeps the call log down to one entry.
    hXferAcqToHost = 0x321;
    lastStatus = 8;
    std::string out = Captured([] { EXPECT_EQ(StartAcquisition(), 1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(lastStatus, 0u);
    EXPECT_EQ(LibraryNames(), Names{"CorXferStart"});
    EXPECT_EQ(Args("CorXferStart"), (std::vector<uint64_t>{0x321, CORXFER_CONTINUOUS}));
}

// A failed start returns 0 and leaves the library's status in lastStatus, unlike the release
// functions, which print a failure but keep lastStatus as it was.
TEST_F(PipelineTest, FailedStartIsReported)
{
    hXferAcqToHost = 0x321;
    fake_corapi::Fail("CorXferStart", kFailure);
    std::string out = Captured([] { EXPECT_EQ(StartAcquisition(), 0); });
    EXPECT_EQ(out, "CorXferStart(hXferAcqToHost, CORXFER_CONTINUOUS)\n" + kDecoded);
    EXPECT_EQ(lastStatus, kFailure);
}

struct StopCase {
    const char *name;
    // Names of the calls to fail. It may hold two, because the abort is reached only when the wait
    // has failed as well.
    Names failing;
    int result;
    Names calls;
    std::string output;
    // Value expected after the call. Since the test starts from 8, the 0 in the Stops row shows
    // that success is stored too.
    CORSTATUS lastStatus;
};

void PrintTo(const StopCase &row, std::ostream *os)
{
    *os << row.name;
}

class StopTable : public PipelineTest, public ::testing::WithParamInterface<StopCase> {};

// Only a failed CorXferStop makes the result 0. A failed wait is printed and answered with an
// abort, and StopAcquisition still returns 1, so callers cannot read a timely stop from the result
// alone.
TEST_P(StopTable, StopWaitsAndAbortsWhenTheWaitFails)
{
    const StopCase &c = GetParam();
    hXferAcqToHost = 0x321;
    for (const std::string &op : c.failing)
        fake_corapi::Fail(op, kFailure);
    lastStatus = 8;
    int result = -1;
    std::string out = Captured([&] { result = StopAcquisition(); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(LibraryNames(), c.calls);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(lastStatus, c.lastStatus);
    EXPECT_EQ(Args("CorXferStop"), std::vector<uint64_t>{0x321});
    // In the StopFails row neither the wait nor the abort is made, so their arguments can be
    // checked only when the log holds such a call.
    if (fake_corapi::Count("CorXferWait") > 0) {
        EXPECT_EQ(Args("CorXferWait"), (std::vector<uint64_t>{0x321, 2000}));
    }
    if (fake_corapi::Count("CorXferAbort") > 0) {
        EXPECT_EQ(Args("CorXferAbort"), std::vector<uint64_t>{0x321});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopTable,
    ::testing::Values(StopCase{"Stops", {}, 1, {"CorXferStop", "CorXferWait"}, "", 0},
                      StopCase{"StopFails",
                               {"CorXferStop"},
                               0,
                               {"CorXferStop"},
                               "CorXferStop(hXferAcqToHost)\n" + kDecoded,
                               kFailure},
                      StopCase{"WaitFails",
                               {"CorXferWait"},
                               1,
                               {"CorXferStop", "CorXferWait", "CorXferAbort"},
                               "CorXferWait: Acq To Host\n" + kDecoded,
                               kFailure},
                      // The abort's result is not examined.
                      StopCase{"WaitAndAbortFail",
                               {"CorXferWait", "CorXferAbort"},
                               1,
                               {"CorXferStop", "CorXferWait", "CorXferAbort"},
                               "CorXferWait: Acq To Host\n" + kDecoded,
                               kFailure}),
    [](const auto &info) { return std::string(info.param.name); });

// --- TeardownMode -----------------------------------------------------------

TEST_F(PipelineTest, TeardownEndsTheWorkerAndReleasesEverythingInOrder)
{
    std::string out;
    ASSERT_EQ(Setup(0, &out), 1);
    // Marks where the set-up ends in the log, so that the teardown's calls can be cut out further
    // down.
    size_t setupCalls = LibraryCallCount();
    // The handles are copied now because TeardownMode zeroes the globals, and the arguments of the
    // release calls are compared with these copies.
    FrameSemaphoreHandle semaphore = frameSemaphore;
    CORXFER xfer = hXferAcqToHost;
    CORBUFFER buffers[3] = {hHostBufferMono[0], hHostBufferMono[1], hHostBufferMono[2]};
    CORACQ acq = hAcq;
    CORCAM cam = hCam;
    CORVIC vic = hVic;
    // Neither 0 nor a scripted status, so finding it unchanged shows that the teardown does not
    // write lastStatus even when all releases succeed.
    lastStatus = 66;

    CORSTATUS result = 1;
    out = Captured([&] { result = TeardownMode(); });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(out, "");
    EXPECT_EQ(lastStatus, 66u);

    // The port closes first, while the worker still runs.
    EXPECT_EQ(fake_camera::closeAt, std::vector<size_t>{setupCalls});
    EXPECT_TRUE(fake_camera::workerRunningAtClose);

    // The worker was told to stop, woken by one release, awaited while the
    // semaphore was still open, and only then closed.
    auto workers = fake_worker_thread::Workers();
    ASSERT_EQ(workers.size(), 1u);
    // These flags were recorded by the fake when the teardown began to await the worker. The stop
    // flag must be set and the semaphore open by then, or the worker would be waiting on something
    // already closed.
    EXPECT_TRUE(workers[0].stopSetAtAwait);
    EXPECT_TRUE(workers[0].semaphoreOpenAtAwait);
    EXPECT_TRUE(workers[0].endedOnStop);
    EXPECT_FALSE(workers[0].awaitTimedOut);
    EXPECT_TRUE(workers[0].closed);
    EXPECT_FALSE(workers[0].closedBeforeAwait);
    EXPECT_EQ(fake_worker_thread::Running(), 0);
    EXPECT_EQ(workerThread, nullptr);
    // Exactly one release, since there is one worker to wake and no frame was fired in this test.
    EXPECT_EQ(fake_frame_semaphore::Releases(), 1);
    EXPECT_FALSE(fake_frame_semaphore::IsOpen(semaphore));
    EXPECT_EQ(frameSemaphore.load(), nullptr);

    Names names = LibraryNames();
    EXPECT_EQ(Names(names.begin() + static_cast<std::ptrdiff_t>(setupCalls), names.end()),
              kTeardownCalls);
    EXPECT_EQ(Args("CorXferDisconnect"), std::vector<uint64_t>{xfer});
    // A single call naming the callback function, with no record pointer, stands against three
    // registrations.
    EXPECT_EQ(Args("CorXferUnregisterCallback"),
              (std::vector<uint64_t>{xfer, Ptr(reinterpret_cast<const void *>(&XferCallback))}));
    EXPECT_EQ(Args("CorXferFree"), std::vector<uint64_t>{xfer});
    // The buffers are freed in index order, so the occurrence of CorBufferFree is the buffer index
    // plus one.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Args("CorBufferFree", i + 1), std::vector<uint64_t>{buffers[i]});
    EXPECT_EQ(Args("CorAcqRelease"), std::vector<uint64_t>{acq});
    EXPECT_EQ(Args("CorCamFree"), std::vector<uint64_t>{cam});
    EXPECT_EQ(Args("CorVicFree"), std::vector<uint64_t>{vic});

    EXPECT_EQ(hXferAcqToHost, 0u);
    for (CORBUFFER b : hHostBufferMono)
        EXPECT_EQ(b, 0u);
    EXPECT_EQ(hAcq, 0u);
    EXPECT_EQ(hCam, 0u);
    EXPECT_EQ(hVic, 0u);
    // The fake's own count, which would also reveal a handle that was zeroed in its global without
    // being released.
    EXPECT_EQ(fake_corapi::LiveHandles(), 0);
}

// The worker's only wake-up is the release: at that moment the stop flag
// must already be set, or the woken worker goes back to its wait and the
// teardown waits for it for ever. Seen by the semaphore itself, not by
// whether a worker thread happened to look late enough.
TEST_F(PipelineTest, TeardownSetsTheStopFlagBeforeItReleasesTheWorker)
{
    std::string out;
    ASSERT_EQ(Setup(0, &out), 1);
    std::vector<bool> stopAtRelease;
    // The hook runs inside the release itself and notes the flag at that instant. It holds a
    // reference to a local vector, so it has to be removed before the test ends.
    fake_frame_semaphore::OnRelease(
        [&stopAtRelease](FrameSemaphoreHandle) { stopAtRelease.push_back(stopWorker.load()); });
    EXPECT_EQ(TeardownMode(), 0u);
    // Must come before stopAtRelease goes out of scope, because the fixture's clean-up still runs
    // afterwards and a release there would write to a dead vector.
    fake_frame_semaphore::OnRelease(nullptr);
    // Comparing with a one-element vector demands both that the flag was set and that there was a
    // single release.
    EXPECT_EQ(stopAtRelease, std::vector<bool>{true});
}

struct TeardownFailure {
    const char *name;
    // The occurrence matters for CorBufferFree, which is called three times; the other releases
    // come once.
    std::vector<std::pair<const char *, int>> failing; // operation, occurrence
    std::string output;
    // Decides the expected return value, because TeardownMode returns the status of CorVicFree and
    // none of the earlier failures.
    bool lastFails; // whether CorVicFree, the last release, fails
    // Which handles stay set: xfer, buffer 0..2, acq, cam, vic.
    std::vector<bool> staySet;
};

void PrintTo(const TeardownFailure &row, std::ostream *os)
{
    *os << row.name;
}

class TeardownFailureTable : public PipelineTest,
                             public ::testing::WithParamInterface<TeardownFailure> {};

TEST_P(TeardownFailureTable, FailedReleaseKeepsItsHandleAndTheRestStillRun)
{
    std::string out;
    ASSERT_EQ(Setup(0, &out), 1);
    const TeardownFailure &c = GetParam();
    // Differs from kFailure so that the result can be traced to CorVicFree. In the CamAndVicFree
    // row both frees fail, and returning the camera's status would be caught.
    const CORSTATUS vicStatus = MakeStatus(7, 1, 1);
    for (auto [op, occurrence] : c.failing)
        fake_corapi::Fail(op, std::string(op) == "CorVicFree" ? vicStatus : kFailure, occurrence);
    // The order has to match staySet, as the two are compared by index below.
    std::vector<CORHANDLE> before{hXferAcqToHost,
                                  hHostBufferMono[0],
                                  hHostBufferMono[1],
                                  hHostBufferMono[2],
                                  hAcq,
                                  hCam,
                                  hVic};
    lastStatus = 66;

    CORSTATUS result = 1;
    out = Captured([&] { result = TeardownMode(); });

    EXPECT_EQ(result, c.lastFails ? vicStatus : 0u);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(lastStatus, 66u);
    // One call each, whatever failed: a failed release is neither repeated nor allowed to stop the
    // ones after it.
    for (const char *op : {"CorXferDisconnect", "CorXferUnregisterCallback", "CorXferFree",
                           "CorAcqRelease", "CorCamFree", "CorVicFree"})
        EXPECT_EQ(fake_corapi::Count(op), 1) << op;
    EXPECT_EQ(fake_corapi::Count("CorBufferFree"), 3);

    std::vector<CORHANDLE> after{hXferAcqToHost,
                                 hHostBufferMono[0],
                                 hHostBufferMono[1],
                                 hHostBufferMono[2],
                                 hAcq,
                                 hCam,
                                 hVic};
    // A kept handle must hold its old value, not just any non-zero one. In the SecondBuffer row
    // index 2 is true, so hHostBufferMono[1] stays and the other six become 0.
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i], c.staySet[i] ? before[i] : 0u) << "handle " << i;
    EXPECT_EQ(workerThread, nullptr);
    EXPECT_EQ(frameSemaphore.load(), nullptr);
}

// The decoded form of MakeStatus(7, 1, 1), the status the test gives to CorVicFree. The two have
// to be changed together.
const std::string kVicDecoded =
    "   Error in module 0x7 (status = 0x1, info = 0x1)\n   <scripted failure>\n";

// Disconnect and Unregister keep no handle: after either fails, CorXferFree still succeeds and
// clears the transfer handle. From XferFree on, each failing call owns a handle, and that one
// stays set.
INSTANTIATE_TEST_SUITE_P(
    Table, TeardownFailureTable,
    ::testing::Values(TeardownFailure{"Disconnect",
                                      {{"CorXferDisconnect", 1}},
                                      "CorXferDisconnect\n" + kDecoded,
                                      false,
                                      {false, false, false, false, false, false, false}},
                      TeardownFailure{"Unregister",
                                      {{"CorXferUnregisterCallback", 1}},
                                      "CorXferUnregisterCallback\n" + kDecoded,
                                      false,
                                      {false, false, false, false, false, false, false}},
                      TeardownFailure{"XferFree",
                                      {{"CorXferFree", 1}},
                                      "CorXferFree\n" + kDecoded,
                                      false,
                                      {true, false, false, false, false, false, false}},
                      TeardownFailure{"SecondBuffer",
                                      {{"CorBufferFree", 2}},
                                      "CorBufferFree: hHostBufferMono\n" + kDecoded,
                                      false,
                                      {false, false, true, false, false, false, false}},
                      TeardownFailure{"AcqRelease",
                                      {{"CorAcqRelease", 1}},
                                      "CorAcqRelease\n" + kDecoded,
                                      false,
                                      {false, false, false, false, true, false, false}},
                      TeardownFailure{"CamFree",
                                      {{"CorCamFree", 1}},
                                      "CorCamFree\n" + kDecoded,
                                      false,
                                      {false, false, false, false, false, true, false}},
                      TeardownFailure{"CamAndVicFree",
                                      {{"CorCamFree", 1}, {"CorVicFree", 1}},
                                      "CorCamFree\n" + kDecoded + "CorVicFree\n" + kVicDecoded,
                                      true,
                                      {false, false, false, false, false, true, true}},
                      TeardownFailure{"VicFree",
                                      {{"CorVicFree", 1}},
                                      "CorVicFree\n" + kVicDecoded,
                                      true,
                                      {false, false, false, false, false, false, true}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PipelineTest, TeardownWithNothingToReleaseOnlyClosesThePort)
{
    lastStatus = 66;
    CORSTATUS result = 1;
    std::string out = Captured([&] { result = TeardownMode(); });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(out, "");
    EXPECT_EQ(fake_camera::closes, 1);
    // Looks at the unfiltered log, so a look-up of a status text would count here as well. Zero
    // handles must be skipped, not passed to the library.
    EXPECT_TRUE(fake_corapi::Calls().empty()); // not even a status text
    EXPECT_EQ(fake_frame_semaphore::Releases(), 0);
    EXPECT_EQ(fake_frame_semaphore::Closes(), 0);
    EXPECT_EQ(lastStatus, 66u);
}

// Shows the agreement between the two functions: SetupMode returns 0 without cleaning up, and
// TeardownMode releases whatever handles are non-zero. Here those include one buffer and the
// transfer, so one CorBufferFree is expected instead of three.
TEST_F(PipelineTest, TeardownAfterAFailedSetupReleasesWhatWasMade)
{
    fake_corapi::Fail("CorBufferNew", kFailure, 2);
    std::string out;
    ASSERT_EQ(Setup(0, &out), 0);
    CORBUFFER first = hHostBufferMono[0];
    out = Captured([] { EXPECT_EQ(TeardownMode(), 0u); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(fake_corapi::Count("CorBufferFree"), 1);
    EXPECT_EQ(Args("CorBufferFree"), std::vector<uint64_t>{first});
    EXPECT_EQ(fake_corapi::Count("CorXferFree"), 1);
    EXPECT_EQ(fake_corapi::LiveHandles(), 0);
    EXPECT_EQ(fake_worker_thread::Starts(), 0);
}

TEST_F(PipelineTest, TeardownAfterAWorkerThatCouldNotStartClosesTheSemaphore)
{
    fake_worker_thread::FailStart();
    std::string out;
    ASSERT_EQ(Setup(0, &out), 0);
    // Copied first because the global is null after the teardown, and the copy is needed to ask
    // the fake whether that semaphore was closed.
    FrameSemaphoreHandle semaphore = frameSemaphore;
    EXPECT_EQ(TeardownMode(), 0u);
    EXPECT_FALSE(fake_frame_semaphore::IsOpen(semaphore));
    EXPECT_EQ(frameSemaphore.load(), nullptr);
    EXPECT_EQ(fake_frame_semaphore::Releases(), 0); // no worker to wake
    EXPECT_EQ(fake_corapi::LiveHandles(), 0);
}

// --- Whole passes ---------------------------------------------------------

TEST_F(PipelineTest, PassesInARowReceiveFramesAndLeaveNothingBehind)
{
    // A depth of 10 gives two-byte samples, so these passes run with MONO16, which the in-order
    // set-up test does not cover.
    fake_corapi::SetAcqPrm(CORACQ_PRM_PIXEL_DEPTH, 10);
    // SetupMode carries frameCount over from pass to pass, so the counts are zeroed once here and
    // the total at the end covers the four passes alone.
    for (auto &s : bufferStatus)
        s.frameCount = 0;
    ringWriteIndex = 0;
    uint32_t frames = 0;
    for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE(pass);
        std::string out;
        ASSERT_EQ(Setup(pass, &out), 1);
        ASSERT_EQ(StartAcquisition(), 1);
        // Seven frames, buffers in turn; the ring goes on where the last
        // pass left it.
        for (int f = 0; f < 7; ++f)
            ASSERT_TRUE(fake_corapi::FireEndOfFrame(f % 3, f));
        // The running total is 7, 14, 21 and 28, so the write index over three slots must be 1, 2,
        // 0 and 1. An index restarted in each pass would give 1 every time and fail in the second
        // pass.
        frames += 7;
        EXPECT_EQ(ringWriteIndex, frames % 3);
        ASSERT_EQ(StopAcquisition(), 1);
        ASSERT_EQ(TeardownMode(), 0u);

        auto workers = fake_worker_thread::Workers();
        // The fake keeps the workers that have ended, so the list grows by one per pass and back()
        // is the worker of this pass.
        ASSERT_EQ(workers.size(), static_cast<size_t>(pass + 1));
        EXPECT_TRUE(workers.back().endedOnStop);
        // Just a lower bound, since how many separate wake-ups seven frames cause depends on how
        // the worker thread is scheduled.
        EXPECT_GE(workers.back().wakeups, 1);
        EXPECT_EQ(fake_worker_thread::Running(), 0);
        EXPECT_EQ(fake_corapi::LiveHandles(), 0);
        EXPECT_EQ(frameSemaphore.load(), nullptr);
        EXPECT_EQ(workerThread, nullptr);
        // After the teardown no callback reaches the closed semaphore.
        EXPECT_FALSE(fake_corapi::FireEndOfFrame(0));
        EXPECT_EQ(fake_frame_semaphore::ReleasesOnClosed(), 0);
    }
    // In each pass buffer 0 completes three times (frames 0, 3 and 6) and the other two twice.
    // After four passes that makes 12 + 8 + 8 = 28, equal to frames.
    EXPECT_EQ(bufferStatus[0].frameCount + bufferStatus[1].frameCount + bufferStatus[2].frameCount,
              frames);
    // One close per pass, so no semaphore was left open or closed twice.
    EXPECT_EQ(fake_frame_semaphore::Closes(), 4);
}

} // namespace
