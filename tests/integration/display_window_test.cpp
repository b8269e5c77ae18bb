// The live display under a real X server (Xvfb, through display_xvfb.sh):
// the window of template 103, its placement, and what the worker paints into
// it, checked on screenshots of the root window.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "acquisition/frame_ring.h"
#include "display/display_tables.h"
#include "display/display_window.h"
#include "display/display_worker.h"
#include "fakes/fake_corapi.h"
#include "import_hook.h"

namespace {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Rgb &c)
{
    return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

struct Screenshot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    Rgb At(int x, int y) const
    {
        const uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

int CountColour(const Screenshot &shot, Rgb colour)
{
    int n = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            n += shot.At(x, y) == colour ? 1 : 0;
    return n;
}

std::string ShotDir()
{
    const char *dir = std::getenv("TAPCAL_SHOT_DIR");
    return dir ? std::string("Z:") + dir : std::string();
}

bool Exists(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Asks display_xvfb.sh for a capture of the root window and reads it (binary PPM).
bool TakeScreenshot(Screenshot &shot)
{
    std::string dir = ShotDir();
    if (dir.empty())
        return false;
    std::string done = dir + "/done";
    DeleteFileA(done.c_str());
    {
        std::ofstream request(dir + "/request");
    }
    for (int i = 0; i < 1000 && !Exists(done); ++i)
        Sleep(20);
    if (!Exists(done))
        return false;
    std::ifstream in(dir + "/shot.ppm", std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> shot.width >> shot.height >> maxValue;
    in.get();
    if (!in || magic != "P6" || maxValue != 255)
        return false;
    shot.rgb.resize(static_cast<size_t>(shot.width) * shot.height * 3);
    in.read(reinterpret_cast<char *>(shot.rgb.data()),
            static_cast<std::streamsize>(shot.rgb.size()));
    return static_cast<bool>(in);
}

// The test image: column bands of grey, a saturated block, a block just
// below saturation, and a saturated last row and column.
struct Pattern {
    int32_t width, height;
    bool Saturated(int x, int y) const
    {
        return (x >= width / 4 && x < width / 2 && y >= height / 4 && y < height / 2) ||
               x == width - 1 || y == height - 1;
    }
    bool NearSaturation(int x, int y) const
    {
        return x >= width / 2 + 2 && x < (3 * width) / 4 + 2 && y >= height / 2 + 1 &&
               y < (3 * height) / 4 + 1;
    }
    // The 8-bit intensity of a pixel.
    int Intensity(int x, int y) const
    {
        if (Saturated(x, y))
            return 255;
        if (NearSaturation(x, y))
            return 254;
        return 20 + (x / 3) * 23 % 200 + (y / 5) % 7;
    }
    Rgb Shown(int x, int y) const
    {
        int entry = displayLut[Intensity(x, y)];
        if (entry == SATURATION_ENTRY)
            return {240, 0, 0};
        return {entry, entry, entry};
    }
};

void FillHostBuffer(const Pattern &p, int32_t bytes)
{
    void *pixels = fake_corapi::Pixels(hHostBufferMono[0]);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            int i = y * p.width + x;
            int v = p.Intensity(x, y);
            if (bytes == 1) {
                static_cast<uint8_t *>(pixels)[i] = static_cast<uint8_t>(v);
            } else {
                // 10-bit samples: 255 becomes 1020..1023 and 254 becomes
                // 1016..1019; the two low bits must not matter.
                uint16_t s = static_cast<uint16_t>(4 * v + (x + y) % 4);
                std::memcpy(static_cast<uint8_t *>(pixels) + 2 * i, &s, 2);
            }
        }
}

struct DisplayCase {
    const char *name;
    int32_t width, height, bytesPerPixel;
};

void PrintTo(const DisplayCase &row, std::ostream *os)
{
    *os << row.name;
}

class DisplayWindow : public ::testing::TestWithParam<DisplayCase> {
  protected:
    static void SetUpTestSuite()
    {
        InitDisplayTables();
        hDispResources = LoadLibraryA("DispResources");
        windowReadyEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }

    void SetUp() override
    {
        ASSERT_NE(hDispResources, nullptr) << "DispResources.dll beside the test program";
        ASSERT_FALSE(ShotDir().empty()) << "run through display_xvfb.sh";
        fake_corapi::Reset();
        const DisplayCase &c = GetParam();
        imageWidth = c.width;
        imageHeight = c.height;
        bytesPerPixel = c.bytesPerPixel;
        pixelDepth = c.bytesPerPixel == 1 ? 8 : 10;
        uint32_t format = c.bytesPerPixel == 1 ? CORDATA_FORMAT_MONO8 : CORDATA_FORMAT_MONO16;
        for (uint32_t i = 0; i < 3; ++i) {
            bufferStatus[i].index = i;
            frameRing[i] = 0;
            ASSERT_EQ(CorBufferNew(1, c.width, c.height, format, CORBUFFER_VAL_TYPE_CONTIGUOUS,
                                   &hHostBufferMono[i]),
                      0u);
        }
        ringWriteIndex = 0;

        ResetEvent(windowReadyEvent);
        displayThread = CreateThread(nullptr, 0, DisplayThread, nullptr, 0, &displayThreadId);
        ASSERT_NE(displayThread, nullptr);
        ASSERT_EQ(WaitForSingleObject(windowReadyEvent, 10000), WAIT_OBJECT_0);
        ASSERT_NE(displayWindow.load(), nullptr);

        stopWorker = false;
        workerReady = false;
        frameSemaphore = CreateFrameSemaphore();
        ASSERT_NE(frameSemaphore.load(), nullptr);
        workerThread = CreateThread(nullptr, 0, WorkingThread, nullptr, 0, nullptr);
        ASSERT_NE(workerThread, nullptr);
        for (int i = 0; i < 1000 && !workerReady; ++i)
            Sleep(1);
        ASSERT_TRUE(workerReady);
    }

    void TearDown() override
    {
        if (workerThread != nullptr) {
            stopWorker = true;
            ReleaseSemaphore(frameSemaphore.load(), 1, nullptr);
            EXPECT_EQ(WaitForSingleObject(workerThread, 5000), WAIT_OBJECT_0);
            CloseHandle(workerThread);
            workerThread = nullptr;
        }
        RetireFrameSemaphore();
        if (displayThread != nullptr) {
            PostThreadMessageA(displayThreadId, WM_QUIT, 0, 0);
            EXPECT_EQ(WaitForSingleObject(displayThread, 5000), WAIT_OBJECT_0);
            CloseHandle(displayThread);
            displayThread = nullptr;
        }
        EXPECT_EQ(displayWindow.load(), nullptr);
        for (auto &h : hHostBufferMono)
            h = 0;
    }

    // Exactly 21 wake-ups of the worker: one paint.
    void WakeWorker21Times()
    {
        for (int i = 0; i < 21; ++i)
            for (int tries = 0; !ReleaseSemaphore(frameSemaphore.load(), 1, nullptr); ++tries) {
                ASSERT_LT(tries, 5000) << "worker stopped taking wake-ups";
                Sleep(1);
            }
    }

    // Client area of the window in screen coordinates.
    static RECT ClientOnScreen()
    {
        HWND window = displayWindow.load();
        RECT client{};
        GetClientRect(window, &client);
        POINT origin{0, 0};
        ClientToScreen(window, &origin);
        return {origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    }

    // Paints the frame and compares a screenshot with the image stretched
    // over the client area, at the centre of every image pixel whose
    // neighbours show the same colour (so the stretch's rounding at region
    // edges does not matter), and at the four corners of the client area.
    // Paints and looks again for a while, as the live view does: the
    // window's contents reach the X server a little after a paint, and the
    // dialog's own erasing may cover a paint made just as it was shown.
    void ExpectImageOnScreen(const Pattern &p)
    {
        std::string firstMismatch;
        for (int attempt = 0; attempt < 20; ++attempt) {
            WakeWorker21Times();
            Sleep(100);
            RECT c = ClientOnScreen();
            int cw = c.right - c.left, ch = c.bottom - c.top;
            Screenshot shot;
            ASSERT_TRUE(TakeScreenshot(shot));
            ASSERT_GE(shot.width, c.right);
            ASSERT_GE(shot.height, c.bottom);
            int mismatches = 0, checked = 0;
            firstMismatch.clear();
            auto check = [&](int sx, int sy, Rgb expected, int ix, int iy) {
                ++checked;
                Rgb seen = shot.At(sx, sy);
                if (seen == expected)
                    return;
                if (mismatches++ == 0) {
                    std::ostringstream os;
                    os << "image pixel (" << ix << "," << iy << ") at screen (" << sx << "," << sy
                       << "): expected " << expected << ", seen " << seen;
                    firstMismatch = os.str();
                }
            };
            for (int y = 1; y < p.height - 1; ++y)
                for (int x = 1; x < p.width - 1; ++x) {
                    Rgb shown = p.Shown(x, y);
                    if (!(p.Shown(x - 1, y) == shown && p.Shown(x + 1, y) == shown &&
                          p.Shown(x, y - 1) == shown && p.Shown(x, y + 1) == shown))
                        continue;
                    int sx = c.left + static_cast<int>((x + 0.5) * cw / p.width);
                    int sy = c.top + static_cast<int>((y + 0.5) * ch / p.height);
                    check(sx, sy, shown, x, y);
                }
            // The stretch covers the whole client area: its corners show the
            // image's corners (the last row and column are saturated).
            check(c.left, c.top, p.Shown(0, 0), 0, 0);
            check(c.right - 1, c.top, p.Shown(p.width - 1, 0), p.width - 1, 0);
            check(c.left, c.bottom - 1, p.Shown(0, p.height - 1), 0, p.height - 1);
            check(c.right - 1, c.bottom - 1, p.Shown(p.width - 1, p.height - 1), p.width - 1,
                  p.height - 1);
            // Just outside the client area the image does not continue.
            if (c.right < shot.width) {
                EXPECT_NE(shot.At(c.right, c.top + ch / 2), (Rgb{240, 0, 0}))
                    << "drawn to the right of the client area";
            }
            if (mismatches == 0) {
                EXPECT_GT(checked, p.width * p.height / 5);
                EXPECT_EQ(fake_corapi::Count("CorBufferGetPrm"), attempt + 1)
                    << "one address query per 21 wake-ups";
                return;
            }
        }
        ADD_FAILURE() << firstMismatch;
    }

    HANDLE displayThread = nullptr;
    DWORD displayThreadId = 0;
    HANDLE workerThread = nullptr;
};

TEST_P(DisplayWindow, PlacedAtTheTopLeftAndSizedToImagePlusFrame)
{
    // Windows keep a minimum width; the test images are wider than that.
    ASSERT_GE(imageWidth + nonClientWidth, GetSystemMetrics(SM_CXMINTRACK));
    HWND window = displayWindow.load();
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(nonClientWidth, 2 * GetSystemMetrics(SM_CXFRAME));
    EXPECT_EQ(nonClientHeight, 2 * GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYMENU) +
                                   GetSystemMetrics(SM_CYCAPTION));
    RECT r{};
    ASSERT_TRUE(GetWindowRect(window, &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right - r.left, imageWidth + nonClientWidth);
    EXPECT_EQ(r.bottom - r.top, imageHeight + nonClientHeight);
    char caption[64] = {};
    GetWindowTextA(window, caption, sizeof caption);
    EXPECT_STRNE(caption, "");
    // Shown without being activated, and not above other windows: the
    // keyboard stays with the window that had it (the console).
    EXPECT_NE(GetForegroundWindow(), window);
    EXPECT_EQ(GetWindowLongA(window, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
}

TEST_P(DisplayWindow, PaintedFrameShowsGreyAndRedInPlace)
{
    Pattern p{imageWidth, imageHeight};
    FillHostBuffer(p, bytesPerPixel);
    ExpectImageOnScreen(p);
}

TEST_P(DisplayWindow, ResizedWindowShowsTheImageStretched)
{
    HWND window = displayWindow.load();
    RECT r{};
    GetWindowRect(window, &r);
    SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 2 * (r.right - r.left) + 37,
                 (3 * (r.bottom - r.top)) / 2 + 11, 0);
    RECT client{};
    GetClientRect(window, &client);
    EXPECT_GT(client.right, 2 * imageWidth);
    EXPECT_GT(client.bottom, imageHeight + imageHeight / 2);

    Pattern p{imageWidth, imageHeight};
    FillHostBuffer(p, bytesPerPixel);
    ExpectImageOnScreen(p);
}

INSTANTIATE_TEST_SUITE_P(Frames, DisplayWindow,
                         ::testing::Values(DisplayCase{"EightBit", 160, 96, 1},
                                           DisplayCase{"TenBit", 160, 96, 2},
                                           DisplayCase{"EightBitOddWidth", 163, 81, 1},
                                           DisplayCase{"TenBitOddWidth", 150, 67, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// The GDI objects that painting makes, seen through the program's import
// table: every memory context and bitmap section made, and the window's
// device contexts taken and given back.
namespace gdi {
std::vector<HGDIOBJ> made;
int windowDcs = 0, released = 0;

decltype(&CreateCompatibleDC) realCreateDc = nullptr;
decltype(&CreateDIBSection) realCreateSection = nullptr;
decltype(&GetDC) realGetDc = nullptr;
decltype(&ReleaseDC) realReleaseDc = nullptr;

HDC WINAPI CreateDc(HDC dc)
{
    HDC made_ = realCreateDc(dc);
    made.push_back(made_);
    return made_;
}

HBITMAP WINAPI CreateSection(HDC dc, const BITMAPINFO *info, UINT usage, void **bits,
                             HANDLE section, DWORD offset)
{
    HBITMAP made_ = realCreateSection(dc, info, usage, bits, section, offset);
    made.push_back(made_);
    return made_;
}

HDC WINAPI TakeDc(HWND window)
{
    ++windowDcs;
    return realGetDc(window);
}

int WINAPI GiveBackDc(HWND window, HDC dc)
{
    ++released;
    return realReleaseDc(window, dc);
}

template <typename F> F Hook(const char *module, const char *name, F replacement)
{
    return reinterpret_cast<F>(
        import_hook::Replace(module, name, reinterpret_cast<void *>(replacement)));
}

template <typename F> void Unhook(F real, F replacement)
{
    import_hook::Restore(reinterpret_cast<void *>(real), reinterpret_cast<void *>(replacement));
}

void Start()
{
    made.clear();
    windowDcs = released = 0;
    realCreateDc = Hook("gdi32.dll", "CreateCompatibleDC", &CreateDc);
    realCreateSection = Hook("gdi32.dll", "CreateDIBSection", &CreateSection);
    realGetDc = Hook("user32.dll", "GetDC", &TakeDc);
    realReleaseDc = Hook("user32.dll", "ReleaseDC", &GiveBackDc);
}

void Stop()
{
    Unhook(realCreateDc, &CreateDc);
    Unhook(realCreateSection, &CreateSection);
    Unhook(realGetDc, &TakeDc);
    Unhook(realReleaseDc, &GiveBackDc);
}
} // namespace gdi

// Without template 103 there is no window, yet the event is signalled, the
// loop runs until WM_QUIT, and the worker's paints draw nothing.
TEST(DisplayWithoutTemplate, SignalsReadyAndRunsItsLoopUntilQuit)
{
    InitDisplayTables();
    HMODULE saved = hDispResources;
    hDispResources = GetModuleHandleA(nullptr); // the test program has no dialog 103
    if (windowReadyEvent == nullptr)
        windowReadyEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(windowReadyEvent);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, DisplayThread, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(windowReadyEvent, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(displayWindow.load(), nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 200), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the loop must wait for WM_QUIT";

    // A saturated image painted with no window must not reach the screen
    // (a paint through a null window would draw on the desktop).
    Screenshot before;
    ASSERT_TRUE(TakeScreenshot(before)) << "run through display_xvfb.sh";
    imageWidth = 8;
    imageHeight = 2;
    displayPixelCount = 16;
    std::vector<uint8_t> image(16, 255);
    displayBuffer = image.data();
    // Nor may it take a device context: a null window's is the whole
    // screen's.
    gdi::Start();
    for (int i = 0; i < 5; ++i)
        PaintFrame();
    gdi::Stop();
    displayBuffer = nullptr;
    ASSERT_TRUE(gdi::realGetDc && gdi::realCreateDc)
        << "the test program does not import the drawing calls";
    EXPECT_EQ(gdi::windowDcs, 0) << "a paint without a window took a device context";
    EXPECT_TRUE(gdi::made.empty()) << "a paint without a window made GDI objects";
    Sleep(200);
    Screenshot after;
    ASSERT_TRUE(TakeScreenshot(after));
    EXPECT_EQ(CountColour(after, {240, 0, 0}), 0);
    EXPECT_TRUE(after.rgb == before.rgb) << "the screen changed";

    while (!PostThreadMessageA(id, WM_QUIT, 0, 0))
        Sleep(1);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
    hDispResources = saved;
}

// Painting leaves no GDI object behind: every memory context and bitmap
// section of a hundred paints is gone afterwards, every window context taken
// is given back, and, where the system counts them (Wine answers 0), the
// process holds as many GDI objects after a hundred more paints as after the
// first.
TEST(DisplayPainting, LeavesNoGdiObjectBehind)
{
    InitDisplayTables();
    HMODULE saved = hDispResources;
    hDispResources = LoadLibraryA("DispResources");
    ASSERT_NE(hDispResources, nullptr);
    if (windowReadyEvent == nullptr)
        windowReadyEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(windowReadyEvent);
    imageWidth = 64;
    imageHeight = 48;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, DisplayThread, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(windowReadyEvent, 10000), WAIT_OBJECT_0);
    ASSERT_NE(displayWindow.load(), nullptr);

    // Painted from this thread alone: no worker runs here.
    displayPixelCount = imageWidth * imageHeight;
    std::vector<uint8_t> image(static_cast<size_t>(displayPixelCount));
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i);
    displayBuffer = image.data();
    PaintFrame();
    DWORD countAfterFirst = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    gdi::Start();
    for (int i = 0; i < 100; ++i)
        PaintFrame();
    gdi::Stop();
    DWORD countAfterHundred = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    displayBuffer = nullptr;

    ASSERT_TRUE(gdi::realCreateDc && gdi::realCreateSection && gdi::realGetDc && gdi::realReleaseDc)
        << "the test program does not import the drawing calls";
    // A memory context and a section per paint, none of them still an object.
    EXPECT_EQ(gdi::made.size(), 200u);
    int alive = 0;
    for (HGDIOBJ object : gdi::made)
        alive += object != nullptr && GetObjectType(object) != 0 ? 1 : 0;
    EXPECT_EQ(alive, 0) << "GDI objects of the paints still there";
    EXPECT_EQ(gdi::windowDcs, 100);
    EXPECT_EQ(gdi::released, gdi::windowDcs);
    if (countAfterFirst > 0) {
        EXPECT_EQ(countAfterHundred, countAfterFirst);
    }

    while (!PostThreadMessageA(id, WM_QUIT, 0, 0))
        Sleep(1);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    hDispResources = saved;
}

} // namespace
