// The frame-grabber stand-in's portable logic: camera files, failure lists,
// statuses, the frame link's endpoint, wire format and decoder, and the
// fitting of frames into buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/corapi/camera_file.h"
#include "platform/corapi/corapi.h"
#include "platform/corapi/fail_injection.h"
#include "platform/corapi/frame_fit.h"
#include "platform/corapi/frame_wire.h"
#include "platform/corapi/link_decoder.h"
#include "platform/corapi/link_socket.h"
#include "platform/corapi/operations.h"
#include "platform/corapi/status_codes.h"

using namespace corapi;

// ---- camera files -------------------------------------------------------------

TEST(CameraFile, ParsesACameraFileWithCommentsAndCrLf)
{
    // Starts from a header line preceded by a comment and a blank line, with spaces around the
    // equals sign in some lines, none in others, and a comment behind a value. None of this may
    // end up in the values, nor may the carriage returns.
    CameraFile f;
    int line = -1;
    std::string error;
    ASSERT_TRUE(ParseCameraFile("# a comment\r\n\r\ntapcal-camera-file 1\r\nkind = camera # "
                                "trailing\r\nmodel = tm6740\r\nwidth=640\r\n  height = 480\r\n"
                                "depth = 10\r\n",
                                &f, &line, &error))
        << error;
    EXPECT_EQ(f.kind, CameraFileKind::Camera);
    EXPECT_EQ(f.model, "tm6740");
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 480u);
    EXPECT_EQ(f.depth, 10u);
    // 0 means that the file named no output format.
    EXPECT_EQ(f.outputFormat, 0u);
}

// The last line has no line break and must still be read. Null is accepted for the line and error
// results.
TEST(CameraFile, ParsesAVicFileWithOutputFormat)
{
    CameraFile f;
    ASSERT_TRUE(ParseCameraFile("tapcal-camera-file 1\nkind = vic\nwidth = 320\nheight = 240\n"
                                "depth = 8\noutput-format = mono16",
                                &f, nullptr, nullptr));
    EXPECT_EQ(f.kind, CameraFileKind::Vic);
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.outputFormat, CORDATA_FORMAT_MONO16);
}

struct BadFile {
    const char *name;
    std::string text;
    int line; // expected line at fault
};

class CameraFileRejects : public ::testing::TestWithParam<BadFile> {};

TEST_P(CameraFileRejects, WithTheLineAtFault)
{
    CameraFile f;
    // A marker that no row contains. It shows that the parser leaves the caller's struct alone
    // until the whole text has been accepted.
    f.width = 12345;
    int line = -1;
    std::string error;
    EXPECT_FALSE(ParseCameraFile(GetParam().text, &f, &line, &error));
    EXPECT_EQ(line, GetParam().line);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(f.width, 12345u) << "a rejected file leaves the result untouched";
}

const std::string H = "tapcal-camera-file 1\n";
INSTANTIATE_TEST_SUITE_P(
    Table, CameraFileRejects,
    ::testing::Values(
        BadFile{"empty", "", 0}, BadFile{"only_comments", "# nothing\n\n", 0},
        BadFile{"no_header", "kind = camera\nwidth = 1\n", 1},
        BadFile{"wrong_version", "tapcal-camera-file 2\n", 1},
        BadFile{"no_equals", H + "kind camera\n", 2}, BadFile{"empty_value", H + "kind =\n", 2},
        BadFile{"unknown_kind", H + "kind = lens\n", 2},
        BadFile{"unknown_key", H + "kind = camera\nwidht = 640\n", 3},
        BadFile{"duplicate", H + "kind = camera\nwidth = 640\nwidth = 640\n", 4},
        BadFile{"zero_width", H + "kind = camera\nwidth = 0\n", 3},
        BadFile{"huge_height", H + "kind = camera\nwidth = 1\nheight = 16385\n", 4},
        BadFile{"negative", H + "kind = camera\nwidth = -1\n", 3},
        BadFile{"hex", H + "kind = camera\nwidth = 0x280\n", 3},
        BadFile{"depth_17", H + "kind = camera\ndepth = 17\n", 3},
        BadFile{"bad_format", H + "kind = vic\noutput-format = rgb\n", 3},
        BadFile{"missing_depth", H + "kind = camera\nwidth = 640\nheight = 480\n", 0},
        BadFile{"missing_kind", H + "width = 640\nheight = 480\ndepth = 8\n", 0},
        BadFile{"format_in_camera",
                H + "kind = camera\nwidth = 1\nheight = 1\ndepth = 8\noutput-format = mono8\n", 0},
        BadFile{"nul_byte", H + std::string("kind = camera\0", 14), 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A file that does not exist and one that cannot be parsed give different results, so a caller can
// tell them apart. A file that is too large counts as malformed.
TEST(CameraFile, LoadTellsMissingFromMalformedAndRefusesHugeFiles)
{
    CameraFile f;
    int line = 0;
    std::string error;
    EXPECT_EQ(LoadCameraFile("no-such-camera-file.CCA", &f, &line, &error), LoadResult::NotFound);

    const char *path = "corapi_logic_test_malformed.CCA";
    {
        // The inner block closes the stream, which writes the text out before the file is loaded.
        // Binary mode keeps the line breaks as single bytes on Windows.
        std::ofstream out(path, std::ios::binary);
        out << "tapcal-camera-file 1\nkind = camera\nwidth = wide\n";
    }
    EXPECT_EQ(LoadCameraFile(path, &f, &line, &error), LoadResult::Malformed);
    EXPECT_EQ(line, 3);
    {
        std::ofstream out(path, std::ios::binary);
        out << "tapcal-camera-file 1\nkind = camera\nwidth = 1\nheight = 1\ndepth = 8\n";
        // The file is valid up to here, and the padding is one long comment. Only the size, now
        // above the limit by the length of the text before it, can be the reason for the refusal.
        out << std::string(kMaxCameraFileBytes, '#');
    }
    EXPECT_EQ(LoadCameraFile(path, &f, &line, &error), LoadResult::Malformed);
    std::remove(path);
}

// The shipped files: geometry and depth as the camera sends them after each
// mode's preset.
struct ShippedFile {
    const char *name;
    CameraFileKind kind;
    uint32_t width, height, depth;
};

class ShippedCameraFiles : public ::testing::TestWithParam<ShippedFile> {};

TEST_P(ShippedCameraFiles, MatchTheCamerasModes)
{
    CameraFile f;
    int line = 0;
    std::string error;
    // The directory comes from the build as a macro, so the test reads the files as they lie in
    // the source or build tree and not copies of its own.
    ASSERT_EQ(LoadCameraFile(std::string(TAPCAL_CAMERA_FILES_DIR) + "/" + GetParam().name, &f,
                             &line, &error),
              LoadResult::Ok)
        << error << " at line " << line;
    EXPECT_EQ(f.kind, GetParam().kind);
    EXPECT_EQ(f.width, GetParam().width);
    EXPECT_EQ(f.height, GetParam().height);
    EXPECT_EQ(f.depth, GetParam().depth);
}

constexpr auto CAM = CameraFileKind::Camera;
constexpr auto VIC = CameraFileKind::Vic;
// Each mode has a .CCA and a .CVI file, and both must state the same width, height and depth. A
// change to one of a pair needs the same change in the other and in this table.
INSTANTIATE_TEST_SUITE_P(Eight, ShippedCameraFiles,
                         ::testing::Values(ShippedFile{"x64tm6740Nd_8_x.CCA", CAM, 640, 480, 8},
                                           ShippedFile{"x64tm6740Nd_8_x.CVI", VIC, 640, 480, 8},
                                           ShippedFile{"x64tm6740b2d_8_x.CCA", CAM, 320, 240, 8},
                                           ShippedFile{"x64tm6740b2d_8_x.CVI", VIC, 320, 240, 8},
                                           ShippedFile{"x64tm6740Nd_10_x.CCA", CAM, 640, 480, 10},
                                           ShippedFile{"x64tm6740Nd_10_x.CVI", VIC, 640, 480, 10},
                                           ShippedFile{"x64tm6740b2d_10_x.CCA", CAM, 320, 240, 10},
                                           ShippedFile{"x64tm6740b2d_10_x.CVI", VIC, 320, 240,
                                                       10}));

// ---- failure lists ------------------------------------------------------------

struct FailListCase {
    // A list as the user writes it, the rules it must yield in the same order, and the number of
    // entries refused.
    const char *text;
    std::vector<FailRule> rules;
    size_t errors;
};

class FailList : public ::testing::TestWithParam<FailListCase> {};

TEST_P(FailList, Parses)
{
    std::vector<std::string> errors;
    std::vector<FailRule> rules = ParseFailList(GetParam().text, &errors);
    // The sizes must agree before the loop, which indexes both vectors by the same i.
    ASSERT_EQ(rules.size(), GetParam().rules.size()) << GetParam().text;
    for (size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].operation, GetParam().rules[i].operation) << i;
        EXPECT_EQ(rules[i].occurrence, GetParam().rules[i].occurrence) << i;
    }
    EXPECT_EQ(errors.size(), GetParam().errors);
}

// A rule without a number gets occurrence 0, meaning every call, and that is why #0 is refused
// when written out. Spaces around names and numbers are ignored, but case counts. A bad entry
// costs one error and does not stop the parsing: the last row keeps CorXferStop between two
// refused entries.
INSTANTIATE_TEST_SUITE_P(
    Table, FailList,
    ::testing::Values(
        FailListCase{"", {}, 0}, FailListCase{" , ,", {}, 0},
        FailListCase{"CorXferWait", {{kCorXferWait, 0}}, 0},
        FailListCase{"CorXferWait,CorBufferNew#2", {{kCorXferWait, 0}, {kCorBufferNew, 2}}, 0},
        FailListCase{" CorCamLoad # 3 , CorManOpen ", {{kCorCamLoad, 3}, {kCorManOpen, 0}}, 0},
        FailListCase{"corxferwait", {}, 1}, FailListCase{"CorXferWait#0", {}, 1},
        FailListCase{"CorXferWait#", {}, 1}, FailListCase{"CorXferWait#x", {}, 1},
        FailListCase{"CorXferWait#-1", {}, 1},
        FailListCase{"Bogus,CorXferStop,CorXferFree#1x", {{kCorXferStop, 0}}, 2}));

// Occurrences are counted from 1 and per operation. Calls of three operations are interleaved
// here, and CorBufferNew still fails exactly at its own second and fourth call. Several rules may
// name the same operation.
TEST(FailInjectorTest, FailsEveryCallOrOnlyTheNamedOccurrence)
{
    FailInjector injector;
    injector.SetRules({{kCorXferWait, 0}, {kCorBufferNew, 2}, {kCorBufferNew, 4}});
    std::vector<bool> buffer, wait, other;
    for (int i = 0; i < 5; ++i) {
        buffer.push_back(injector.ShouldFail(kCorBufferNew));
        wait.push_back(injector.ShouldFail(kCorXferWait));
        other.push_back(injector.ShouldFail(kCorXferStop));
    }
    EXPECT_EQ(buffer, (std::vector<bool>{false, true, false, true, false}));
    EXPECT_EQ(wait, std::vector<bool>(5, true));
    EXPECT_EQ(other, std::vector<bool>(5, false));

    injector.SetRules({{kCorBufferNew, 1}}); // counts start again
    EXPECT_TRUE(injector.ShouldFail(kCorBufferNew));
    EXPECT_FALSE(injector.ShouldFail(kCorBufferNew));
    // Operation numbers run from 1 to kOperationCount - 1. The two values just outside that range
    // must answer false and not index past the counters.
    EXPECT_FALSE(injector.ShouldFail(0));
    EXPECT_FALSE(injector.ShouldFail(kOperationCount));
}

// Number 0 is no operation: it has no name, and it is what the lookup returns for an unknown one.
// The extra letter in the last check rules out matching by prefix.
TEST(Operations, NamesRoundTrip)
{
    for (int op = 1; op < kOperationCount; ++op) {
        ASSERT_NE(OperationName(op), nullptr) << op;
        EXPECT_EQ(OperationByName(OperationName(op)), op);
    }
    EXPECT_EQ(OperationName(0), nullptr);
    EXPECT_EQ(OperationByName("CorXferWaitX"), 0);
}

// ---- statuses -----------------------------------------------------------------

TEST(Status, FieldsSitInTheirBits)
{
    // A status packs the code into bits 0 to 7, the extra information into bits 8 to 19 and the
    // module into bits 22 to 27.
    CORSTATUS s = MakeStatus(kModuleXfer, kTimeout, 0xABC);
    EXPECT_EQ((s >> 22) & 0x3F, 6u);
    EXPECT_EQ((s >> 8) & 0xFFF, 0xABCu);
    EXPECT_EQ(s & 0xFF, 0x0Bu);
    EXPECT_EQ(s & 0xF0300000u, 0u) << "bits 20, 21 and 28-31 stay clear";
    // The information field holds 12 bits, so 0x1234 is cut to 0x234 and does not spill into the
    // bits above.
    EXPECT_EQ(StatusInfo(MakeStatus(kModuleCamera, kFileMalformed, 0x1234)), 0x234u);
}

// Goes through the modules with each plain code and demands that no two pairs share a status or a
// text. The loop takes the codes as one run from 1 to kTextTooSmall, so a code added behind that
// one needs the bound moved.
TEST(Status, EveryFailureHasItsOwnStatusAndText)
{
    const Module modules[] = {kModuleManager, kModuleCamera, kModuleVic, kModuleAcq,
                              kModuleBuffer,  kModuleXfer,   kModuleLink};
    std::set<CORSTATUS> statuses;
    std::set<std::string> texts;
    int described = 0;
    for (Module m : modules)
        for (uint32_t c = 1; c <= kTextTooSmall; ++c) {
            // The text of an injected failure depends on the operation in the information field,
            // so these are checked in a loop of their own below.
            if (c == kInjected)
                continue;
            CORSTATUS s = MakeStatus(m, static_cast<Code>(c));
            std::string text;
            ASSERT_TRUE(DescribeStatus(s, &text)) << std::hex << s;
            // insert reports false when the value was already there, which is how a duplicate is
            // found.
            EXPECT_TRUE(statuses.insert(s).second);
            EXPECT_TRUE(texts.insert(text).second) << text;
            ++described;
        }
    for (int op = 1; op < kOperationCount; ++op) {
        std::string text;
        CORSTATUS s = MakeStatus(kModuleXfer, kInjected, static_cast<uint32_t>(op));
        ASSERT_TRUE(DescribeStatus(s, &text));
        EXPECT_EQ(text,
                  std::string(OperationName(op)) + ": failure injected by TAPCAL_CORAPI_FAIL");
    }
    std::string text;
    // Zero, an unknown module, an unknown code and an injected failure without an operation have
    // no text. The function has to say so and not make one up.
    EXPECT_FALSE(DescribeStatus(0, &text));
    EXPECT_FALSE(DescribeStatus(MakeStatus(static_cast<Module>(0x3F), kTimeout), &text));
    EXPECT_FALSE(DescribeStatus(MakeStatus(kModuleXfer, static_cast<Code>(0xEE)), &text));
    EXPECT_FALSE(DescribeStatus(MakeStatus(kModuleXfer, kInjected, 0), &text));
    // For a malformed camera file the information field carries the line number, and the text must
    // show it.
    ASSERT_TRUE(DescribeStatus(MakeStatus(kModuleCamera, kFileMalformed, 7), &text));
    EXPECT_NE(text.find("line 7"), std::string::npos) << text;
}

// ---- the frame link's endpoint ----------------------------------------------

struct EndpointCase {
    const char *text;
    bool ok;
    uint32_t address;
    uint16_t port;
};

class Endpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoint, OnlyLoopbackHostPort)
{
    LinkEndpoint e;
    std::string error;
    bool ok = ParseLinkEndpoint(GetParam().text, &e, &error);
    ASSERT_EQ(ok, GetParam().ok) << GetParam().text << ": " << error;
    if (ok) {
        EXPECT_EQ(e.address, GetParam().address);
        EXPECT_EQ(e.port, GetParam().port);
    } else {
        EXPECT_FALSE(error.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Endpoint,
                         ::testing::Values(EndpointCase{"127.0.0.1:11998", true, 0x7F000001, 11998},
                                           EndpointCase{"localhost:1", true, 0x7F000001, 1},
                                           EndpointCase{"127.1.2.3:65535", true, 0x7F010203, 65535},
                                           EndpointCase{"10.0.0.1:11998", false, 0, 0},
                                           EndpointCase{"0.0.0.0:11998", false, 0, 0},
                                           EndpointCase{"example.com:80", false, 0, 0},
                                           EndpointCase{"127.0.0.1", false, 0, 0},
                                           EndpointCase{"127.0.0.1:0", false, 0, 0},
                                           EndpointCase{"127.0.0.1:65536", false, 0, 0},
                                           EndpointCase{"127.0.0.1:12ab", false, 0, 0},
                                           EndpointCase{"127.0.0.256:1", false, 0, 0},
                                           EndpointCase{"127.0.0:1", false, 0, 0},
                                           EndpointCase{"127.0.0.1.5:1", false, 0, 0},
                                           EndpointCase{":11998", false, 0, 0}));

// ---- wire format and decoder ------------------------------------------------

std::vector<uint8_t> Encode(uint32_t w, uint32_t h, uint32_t depth, uint32_t sequence)
{
    FrameHeader header{w, h, depth, sequence, FramePayloadBytes(w, h, depth)};
    std::vector<uint8_t> out(kFrameHeaderBytes + header.payloadBytes);
    EncodeFrameHeader(header, out.data());
    for (size_t i = kFrameHeaderBytes; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 7 + sequence);
    return out;
}

// Checks single bytes as well as the round trip, since an encoder and a decoder that shared the
// same wrong byte order would still agree with each other.
TEST(Wire, HeaderRoundTripsAndIsLittleEndian)
{
    std::vector<uint8_t> bytes = Encode(640, 480, 10, 0x01020304);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TCFL");
    EXPECT_EQ(bytes[8], 0x80); // 640 = 0x280
    EXPECT_EQ(bytes[9], 0x02);
    EXPECT_EQ(bytes[20], 0x04); // sequence, low byte first
    FrameHeader h;
    std::string error;
    ASSERT_TRUE(DecodeFrameHeader(bytes.data(), &h, &error)) << error;
    EXPECT_EQ(h.width, 640u);
    EXPECT_EQ(h.height, 480u);
    EXPECT_EQ(h.depth, 10u);
    EXPECT_EQ(h.sequence, 0x01020304u);
    // A depth of 10 takes two bytes per sample, so the payload is 614400 bytes; at depth 8 it is
    // 307200.
    EXPECT_EQ(h.payloadBytes, 640u * 480u * 2u);
    EXPECT_EQ(FramePayloadBytes(640, 480, 8), 640u * 480u);
    EXPECT_EQ(FramePayloadBytes(0, 480, 8), 0u);
    // 16384 x 16384 x 2 is 536870912 bytes. A result of 0 stands for a geometry that is not
    // allowed, just as for the zero width above.
    EXPECT_EQ(FramePayloadBytes(16384, 16384, 16), 0u) << "above the payload limit";
}

// One header byte to overwrite: where it lies and what it becomes.
struct HeaderDamage {
    const char *name;
    size_t offset;
    uint8_t value;
};

class WireRejects : public ::testing::TestWithParam<HeaderDamage> {};

TEST_P(WireRejects, DamagedHeader)
{
    // A valid frame of 4 x 2 samples with a payload of 8 bytes, so the one changed byte is the
    // only thing wrong with it.
    std::vector<uint8_t> bytes = Encode(4, 2, 8, 1);
    bytes[GetParam().offset] = GetParam().value;
    FrameHeader h;
    std::string error;
    EXPECT_FALSE(DecodeFrameHeader(bytes.data(), &h, &error));
    EXPECT_FALSE(error.empty());
    // The stream decoder must refuse the same bytes and hand out no frame, although a full payload
    // follows the header.
    FrameDecoder decoder;
    int frames = 0;
    EXPECT_FALSE(decoder.Feed(bytes.data(), bytes.size(),
                              [&](const FrameHeader &, const uint8_t *) { ++frames; }));
    EXPECT_EQ(frames, 0);
}

// The payload length starts at offset 24 with its low byte. Writing 7 there makes it one short of
// the 8 that the geometry calls for, and 0x10 in its top byte makes it 0x10000008, over 268
// million bytes, which must be refused before anything waits for them.
INSTANTIATE_TEST_SUITE_P(
    Table, WireRejects,
    ::testing::Values(HeaderDamage{"magic", 0, 'X'}, HeaderDamage{"version", 4, 2},
                      HeaderDamage{"header_size", 6, 40}, HeaderDamage{"width_zero", 8, 0},
                      HeaderDamage{"depth_zero", 16, 0}, HeaderDamage{"depth_17", 16, 17},
                      HeaderDamage{"payload_short", 24, 7}, HeaderDamage{"payload_huge", 27, 0x10}),
    [](const auto &info) { return std::string(info.param.name); });

class DecoderChunks : public ::testing::TestWithParam<size_t> {};

// Joins three frames into one stream and feeds it in pieces of one size. Where the pieces are cut
// must not change what comes out, even when a cut falls inside a header or a piece holds the end
// of one frame and the start of the next.
TEST_P(DecoderChunks, ReassemblesFramesFromPiecesOfAnySize)
{
    std::vector<uint8_t> stream;
    struct Want {
        uint32_t w, h, depth, seq;
    };
    // The payloads are 6, 8 and 5 bytes long. The sequence jumps from 1 to 7, which the decoder
    // passes on without complaint.
    const Want want[] = {{3, 2, 8, 0}, {2, 2, 10, 1}, {5, 1, 8, 7}};
    std::vector<std::vector<uint8_t>> payloads;
    for (const Want &f : want) {
        std::vector<uint8_t> one = Encode(f.w, f.h, f.depth, f.seq);
        payloads.emplace_back(one.begin() + kFrameHeaderBytes, one.end());
        stream.insert(stream.end(), one.begin(), one.end());
    }
    FrameDecoder decoder;
    std::vector<FrameHeader> got;
    std::vector<std::vector<uint8_t>> gotPixels;
    auto onFrame = [&](const FrameHeader &h, const uint8_t *p) {
        // The decoder has already left the frame when it calls back, so code in the callback can
        // ask for its state.
        EXPECT_FALSE(decoder.InFrame());
        got.push_back(h);
        // The pixels are copied during the callback, so the test does not depend on how long the
        // pointer stays valid.
        gotPixels.emplace_back(p, p + h.payloadBytes);
    };
    size_t chunk = GetParam();
    // The last piece may be shorter, hence the min, which keeps the read inside the stream.
    for (size_t i = 0; i < stream.size(); i += chunk)
        ASSERT_TRUE(decoder.Feed(stream.data() + i, std::min(chunk, stream.size() - i), onFrame));
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].width, want[i].w);
        EXPECT_EQ(got[i].depth, want[i].depth);
        EXPECT_EQ(got[i].sequence, want[i].seq);
        EXPECT_EQ(gotPixels[i], payloads[i]) << i;
    }
    EXPECT_FALSE(decoder.InFrame());
}

INSTANTIATE_TEST_SUITE_P(Sizes, DecoderChunks, ::testing::Values(1, 5, 31, 32, 33, 1000));

// Ten bytes are less than a header and already count as being inside a frame, which is how a
// connection that ends midway can be told from one that ends between frames.
TEST(Decoder, StaysBrokenUntilResetAndTellsAPartialFrame)
{
    FrameDecoder decoder;
    std::vector<uint8_t> good = Encode(2, 2, 8, 3);
    int frames = 0;
    auto count = [&](const FrameHeader &, const uint8_t *) { ++frames; };
    ASSERT_TRUE(decoder.Feed(good.data(), 10, count));
    EXPECT_TRUE(decoder.InFrame());
    std::vector<uint8_t> junk(64, 0xEE);
    // Drops the ten bytes. Without this the junk would be taken as the rest of their header.
    decoder.Reset();
    EXPECT_FALSE(decoder.Feed(junk.data(), junk.size(), count));
    // After bad data the decoder cannot know where the next frame begins, so it refuses even a
    // good one until Reset. The final count of 1 shows that this frame was not delivered.
    EXPECT_FALSE(decoder.Feed(good.data(), good.size(), count)) << "broken until reset";
    decoder.Reset();
    EXPECT_TRUE(decoder.Feed(good.data(), good.size(), count));
    EXPECT_EQ(frames, 1);
}

// ---- fitting frames into buffers ----------------------------------------------

struct FitCase {
    // Source and destination geometry. dstBytes is the space for one sample in the buffer, and
    // dstDepth the number of bits its values use.
    const char *name;
    uint32_t srcW, srcH, srcDepth;
    uint32_t dstW, dstH, dstBytes, dstDepth;
};

// A value that depends on the position, cut to the depth. For x = 7 and y = 3 the sum is 297,
// which stays 297 at depth 10 and becomes 41 at depth 8.
uint32_t SourceValue(uint32_t x, uint32_t y, uint32_t depth)
{
    return (x * 37 + y * 11 + 5) & ((1u << depth) - 1);
}

class Fit : public ::testing::TestWithParam<FitCase> {};

// Works out each expected sample from its position instead of keeping stored images. The image is
// centred: what is too large is cropped, and what is too small gets a border of zeros.
TEST_P(Fit, CentresScalesAndNeverOverruns)
{
    const FitCase &c = GetParam();
    const uint32_t sb = BytesPerSample(c.srcDepth);
    std::vector<uint8_t> src(static_cast<size_t>(c.srcW) * c.srcH * sb);
    for (uint32_t y = 0; y < c.srcH; ++y)
        for (uint32_t x = 0; x < c.srcW; ++x) {
            uint32_t v = SourceValue(x, y, c.srcDepth);
            uint8_t *p = &src[(static_cast<size_t>(y) * c.srcW + x) * sb];
            p[0] = static_cast<uint8_t>(v);
            if (sb == 2)
                p[1] = static_cast<uint8_t>(v >> 8);
        }
    const size_t size = static_cast<size_t>(c.dstW) * c.dstH * c.dstBytes;
    const size_t guard = 64;
    // 64 marked bytes before and after the real buffer show any write outside it.
    std::vector<uint8_t> dst(size + 2 * guard, 0xA5);
    FitFrame({src.data(), c.srcW, c.srcH, c.srcDepth},
             {dst.data() + guard, c.dstW, c.dstH, c.dstBytes, c.dstDepth});
    for (size_t i = 0; i < guard; ++i) {
        ASSERT_EQ(dst[i], 0xA5) << "written before the buffer";
        ASSERT_EQ(dst[guard + size + i], 0xA5) << "written past the buffer";
    }
    // Signed, because the offset is negative when the destination is larger: 4 into 10 gives -3,
    // while 10 into 4 gives 3. The division rounds toward zero, so 2 rows into 5 give -1, with one
    // empty row above and two below. FitFrame must round the same way.
    const int ox = (static_cast<int>(c.srcW) - static_cast<int>(c.dstW)) / 2;
    const int oy = (static_cast<int>(c.srcH) - static_cast<int>(c.dstH)) / 2;
    for (uint32_t y = 0; y < c.dstH; ++y)
        for (uint32_t x = 0; x < c.dstW; ++x) {
            const uint8_t *p = &dst[guard + (static_cast<size_t>(y) * c.dstW + x) * c.dstBytes];
            uint32_t got = c.dstBytes == 1 ? p[0] : static_cast<uint32_t>(p[0] | (p[1] << 8));
            int sx = static_cast<int>(x) + ox, sy = static_cast<int>(y) + oy;
            // Positions outside the source stay 0.
            uint32_t want = 0;
            if (sx >= 0 && sy >= 0 && sx < static_cast<int>(c.srcW) &&
                sy < static_cast<int>(c.srcH)) {
                want =
                    SourceValue(static_cast<uint32_t>(sx), static_cast<uint32_t>(sy), c.srcDepth);
                // Brightness is scaled by shifting by the difference in depth. Ten bits into eight
                // shift right by two, so 297 becomes 74; eight bits into ten shift left by two.
                int shift = static_cast<int>(c.dstDepth) - static_cast<int>(c.srcDepth);
                want = shift >= 0 ? want << shift : want >> -shift;
            }
            ASSERT_EQ(got, want) << "at " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Table, Fit,
                         ::testing::Values(FitCase{"same_8", 8, 4, 8, 8, 4, 1, 8},
                                           FitCase{"same_10", 8, 4, 10, 8, 4, 2, 10},
                                           FitCase{"crop_both", 10, 6, 8, 4, 2, 1, 8},
                                           FitCase{"pad_both", 4, 2, 8, 10, 6, 1, 8},
                                           FitCase{"crop_x_pad_y", 12, 2, 8, 6, 5, 1, 8},
                                           FitCase{"odd_difference", 7, 5, 8, 4, 2, 1, 8},
                                           FitCase{"ten_into_mono8", 8, 4, 10, 8, 4, 1, 8},
                                           FitCase{"eight_into_mono16_of_10", 8, 4, 8, 8, 4, 2, 10},
                                           FitCase{"eight_into_mono16_of_8", 8, 4, 8, 8, 4, 2, 8},
                                           FitCase{"ten_cropped_into_mono8", 16, 8, 10, 6, 3, 1, 8},
                                           FitCase{"twelve_into_10", 8, 4, 12, 8, 4, 2, 10}),
                         [](const auto &info) { return std::string(info.param.name); });

// Readers take the buffer that the next frame goes into, while it is being
// written: a refill of the same image must never show them anything but
// that image (no cleared rows on the way).
TEST(FitWhileRead, ARefillNeverShowsAReaderRowsOfZeros)
{
    constexpr uint32_t width = 640, height = 480;
    std::vector<uint8_t> src(size_t{width} * height * 2);
    for (size_t i = 0; i < src.size(); i += 2) {
        // 1000 is 0x03E8, stored low byte first as E8 03.
        src[i] = 1000 & 0xFF;
        src[i + 1] = 1000 >> 8;
    }
    // Starts with the image that every refill writes again, so a zero can come from nowhere but a
    // refill.
    std::vector<uint16_t> dst(size_t{width} * height, 1000);
    std::atomic<bool> done{false};
    std::atomic<int> zeros{0};
    std::thread reader([&] {
        while (!done.load()) {
            // Looks at one sample in each of ten middle rows. Staying on few samples lets the
            // reader come back to each of them often while the frame is being written.
            for (uint32_t row = height / 2; row < height / 2 + 10; ++row) {
                // The read has to be atomic since another thread writes the buffer. Relaxed order
                // is enough, as just the single value matters.
                std::atomic_ref<uint16_t> sample(dst[size_t{row} * width + width / 2]);
                if (sample.load(std::memory_order_relaxed) == 0)
                    ++zeros;
            }
        }
    });
    // Repeated many times, because the reader must happen to look during a refill to see a cleared
    // row.
    for (int i = 0; i < 300; ++i)
        FitFrame({src.data(), width, height, 10},
                 {reinterpret_cast<uint8_t *>(dst.data()), width, height, 2, 10});
    done = true;
    reader.join();
    EXPECT_EQ(zeros.load(), 0);
}

// A sample may hold more than its stated depth allows. Without the clamp, 1024 shifted right by
// two would be 256, which is 0 in one byte, and the brightest spots would turn black. Clamped to
// 1023 it becomes 255.
TEST(FitClamp, SamplesAboveTheirDepthAreClamped)
{
    const uint8_t src[4] = {0xFF, 0xFF, 0x00, 0x04}; // 65535 and 1024, both above 1023
    uint8_t dst8[2] = {};
    FitFrame({src, 2, 1, 10}, {dst8, 2, 1, 1, 8});
    EXPECT_EQ(dst8[0], 255);
    EXPECT_EQ(dst8[1], 255);
    uint16_t dst16[2] = {};
    // Without a change of depth there is no shift, so the clamped value itself must arrive.
    FitFrame({src, 2, 1, 10}, {reinterpret_cast<uint8_t *>(dst16), 2, 1, 2, 10});
    EXPECT_EQ(dst16[0], 1023);
    EXPECT_EQ(dst16[1], 1023);
}
