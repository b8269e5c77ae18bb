// A reader of the frame ring racing the frame-grabber library at its full
// frame rate (tests/integration/with-frame-server): the ring is fed by the
// program's own XferCallback, and the reader reads whole frames, as fast as
// it can, from the buffer that ReaderBufferNumber names. Every frame of the
// test pattern carries its frame number in every sample (sample (x, y) of
// frame n is x + 2y + 7n), so a buffer read while the library fills it shows
// rows of two frames, which the library's row-at-a-time writes do not hide.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <windows.h>

#include "acquisition/frame_ring.h"
#include "platform/corapi/corapi.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string Link(const char *name)
{
    const char *v = std::getenv((std::string("TAPCAL_TEST_LINK_") + name).c_str());
    EXPECT_NE(v, nullptr) << "run under tests/integration/with-frame-server";
    return v ? v : "";
}

std::string CameraFile(const std::string &name)
{
    return std::string(TAPCAL_CAMERA_FILES_DIR) + "/" + name;
}

uint32_t FramesCompleted()
{
    return bufferStatus[0].frameCount + bufferStatus[1].frameCount + bufferStatus[2].frameCount;
}

// The pass's objects, made in the order the program makes them.
struct Pass {
    CORSERVER host = 0, board = 0;
    CORCAM cam = 0;
    CORVIC vic = 0;
    CORACQ acq = 0;
    CORBUFFER buffer[3] = {};
    CORXFER xfer = 0;
    uint32_t width = 0, height = 0, depth = 0, format = 0;

    bool Setup(const std::string &mode)
    {
        CorManOpen();
        host = CorManGetLocalServer();
        if (host == 0 || CorManGetServerByName("X64-CL_Express_1", &board) ||
            CorCamNew(host, &cam) || CorVicNew(host, &vic) || CorAcqGetHandle(board, 0, &acq) ||
            CorAcqGetPrms(acq, vic, cam, 1) ||
            CorCamLoad(cam, CameraFile("x64tm6740" + mode + "_x.CCA").c_str()) ||
            CorVicLoad(vic, CameraFile("x64tm6740" + mode + "_x.CVI").c_str()) ||
            CorAcqSetPrms(acq, vic, cam, 1) || CorAcqGetPrm(acq, CORACQ_PRM_SCALE_HORZ, &width) ||
            CorAcqGetPrm(acq, CORACQ_PRM_SCALE_VERT, &height) ||
            CorAcqGetPrm(acq, CORACQ_PRM_PIXEL_DEPTH, &depth))
            return false;
        format = depth <= 8 ? CORDATA_FORMAT_MONO8 : CORDATA_FORMAT_MONO16;
        if (CorVicSetPrm(vic, CORVIC_PRM_OUTPUT_FORMAT, format) || CorAcqSetPrms(acq, vic, cam, 1))
            return false;
        for (uint32_t i = 0; i < 3; ++i) {
            if (CorBufferNew(host, width, height, format, CORBUFFER_VAL_TYPE_CONTIGUOUS,
                             &buffer[i]))
                return false;
            hHostBufferMono[i] = buffer[i];
            bufferStatus[i].index = i;
            CORSTATUS s = i == 0 ? CorXferNew(board, acq, buffer[0], nullptr, &xfer)
                                 : CorXferAppend(xfer, acq, buffer[i], nullptr);
            if (s || CorXferRegisterCallback(xfer, CORXFER_VAL_EVENT_TYPE_END_OF_FRAME,
                                             XferCallback, &bufferStatus[i]))
                return false;
        }
        return CorXferConnect(xfer) == 0;
    }

    ~Pass()
    {
        if (xfer) {
            CorXferStop(xfer);
            CorXferWait(xfer, 2000);
            CorXferDisconnect(xfer);
            CorXferUnregisterCallback(xfer, XferCallback);
            CorXferFree(xfer);
        }
        for (CORBUFFER b : buffer)
            if (b)
                CorBufferFree(b);
        if (acq)
            CorAcqRelease(acq);
        if (cam)
            CorCamFree(cam);
        if (vic)
            CorVicFree(vic);
        if (board)
            CorManReleaseServer(board);
        if (host)
            CorManReleaseServer(host);
        for (CORBUFFER &b : hHostBufferMono)
            b = 0;
    }
};

// Whether every sample of the buffer comes from one frame of the pattern;
// *frame gets that frame's 7n.
template <typename Sample>
bool OneFrame(const Sample *pixels, uint32_t width, uint32_t height, uint32_t mask, uint32_t *frame)
{
    const uint32_t first = pixels[0] & mask;
    for (uint32_t y = 0; y < height; ++y) {
        const Sample *row = pixels + static_cast<size_t>(y) * width;
        const uint32_t start = row[0] & mask;
        if (((start - 2 * y) & mask) != first)
            return false;
        for (uint32_t x = 1; x < width; ++x)
            if ((row[x] & mask) != ((start + x) & mask))
                return false;
    }
    *frame = first;
    return true;
}

struct RaceCase {
    const char *name;
    const char *link; // a link of the pattern server
    const char *mode; // camera files whose geometry matches the link
    uint32_t frames;  // how many of the link's frames the reader races
};

class FrameRingRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(FrameRingRace, ReaderNeverSeesTheBufferBeingFilled)
{
    const RaceCase &c = GetParam();
    SetEnvironmentVariableA("TAPCAL_FRAME_LINK", Link(c.link).c_str());
    for (auto &slot : frameRing)
        slot = 0;
    ringWriteIndex = 0;
    frameSemaphore = nullptr; // no worker in this test

    Pass pass;
    ASSERT_TRUE(pass.Setup(c.mode));
    const uint32_t mask = pass.depth <= 8 ? 0xFFu : (1u << pass.depth) - 1;
    ASSERT_EQ(CorXferStart(pass.xfer, CORXFER_CONTINUOUS), 0u);

    // Let the transfer get going, bounded so that a dead link cannot hang us.
    // The frame counts go on over the whole run, as the program's do.
    const uint32_t atStart = FramesCompleted();
    const auto started = Clock::now();
    while (FramesCompleted() - atStart < 3 && Clock::now() - started < std::chrono::seconds(10))
        Sleep(1);
    ASSERT_GE(FramesCompleted() - atStart, 3u) << "no frames from the link";

    // Over the link's next frames (three seconds' worth), and until many
    // reads over many frames have been made, however slowly the machine lets
    // the reader keep pace; bounded so that it cannot hang.
    int reads = 0, torn = 0, overrun = 0;
    std::set<uint32_t> frames;
    const uint32_t watchFrom = FramesCompleted();
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while ((FramesCompleted() - watchFrom < c.frames || reads < 100 || frames.size() < 50) &&
           Clock::now() < limit) {
        const uint32_t before = FramesCompleted();
        void *address = nullptr;
        ASSERT_EQ(
            CorBufferGetPrm(hHostBufferMono[ReaderBufferNumber()], CORBUFFER_PRM_ADDRESS, &address),
            0u);
        ASSERT_NE(address, nullptr);
        uint32_t frame = 0;
        const bool whole = pass.format == CORDATA_FORMAT_MONO8
                               ? OneFrame(static_cast<const uint8_t *>(address), pass.width,
                                          pass.height, mask, &frame)
                               : OneFrame(static_cast<const uint16_t *>(address), pass.width,
                                          pass.height, mask, &frame);
        // The buffer named is not filled again before two more frames have
        // completed; a read that was held up for that long proves nothing
        // either way and is left out.
        if (FramesCompleted() - before >= 2) {
            ++overrun;
            continue;
        }
        ++reads;
        if (whole)
            frames.insert(frame);
        else
            ++torn;
    }
    std::printf("%d reads, %d left out, %zu frames seen, %u completed\n", reads, overrun,
                frames.size(), FramesCompleted());
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_GE(reads, 100) << "the reader never kept pace with the link";
    EXPECT_GE(frames.size(), 50u) << "the reader never kept pace with the link";
}

INSTANTIATE_TEST_SUITE_P(Links, FrameRingRace,
                         ::testing::Values(RaceCase{"EightBitAt100", "MAIN", "Nd_8", 300},
                                           RaceCase{"TenBitAt100", "DEEP", "Nd_10", 300},
                                           RaceCase{"TenBitAt200", "FAST", "Nd_10", 600}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
