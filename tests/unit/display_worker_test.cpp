// The display worker against the scripted frame grabber: a scripted wait
// stands in for the semaphore and a recording painter for the window.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acquisition/frame_ring.h"
#include "acquisition/status_report.h"
#include "display/display_tables.h"
#include "display/display_worker.h"
#include "fakes/fake_corapi.h"

namespace {

struct Paint {
    int wakeUp; // the wake-up that led to it, counted from 1
    int32_t bufferIndex;
    std::vector<uint8_t> image;
    CORSTATUS lastStatus; // as the paint found it
};

// Script of the current test.
std::function<int(int)> onWakeUp; // gets the wake-up number, returns the wait's result
int wakeUps = 0;
bool readyAtFirstWait = false;
std::vector<Paint> paints;

int ScriptedWait()
{
    if (wakeUps == 0)
        readyAtFirstWait = workerReady.load();
    ++wakeUps;
    return onWakeUp(wakeUps);
}

int RecordingPaint()
{
    Paint p{wakeUps, bufferIndex, {}, lastStatus.load()};
    if (displayBuffer != nullptr)
        p.image.assign(displayBuffer, displayBuffer + displayPixelCount);
    paints.push_back(std::move(p));
    return 1;
}

class DisplayWorker : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_corapi::Reset();
        InitDisplayTables();
        wakeUps = 0;
        readyAtFirstWait = false;
        paints.clear();
        onWakeUp = nullptr;
        stopWorker = false;
        workerReady = false;
        lastStatus = 0;
        frameSemaphore = nullptr; // the callback then releases nothing
        for (auto &slot : frameRing)
            slot = 0;
        ringWriteIndex = 0;
        SetGeometry(6, 2, 1);
    }

    void TearDown() override
    {
        for (auto &h : hHostBufferMono)
            h = 0;
    }

    // Three host buffers of this geometry; buffer b holds the value 10 * (b + 1)
    // + pixel index in each sample.
    void SetGeometry(int32_t width, int32_t height, int32_t bytes)
    {
        imageWidth = width;
        imageHeight = height;
        bytesPerPixel = bytes;
        pixelDepth = bytes == 1 ? 8 : 10;
        uint32_t format = bytes == 1 ? CORDATA_FORMAT_MONO8 : CORDATA_FORMAT_MONO16;
        for (uint32_t i = 0; i < 3; ++i) {
            bufferStatus[i].index = i;
            if (width > 0 && height > 0 && int64_t{width} * height < 1000000) {
                ASSERT_EQ(CorBufferNew(1, width, height, format, CORBUFFER_VAL_TYPE_CONTIGUOUS,
                                       &hHostBufferMono[i]),
                          0u);
                FillBuffer(static_cast<int>(i), 10 * (static_cast<int>(i) + 1));
            } else {
                hHostBufferMono[i] = 0x900 + i;
            }
        }
    }

    static void FillBuffer(int buffer, int base)
    {
        int32_t n = imageWidth * imageHeight;
        void *pixels = fake_corapi::Pixels(hHostBufferMono[buffer]);
        for (int32_t i = 0; i < n; ++i) {
            if (bytesPerPixel == 1) {
                static_cast<uint8_t *>(pixels)[i] = static_cast<uint8_t>(base + i);
            } else {
                // 4 times the 8-bit value plus 3: the reduction must drop the 3.
                uint16_t s = static_cast<uint16_t>(4 * (base + i) + 3);
                std::memcpy(static_cast<uint8_t *>(pixels) + 2 * i, &s, 2);
            }
        }
    }

    static std::vector<uint8_t> ImageOf(int buffer)
    {
        std::vector<uint8_t> v;
        for (int32_t i = 0; i < imageWidth * imageHeight; ++i)
            v.push_back(static_cast<uint8_t>(10 * (buffer + 1) + i));
        return v;
    }

    // Completion of a frame in this buffer, as the frame grabber reports it.
    static void Complete(int buffer)
    {
        XferCallback(&bufferStatus[buffer], CORXFER_VAL_EVENT_TYPE_END_OF_FRAME, 0);
    }

    static std::vector<int> PaintedWakeUps()
    {
        std::vector<int> v;
        for (const Paint &p : paints)
            v.push_back(p.wakeUp);
        return v;
    }
};

TEST_F(DisplayWorker, FirstPaintFollowsThe21stWakeUpAndOneIn21After)
{
    onWakeUp = [](int n) {
        // Another call failed since the last paint: each successful address
        // query must store its own status over it.
        lastStatus = 0x00C01002u;
        if (n == 100)
            stopWorker = true;
        else
            Complete(n % 3);
        return 1;
    };
    RunDisplayWorker(ScriptedWait, RecordingPaint);
    EXPECT_TRUE(readyAtFirstWait);
    EXPECT_EQ(PaintedWakeUps(), (std::vector<int>{21, 42, 63, 84}));
    for (const Paint &p : paints)
        EXPECT_EQ(p.lastStatus, 0u) << "paint after wake-up " << p.wakeUp;
    EXPECT_EQ(fake_corapi::Count("CorBufferGetPrm"), 4);
    EXPECT_EQ(wakeUps, 100);
    EXPECT_EQ(displayBuffer, nullptr);
}

// The wake-up at which the stop flag is found set.
class DisplayWorkerStop : public DisplayWorker, public ::testing::WithParamInterface<int> {};

TEST_P(DisplayWorkerStop, EndsAtOnceWhateverItsCount)
{
    const int stopAt = GetParam();
    onWakeUp = [stopAt](int n) {
        if (n == stopAt)
            stopWorker = true;
        else
            Complete(n % 3);
        return 1;
    };
    RunDisplayWorker(ScriptedWait, RecordingPaint);
    EXPECT_EQ(wakeUps, stopAt) << "waited again after the stop";
    std::vector<int> expected;
    for (int w = 21; w < stopAt; w += 21)
        expected.push_back(w);
    EXPECT_EQ(PaintedWakeUps(), expected);
    EXPECT_EQ(fake_corapi::Count("CorBufferGetPrm"), static_cast<int>(expected.size()));
    EXPECT_EQ(displayBuffer, nullptr);
}

// 21 and 42 would paint were the flag not set; 22 is the wake-up after a paint.
INSTANTIATE_TEST_SUITE_P(StopAt, DisplayWorkerStop, ::testing::Values(1, 2, 20, 21, 22, 35, 42));

TEST_F(DisplayWorker, ReadsTheNewestRecordedCompletion)
{
    // The last three completions before the 21st wake-up are in buffers
    // 2, 0 and 1: the slot before ringWriteIndex names buffer 1.
    onWakeUp = [](int n) {
        if (n == 22) {
            stopWorker = true;
            return 1;
        }
        static const int lastThree[3] = {2, 0, 1};
        Complete(n >= 19 && n <= 21 ? lastThree[n - 19] : 0);
        return 1;
    };
    RunDisplayWorker(ScriptedWait, RecordingPaint);
    ASSERT_EQ(paints.size(), 1u);
    EXPECT_EQ(paints[0].bufferIndex, 1);
    EXPECT_EQ(paints[0].image, ImageOf(1));
    fake_corapi::Call query = fake_corapi::Nth("CorBufferGetPrm");
    ASSERT_EQ(query.args.size(), 2u);
    EXPECT_EQ(query.args[0], hHostBufferMono[1]);
    EXPECT_EQ(query.args[1], CORBUFFER_PRM_ADDRESS);
}

TEST_F(DisplayWorker, SixteenBitFramesAreReducedByTheShift)
{
    SetGeometry(5, 3, 2); // also a width that is not a multiple of 4
    onWakeUp = [](int n) {
        if (n == 22)
            stopWorker = true;
        return 1;
    };
    RunDisplayWorker(ScriptedWait, RecordingPaint);
    ASSERT_EQ(paints.size(), 1u);
    EXPECT_EQ(displayPixelCount, 15);
    EXPECT_EQ(paints[0].bufferIndex, 0); // no completion yet: buffer 0
    EXPECT_EQ(paints[0].image, ImageOf(0));
}

TEST_F(DisplayWorker, FailedAddressQueryIsReportedAndEndsTheWorker)
{
    fake_corapi::Fail("CorBufferGetPrm", 0x00C01002u, 2);
    fake_corapi::SetStatusText("buffer gone");
    onWakeUp = [](int n) {
        if (n > 60) {
            stopWorker = true; // only reached if the worker failed to end
            ADD_FAILURE() << "worker still waiting after the failed query";
        }
        Complete(n % 3);
        return 1;
    };
    ::testing::internal::CaptureStdout();
    RunDisplayWorker(ScriptedWait, RecordingPaint);
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(wakeUps, 42);
    EXPECT_EQ(PaintedWakeUps(), (std::vector<int>{21}));
    EXPECT_EQ(lastStatus.load(), 0x00C01002u);
    EXPECT_EQ(out, "CorBufferGetPrm(hHostBufferMono[bufferIndex], CORBUFFER_PRM_ADDRESS, "
                   "&pbuf_addr)\n"
                   "   Error in module 0x3 (status = 0x2, info = 0x10)\n"
                   "   <buffer gone>\n");
    EXPECT_EQ(displayBuffer, nullptr);
}

TEST_F(DisplayWorker, NullAddressPrintsItsLineAndPaintsTheOldImage)
{
    // No completion: every paint reads buffer 0, whose address is null for
    // the second paint only; the third shows a changed frame.
    onWakeUp = [](int n) {
        if (n == 22)
            fake_corapi::SetNullAddress(hHostBufferMono[0], true);
        if (n == 43) {
            fake_corapi::SetNullAddress(hHostBufferMono[0], false);
            FillBuffer(0, 100);
        }
        if (n == 64)
            stopWorker = true;
        return 1;
    };
    ::testing::internal::CaptureStdout();
    RunDisplayWorker(ScriptedWait, RecordingPaint);
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "pbuf_addr is NULL!\n");
    ASSERT_EQ(PaintedWakeUps(), (std::vector<int>{21, 42, 63}));
    EXPECT_EQ(paints[0].image, ImageOf(0));
    EXPECT_EQ(paints[1].image, ImageOf(0));
    std::vector<uint8_t> changed;
    for (int i = 0; i < 12; ++i)
        changed.push_back(static_cast<uint8_t>(100 + i));
    EXPECT_EQ(paints[2].image, changed);
    EXPECT_EQ(lastStatus.load(), 0u);
}

TEST_F(DisplayWorker, AFailingWaitEndsTheWorker)
{
    onWakeUp = [](int n) {
        if (n > 5) {
            stopWorker = true;
            ADD_FAILURE() << "worker went on after a failed wait";
        }
        return n == 5 ? 0 : 1;
    };
    RunDisplayWorker(ScriptedWait, RecordingPaint);
    EXPECT_EQ(wakeUps, 5);
    EXPECT_TRUE(paints.empty());
    EXPECT_EQ(displayBuffer, nullptr);
}

struct NoBufferCase {
    const char *name;
    int32_t width, height;
};

class DisplayWorkerNoBuffer : public DisplayWorker,
                              public ::testing::WithParamInterface<NoBufferCase> {};

TEST_P(DisplayWorkerNoBuffer, AnswersWakeUpsAndTheStopFlagButPaintsNothing)
{
    for (auto &h : hHostBufferMono)
        h = 0;
    fake_corapi::Reset();
    SetGeometry(GetParam().width, GetParam().height, 1);
    onWakeUp = [](int n) {
        if (n == 50)
            stopWorker = true;
        return 1;
    };
    RunDisplayWorker(ScriptedWait, RecordingPaint);
    EXPECT_TRUE(readyAtFirstWait);
    EXPECT_EQ(wakeUps, 50);
    EXPECT_TRUE(paints.empty());
    EXPECT_EQ(fake_corapi::Count("CorBufferGetPrm"), 0);
    EXPECT_EQ(displayBuffer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Geometry, DisplayWorkerNoBuffer,
                         ::testing::Values(NoBufferCase{"Empty", 0, 480},
                                           NoBufferCase{"Negative", -640, 480},
                                           NoBufferCase{"Overflowing", 65536, 65536}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
