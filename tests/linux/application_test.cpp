// The application layer against a real X server (run under scripts/with-xvfb): the main dialog's
// window as other X clients see it, the paint loop's idling, and the ways a dialog ends.
#include <gtest/gtest.h>

#include <SDL.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "platform/linux/application_sdl.h"
#include "platform/linux/window_x11.h"
#include "res/resource.h"
#include "tests/fake_wave_input.h"
#include "tests/support/wait_until.h"

// Xlib last: its macros (None, Bool, Status) would clash with names in the headers above, and
// its type Font with the drawing layer's class.
#define Font XlibFont
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/x_connection.h"
#undef Font

namespace {

using Clock = std::chrono::steady_clock;

constexpr DialogTemplate MAIN_TEMPLATE{MAIN_DIALOG_CAPTION, MAIN_DIALOG_WIDTH_DLU, MAIN_DIALOG_HEIGHT_DLU};
// The main dialog's client area at 96 dpi, as the test's X server publishes no Xft.dpi.
constexpr int32_t MAIN_DIALOG_WIDTH_PX = 480;
constexpr int32_t MAIN_DIALOG_HEIGHT_PX = 325;

// The SDL window of `dialog`, while DoModal runs.
SDL_Window* SdlWindowOf(const Dialog& dialog) {
    return dialog.NativeParts().window.get();
}

// Runs the test's start-up function as the application's InitInstance.
class TestApp : public Application {
public:
    explicit TestApp(std::function<int(TestApp&)> initInstance) : m_initInstance(std::move(initInstance)) {}

protected:
    int InitInstance() override { return m_initInstance(*this); }

private:
    std::function<int(TestApp&)> m_initInstance;
};

// The main dialog's template with the test's handlers.
class TestDialog : public Dialog {
public:
    explicit TestDialog(Application& app) : Dialog(app, MAIN_TEMPLATE) {}

    std::function<void(TestDialog&)> onInitDialog = [](TestDialog&) {};
    std::function<void(TestDialog&)> onPaint = [](TestDialog&) {};
    std::function<void(TestDialog&)> onDestroy = [](TestDialog&) {};

protected:
    bool OnInitDialog() override {
        onInitDialog(*this);
        return true;
    }
    void OnPaint() override { onPaint(*this); }
    void OnDestroy() override { onDestroy(*this); }
};

// Runs `dialog` in a TestApp and returns DoModal's result.
template <typename Setup>
int RunDialog(Setup setup) {
    int result = 0;
    TestApp app([&](TestApp& self) {
        TestDialog dialog(self);
        setup(dialog);
        result = dialog.DoModal();
        return 0;
    });
    EXPECT_EQ(app.Run(), 0);
    return result;
}

::Window X11WindowOf(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    EXPECT_EQ(SDL_GetWindowWMInfo(window, &info), SDL_TRUE);
    EXPECT_EQ(info.subsystem, SDL_SYSWM_X11);
    return info.info.x11.window;
}

// The UI thread's CPU time so far.
std::chrono::nanoseconds ThreadCpuTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// ---------------------------------------------------------------------------------------------
// The window as other clients see it

// What desktops write into the root window's resources, and what the dpi then is.
TEST(DesktopDpi, XftDpiIsReadAsXftReadsItAndRounded) {
    const struct {
        const char* resources;
        std::optional<int32_t> dpi;
    } cases[] = {
        {"Xft.dpi:\t192\n", 192},
        {"Xft.antialias:\t1\nXft.dpi:\t115.19999999999999\nXft.hinting:\t1\n", 115},
        {"Xft.dpi: 143.5\n", 144},
        {"*dpi: 120\n", 120},                        // a wildcard reaches Xft.dpi too
        {"Xft.dpi: 96\nXft.dpi: 168\n", 168},        // the last setting holds
        {"! Xft.dpi: 192\nXcursor.size: 48\n", {}},  // a comment
        {"Xft.dpi: large\n", {}},
        {"Xft.dpi: 0\n", {}},
        {"Xft.dpi: -96\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XftDpiFromResources(c.resources), c.dpi) << c.resources;
    }
    EXPECT_EQ(XftDpiFromResources(nullptr), std::nullopt);
}

TEST(DialogWindow, IsCentredFixedSizeCaptionedTopLevelWithoutBoxes) {
    struct Seen {
        XWindowAttributes attributes{};
        int rootX = 0, rootY = 0;
        std::string wmName, netWmName;
        XSizeHints sizeHints{};
        std::vector<uint32_t> motifHints;
        std::vector<uint32_t> transientFor, windowType, netWmState;
        Atom normalType = 0, skipTaskbar = 0;
    } seen;
    RunDialog([&](TestDialog& dialog) {
        dialog.onPaint = [&](TestDialog& self) {
            const XConnection x;
            const ::Window window = X11WindowOf(SdlWindowOf(self));
            XGetWindowAttributes(x.Get(), window, &seen.attributes);
            ::Window child = 0;
            XTranslateCoordinates(x.Get(), window, DefaultRootWindow(x.Get()), 0, 0, &seen.rootX, &seen.rootY,
                                  &child);
            seen.wmName = x.TextProperty(window, "WM_NAME");
            seen.netWmName = x.TextProperty(window, "_NET_WM_NAME");
            long supplied = 0;
            XGetWMNormalHints(x.Get(), window, &seen.sizeHints, &supplied);
            seen.motifHints = x.Property32(window, "_MOTIF_WM_HINTS");
            seen.transientFor = x.Property32(window, "WM_TRANSIENT_FOR");
            seen.windowType = x.Property32(window, "_NET_WM_WINDOW_TYPE");
            seen.netWmState = x.Property32(window, "_NET_WM_STATE");
            seen.normalType = XInternAtom(x.Get(), "_NET_WM_WINDOW_TYPE_NORMAL", False);
            seen.skipTaskbar = XInternAtom(x.Get(), "_NET_WM_STATE_SKIP_TASKBAR", False);
            self.EndDialog(DIALOG_OK);
        };
    });

    EXPECT_EQ(seen.attributes.map_state, IsViewable);
    EXPECT_EQ(seen.attributes.width, 480);
    EXPECT_EQ(seen.attributes.height, 325);
    // Centred on the 1024 x 768 screen (no window manager moves it).
    EXPECT_EQ(seen.rootX, (1024 - 480) / 2);
    EXPECT_EQ(seen.rootY, (768 - 325) / 2);
    EXPECT_EQ(seen.wmName, "quorin");
    EXPECT_EQ(seen.netWmName, "quorin");
    // Not resizable: the smallest and the largest size are the size itself.
    ASSERT_TRUE(seen.sizeHints.flags & PMinSize);
    ASSERT_TRUE(seen.sizeHints.flags & PMaxSize);
    EXPECT_EQ(seen.sizeHints.min_width, 480);
    EXPECT_EQ(seen.sizeHints.max_width, 480);
    EXPECT_EQ(seen.sizeHints.min_height, 325);
    EXPECT_EQ(seen.sizeHints.max_height, 325);
    // Motif hints: functions and decorations given; moving and closing are the only functions
    // (closing, so that every window manager delivers Alt+F4 and its own close); title and
    // border are the only decorations (no menu, no minimise or maximise box, no resize handles).
    ASSERT_EQ(seen.motifHints.size(), 5u);
    EXPECT_EQ(seen.motifHints[0], 1u | 2u);
    EXPECT_EQ(seen.motifHints[1], 4u | 32u);
    EXPECT_EQ(seen.motifHints[2], 2u | 8u);
    // A normal top-level window of its own, so it gets its own taskbar entry.
    EXPECT_TRUE(seen.transientFor.empty());
    EXPECT_EQ(seen.windowType, std::vector<uint32_t>{static_cast<uint32_t>(seen.normalType)});
    EXPECT_EQ(std::count(seen.netWmState.begin(), seen.netWmState.end(), seen.skipTaskbar), 0);
}

TEST(DialogWindow, CarriesEveryIconSize) {
    Icon icon;
    for (const int32_t sizePx : APP_ICON_SIZES_PX) {
        icon.push_back({sizePx, DrawAppIcon(sizePx)});
    }
    std::vector<uint32_t> netWmIcon;
    RunDialog([&](TestDialog& dialog) {
        dialog.onInitDialog = [&](TestDialog& self) { self.SetIcon(icon); };
        dialog.onPaint = [&](TestDialog& self) {
            netWmIcon = XConnection().Property32(X11WindowOf(SdlWindowOf(self)), "_NET_WM_ICON");
            self.EndDialog(DIALOG_OK);
        };
    });

    std::vector<uint32_t> expected;
    for (const IconImage& image : icon) {
        expected.push_back(static_cast<uint32_t>(image.sizePx));
        expected.push_back(static_cast<uint32_t>(image.sizePx));
        expected.insert(expected.end(), image.argbPixels.begin(), image.argbPixels.end());
    }
    ASSERT_EQ(netWmIcon.size(), 2 * 3 + 16 * 16 + 32 * 32 + 48 * 48);
    EXPECT_EQ(netWmIcon, expected);
}

// ---------------------------------------------------------------------------------------------
// The paint loop

// Puts a close request in SDL's queue from another thread and wakes the loop to take it.
void PushQuit() {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    WakeUiThread();
}

// PushQuit from another thread after `delay`, so that nothing on the UI thread wakes the loop
// before then.
void PushQuitAfter(std::chrono::milliseconds delay) {
    std::thread([delay] {
        std::this_thread::sleep_for(delay);
        PushQuit();
    }).detach();
}

TEST(PaintLoop, ContinuousRepaintThatShowsNothingSleepsUntilWoken) {
    int paints = 0;
    std::chrono::nanoseconds cpuAtStart{};
    RunDialog([&](TestDialog& dialog) {
        dialog.onInitDialog = [&](TestDialog&) {
            cpuAtStart = ThreadCpuTime();
            PushQuitAfter(std::chrono::seconds(1));
        };
        dialog.onPaint = [&](TestDialog& self) {
            ++paints;
            self.Invalidate();
        };
    });
    const auto cpu = ThreadCpuTime() - cpuAtStart;
    std::printf("idle paint loop: %d paints in 1 s, %.2f ms of CPU\n", paints,
                std::chrono::duration<double, std::milli>(cpu).count());
    // The first paint and perhaps one for the window's first exposure; then nothing comes, so the
    // loop sleeps although every paint asks for the next one.
    EXPECT_GE(paints, 1);
    EXPECT_LE(paints, 3);
}

TEST(PaintLoop, WakesOnceForEachWakeFromAnotherThreadAndCoalescesABurst) {
    std::atomic<int> paints{0};
    std::atomic<bool> holdPaint{false};
    std::atomic<bool> burstDone{false};
    std::atomic<bool> wakerDone{false};
    int paintsBeforeBurst = 0;
    RunDialog([&](TestDialog& dialog) {
        dialog.onInitDialog = [&](TestDialog&) {
            std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // One wake at a time: each is followed by exactly the paint it asked for.
                for (int i = 0; i < 10; ++i) {
                    const int before = paints.load();
                    WakeUiThread();
                    WaitUntil([&] { return paints.load() != before; }, std::chrono::milliseconds(1000));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                paintsBeforeBurst = paints.load();
                // While the UI thread is busy in a paint, a burst of wakes piles up as one.
                holdPaint = true;
                WakeUiThread();
                WaitUntil([&] { return paints.load() != paintsBeforeBurst; }, std::chrono::milliseconds(1000));
                for (int i = 0; i < 1000; ++i) {
                    WakeUiThread();
                }
                burstDone = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                wakerDone = true;
                PushQuit();
            }).detach();
        };
        dialog.onPaint = [&](TestDialog& self) {
            ++paints;
            // Busy while the burst comes, as a paint that the window system held up.
            if (holdPaint) {
                WaitUntil([&] { return burstDone.load(); }, std::chrono::milliseconds(1000));
                holdPaint = false;
            }
            self.Invalidate();
        };
    });
    ASSERT_TRUE(wakerDone);
    EXPECT_LE(paintsBeforeBurst, 10 + 3);
    EXPECT_GE(paintsBeforeBurst, 10 + 1);
    // The held paint, then one for the thousand wakes that came during it (and perhaps one for
    // something of the window system's own), then none until the close.
    EXPECT_GE(paints.load() - paintsBeforeBurst, 2);
    EXPECT_LE(paints.load() - paintsBeforeBurst, 3) << "a burst of wakes is answered by more than one paint";
}

TEST(PaintLoop, DrawsAFrameForEveryStoredBlockAndNoneWithout) {
    // The capture engine over the fake wave input stores numbered blocks, one at a time; the
    // dialog paints as the main dialog does, drawing a "frame" only when a block waits.
    constexpr int BLOCKS = 20;
    constexpr auto TIMEOUT = std::chrono::seconds(2);
    FakeWaveInReset({});
    std::atomic<int> frames{0};
    int paints = 0;
    std::vector<int16_t> framedValues;
    std::atomic<bool> everyBlockFramed{true};
    std::vector<double> latenciesMs;
    RunDialog([&](TestDialog& dialog) {
        dialog.onInitDialog = [&](TestDialog&) {
            g_captureRunning = true;
            StartCaptureThread();
            std::thread([&] {
                if (!FakeWaveInWaitStarted(TIMEOUT)) {
                    everyBlockFramed = false;
                }
                for (int i = 1; i <= BLOCKS && everyBlockFramed; ++i) {
                    const int before = frames.load();
                    const Clock::time_point posted = Clock::now();
                    FakeWaveInPost(
                        {.bytesRecorded = CAPTURE_BUFFER_BYTES, .sampleValue = static_cast<int16_t>(i)});
                    while (frames.load() == before && Clock::now() - posted < TIMEOUT) {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    everyBlockFramed = everyBlockFramed && frames.load() == before + 1;
                    latenciesMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                PushQuitAfter(std::chrono::milliseconds(100));
            }).detach();
        };
        dialog.onPaint = [&](TestDialog& self) {
            ++paints;
            std::array<int16_t, CAPTURE_BUFFER_SAMPLES> block{};
            if (TakeLatestBlock(block) > 0) {
                framedValues.push_back(block[0]);
                ClearLatestBlock();
                ++frames;
            }
            self.Invalidate();
        };
        dialog.onDestroy = [&](TestDialog&) {
            g_captureRunning = false;
            while (g_captureThread) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
    });
    ASSERT_TRUE(everyBlockFramed) << "a stored block was not drawn within 2 s";
    std::vector<int16_t> expected(BLOCKS);
    std::iota(expected.begin(), expected.end(), int16_t{1});
    EXPECT_EQ(framedValues, expected);
    // One paint per wake, plus the first paint and perhaps an exposure: no paint without a cause.
    EXPECT_LE(paints, BLOCKS + 3);
    std::sort(latenciesMs.begin(), latenciesMs.end());
    std::printf("block to frame: median %.2f ms, worst %.2f ms; %d paints for %d blocks\n",
                latenciesMs[latenciesMs.size() / 2], latenciesMs.back(), paints, BLOCKS);
}

TEST(PaintLoop, RestsWhenNoPaintIsRequested) {
    std::vector<Clock::time_point> paints;
    Clock::time_point start;
    const int result = RunDialog([&](TestDialog& dialog) {
        dialog.onInitDialog = [&](TestDialog&) {
            start = Clock::now();
            PushQuitAfter(std::chrono::milliseconds(400));
        };
        dialog.onPaint = [&](TestDialog&) { paints.push_back(Clock::now()); };
    });
    EXPECT_EQ(result, DIALOG_CANCEL);
    // The first paint and perhaps one for the window's first exposure, both at once.
    ASSERT_GE(paints.size(), 1u);
    EXPECT_LE(paints.size(), 2u);
    EXPECT_LT(paints.back() - start, std::chrono::milliseconds(200));
}

// Whether the test's X server offers MIT-SHM, and whether this run means it to: the window tests
// also run against a server without it (scripts/with-xvfb --no-mit-shm), where the dialog falls
// back to SDL's window surface.
bool ServerHasMitShm() {
    const XConnection x;
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(x.Get(), "MIT-SHM", &opcode, &event, &error) != 0;
}

bool RunIsWithoutMitShm() {
    return std::getenv("QUORIN_TEST_WITHOUT_MIT_SHM") != nullptr;
}

// The 480 x 325 client area as the server holds it, 0x00RRGGBB.
std::vector<uint32_t> ShownPixels(SDL_Window* window) {
    const XConnection x;
    std::vector<uint32_t> shown;
    XImage* image = XGetImage(x.Get(), X11WindowOf(window), 0, 0, 480, 325, AllPlanes, ZPixmap);
    if (!image) {
        return shown;
    }
    for (int y = 0; y < 325; ++y) {
        for (int x0 = 0; x0 < 480; ++x0) {
            shown.push_back(static_cast<uint32_t>(XGetPixel(image, x0, y)) & 0xFFFFFFu);
        }
    }
    XDestroyImage(image);
    return shown;
}

// Whether `shown` is every pixel of `surface`.
bool ShowsExactly(const std::vector<uint32_t>& shown, const Surface& surface) {
    return shown.size() == static_cast<size_t>(surface.Width()) * static_cast<size_t>(surface.Height()) &&
           std::equal(shown.begin(), shown.end(), surface.Pixels());
}

// A 480 x 325 surface of diagonal stripes, different for each `seed`.
Surface StripedSurface(int32_t seed) {
    Surface surface(MAIN_DIALOG_WIDTH_PX, MAIN_DIALOG_HEIGHT_PX, nullptr);
    for (int32_t i = 0; i < 40; ++i) {
        const uint32_t colorref = static_cast<uint32_t>((i * 6 + seed * 97) & 0xFF) |
                                  static_cast<uint32_t>((255 - i * 5 + seed * 31) & 0xFF) << 8 |
                                  static_cast<uint32_t>((i * 3 + seed * 53) & 0xFF) << 16;
        surface.FillRect({i * 12, i * 8, i * 12 + 30, 325}, Brush(colorref));
    }
    return surface;
}

TEST(PaintLoop, PaintDcShowsTheWholeSurfaceExactly) {
    // Stripes of distinct colours, so a pixel from the wrong row, column or channel shows.
    const Surface surface = StripedSurface(0);
    std::vector<uint32_t> shown;
    int paints = 0;
    RunDialog([&](TestDialog& dialog) {
        dialog.onPaint = [&](TestDialog& self) {
            if (paints++ == 0) {
                PaintDC(self).CopyFromSurface(surface);
                self.Invalidate();
                return;
            }
            shown = ShownPixels(SdlWindowOf(self));
            self.EndDialog(DIALOG_OK);
        };
    });
    EXPECT_TRUE(ShowsExactly(shown, surface));
}

TEST(PaintLoop, TheTestServerOffersMitShmUnlessTheRunSaysNot) {
    // Otherwise the same tests would run the same path twice and leave the other untested.
    EXPECT_EQ(ServerHasMitShm(), !RunIsWithoutMitShm());
}

TEST(PaintLoop, AFrameIsPutWithoutARoundTripAndTheNextWaitsUntilTheServerHasReadIt) {
    // Under a server grab of another client the server reads none of the dialog's requests. The
    // first frame's copy must not wait for the server (on X11 with MIT-SHM); the second, drawn
    // at once, must wait until the server has read the first, since both go through the same
    // memory. Then the second frame is shown, whole.
    const Surface first = StripedSurface(1);
    const Surface second = StripedSurface(2);
    std::atomic<bool> released{false};
    bool firstReturnedUnderTheGrab = false;
    bool secondReturnedAfterTheGrab = false;
    std::vector<uint32_t> shown;
    int paints = 0;
    RunDialog([&](TestDialog& dialog) {
        dialog.onPaint = [&](TestDialog& self) {
            if (++paints == 2) {
                shown = ShownPixels(SdlWindowOf(self));
                self.EndDialog(DIALOG_OK);
                return;
            }
            std::atomic<bool> grabbed{false};
            std::thread grabber([&] {
                const XConnection x;
                XGrabServer(x.Get());
                XSync(x.Get(), False);
                grabbed = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                released = true;
                XUngrabServer(x.Get());
                XSync(x.Get(), False);
            });
            while (!grabbed) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            PaintDC(self).CopyFromSurface(first);
            firstReturnedUnderTheGrab = !released;
            PaintDC(self).CopyFromSurface(second);
            secondReturnedAfterTheGrab = released;
            grabber.join();
            self.Invalidate();
        };
    });
    // SDL's own path waits for the server after every frame.
    EXPECT_EQ(firstReturnedUnderTheGrab, !RunIsWithoutMitShm());
    EXPECT_TRUE(secondReturnedAfterTheGrab);
    EXPECT_TRUE(ShowsExactly(shown, second));
}

TEST(PaintLoop, AnExposureShowsTheLastFrameAgainAtOnce) {
    // A window of another client covers the dialog and goes; the dialog's paints after the
    // first copy nothing, so what the window shows again comes from the exposure alone.
    const Surface frame = StripedSurface(3);
    std::vector<uint32_t> shown;
    int paints = 0;
    RunDialog([&](TestDialog& dialog) {
        dialog.onPaint = [&](TestDialog& self) {
            ++paints;
            if (paints == 1) {
                PaintDC(self).CopyFromSurface(frame);
                self.Invalidate();
                return;
            }
            if (paints == 2) {
                const XConnection x;
                const ::Window dialogWindow = X11WindowOf(SdlWindowOf(self));
                XWindowAttributes attributes;
                XGetWindowAttributes(x.Get(), dialogWindow, &attributes);
                ::Window child = 0;
                int rootX = 0, rootY = 0;
                XTranslateCoordinates(x.Get(), dialogWindow, attributes.root, 0, 0, &rootX, &rootY, &child);
                XSetWindowAttributes cover{};
                cover.override_redirect = True;
                cover.background_pixel = 0xFF0000;
                const ::Window coverWindow =
                    XCreateWindow(x.Get(), attributes.root, rootX, rootY, 480, 325, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWBackPixel, &cover);
                XMapRaised(x.Get(), coverWindow);
                XSync(x.Get(), False);
                XDestroyWindow(x.Get(), coverWindow);
                XSync(x.Get(), False);
                return;  // the exposure asks for the next paint
            }
            // The put of the exposure may still be on its way through the server.
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            do {
                shown = ShownPixels(SdlWindowOf(self));
            } while (!ShowsExactly(shown, frame) && Clock::now() < deadline);
            self.EndDialog(DIALOG_OK);
        };
    });
    EXPECT_TRUE(ShowsExactly(shown, frame));
}

// ---------------------------------------------------------------------------------------------
// Ending the dialog

struct CloseCase {
    const char* name;
    std::function<void(::Window)> action;  // runs on a helper thread once the dialog has painted
    int expectedResult;
};

void PressKeys(::Window window, const char* keys) {
    const std::string command = "xdotool windowfocus --sync " + std::to_string(window) + " key " + keys;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What a window manager sends when the user asks to close the window.
void SendDeleteWindow(::Window window) {
    const XConnection x;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x.Get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.Get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.Get(), window, False, NoEventMask, &event);
    XSync(x.Get(), False);  // the server has passed it on when this returns
}

// What another client does when it destroys the window (`xdotool windowclose`).
void DestroyWindow(::Window window) {
    const XConnection x;
    XDestroyWindow(x.Get(), window);
    XSync(x.Get(), False);
}

void PrintTo(const CloseCase& closeCase, std::ostream* out) {
    *out << closeCase.name;
}

class DialogClose : public testing::TestWithParam<CloseCase> {};

TEST_P(DialogClose, HidesTheWindowThenRunsOnDestroyOnce) {
    const CloseCase& closeCase = GetParam();
    std::atomic<bool> painted{false};
    std::atomic<int64_t> actionDoneNs{0};
    std::atomic<bool> returned{false};
    std::thread helper;
    int destroys = 0;
    int mapStateInOnDestroy = -1;

    const int result = RunDialog([&](TestDialog& dialog) {
        dialog.onPaint = [&](TestDialog& self) {
            if (!painted.exchange(true)) {
                helper = std::thread([&, window = X11WindowOf(SdlWindowOf(self))] {
                    closeCase.action(window);
                    actionDoneNs = Clock::now().time_since_epoch().count();
                    // A close that did not get through: the window manager's close ends the
                    // dialog, so that the test fails on the time instead of hanging.
                    if (!WaitUntil([&] { return returned.load(); }, std::chrono::seconds(2))) {
                        SendDeleteWindow(window);
                    }
                });
            }
            self.Invalidate();
        };
        dialog.onDestroy = [&](TestDialog& self) {
            ++destroys;
            mapStateInOnDestroy = XConnection().MapState(X11WindowOf(SdlWindowOf(self)));
        };
    });
    const Clock::time_point returnedAt = Clock::now();
    returned = true;
    helper.join();

    EXPECT_EQ(result, closeCase.expectedResult);
    EXPECT_EQ(destroys, 1);
    EXPECT_EQ(mapStateInOnDestroy, IsUnmapped);
    const auto closeTime = returnedAt - Clock::time_point(Clock::duration(actionDoneNs.load()));
    EXPECT_LT(closeTime, std::chrono::milliseconds(500));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, DialogClose,
    testing::Values(CloseCase{"Escape", [](::Window w) { PressKeys(w, "Escape"); }, DIALOG_CANCEL},
                    CloseCase{"Return", [](::Window w) { PressKeys(w, "Return"); }, DIALOG_OK},
                    CloseCase{"KeypadEnter", [](::Window w) { PressKeys(w, "KP_Enter"); }, DIALOG_OK},
                    CloseCase{"AltF4", [](::Window w) { PressKeys(w, "alt+F4"); }, DIALOG_CANCEL},
                    CloseCase{"DeleteWindow", SendDeleteWindow, DIALOG_CANCEL},
                    CloseCase{"DestroyedFromOutside", DestroyWindow, DIALOG_CANCEL},
                    CloseCase{"Sigterm", [](::Window) { kill(getpid(), SIGTERM); }, DIALOG_CANCEL},
                    // The signal lands on a thread other than the UI thread, which sleeps.
                    CloseCase{"SigtermOnAnotherThreadWhileTheLoopSleeps",
                              [](::Window) {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                  pthread_kill(pthread_self(), SIGTERM);
                              },
                              DIALOG_CANCEL}),
    [](const testing::TestParamInfo<CloseCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------------
// The loop's sleep and Xlib's buffers

// SDL's own connection to the X server, behind `window`.
Display* SdlDisplayOf(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    EXPECT_EQ(SDL_GetWindowWMInfo(window, &info), SDL_TRUE);
    return info.info.x11.display;
}

// Runs `paint` as the dialog's first paint, which asks for no other: the loop then sleeps. Calls
// `watch` on a helper thread with the window; a dialog still open 2 s after the paint is closed
// with a wake, so that the test fails on its times instead of hanging. Returns when the dialog
// ended after the paint.
Clock::duration EndAfterAPaintThatLetsTheLoopSleep(const std::function<void(SDL_Window*)>& paint,
                                                   const std::function<void(::Window)>& watch) {
    std::atomic<bool> returned{false};
    Clock::time_point painted;
    std::thread helper;
    RunDialog([&](TestDialog& dialog) {
        dialog.onPaint = [&](TestDialog& self) {
            if (helper.joinable()) {
                return;
            }
            paint(SdlWindowOf(self));
            painted = Clock::now();
            helper = std::thread([&, window = X11WindowOf(SdlWindowOf(self))] {
                watch(window);
                if (!WaitUntil([&] { return returned.load(); }, std::chrono::seconds(2))) {
                    PushQuit();
                }
            });
        };
    });
    const Clock::duration ended = Clock::now() - painted;
    returned = true;
    helper.join();
    return ended;
}

TEST(LoopSleep, TakesAnEventXlibReadInDuringAPaintWithoutSleeping) {
    // The window manager's close reaches SDL's connection; a round trip there during the paint
    // reads it into Xlib's queue, where no poll of the socket can see it.
    const Clock::duration ended = EndAfterAPaintThatLetsTheLoopSleep(
        [](SDL_Window* window) {
            SendDeleteWindow(X11WindowOf(window));
            XSync(SdlDisplayOf(window), False);
        },
        [](::Window) {});
    EXPECT_LT(ended, std::chrono::milliseconds(500)) << "the loop slept on an event Xlib had read in";
}

TEST(LoopSleep, SendsWhatAPaintAskedOfTheServerBeforeSleeping) {
    // A request made during the paint waits in Xlib's buffer until something flushes it.
    std::atomic<bool> arrived{false};
    EndAfterAPaintThatLetsTheLoopSleep(
        [](SDL_Window* window) {
            Display* display = SdlDisplayOf(window);
            const Atom mark = XInternAtom(display, "QUORIN_TEST_MARK", False);  // a round trip, first
            const long value = 1;
            XChangeProperty(display, X11WindowOf(window), mark, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        },
        [&](::Window window) {
            arrived = WaitUntil([&] { return !XConnection().Property32(window, "QUORIN_TEST_MARK").empty(); },
                                std::chrono::milliseconds(500));
            SendDeleteWindow(window);
        });
    EXPECT_TRUE(arrived) << "a request made in a paint had not reached the server while the loop slept";
}

// ---------------------------------------------------------------------------------------------
// X errors about the window once it is gone

namespace xerrors {

// The X errors that reached the handler in place before the application started.
std::vector<XErrorEvent> g_passedOn;

int RecordError(Display*, XErrorEvent* error) {
    g_passedOn.push_back(*error);
    return 0;
}

}  // namespace xerrors

// SDL wakes its event wait by sending an event to the window over a second connection; when the
// dialog destroys the window at once, that event can reach the server after the window is gone,
// and Xlib's default handler would end the process with status 1 over the error. Here a request
// on SDL's own connection names the destroyed window, deterministically.
TEST(X11ErrorFilter, DropsErrorsAboutTheGoneWindowAndPassesOnTheRest) {
    const XErrorHandler before = XSetErrorHandler(xerrors::RecordError);
    xerrors::g_passedOn.clear();
    Display* sdlDisplay = nullptr;
    ::Window gone = 0;
    TestApp app([&](TestApp& self) {
        TestDialog dialog(self);
        dialog.onPaint = [&](TestDialog& me) {
            SDL_SysWMinfo info;
            SDL_VERSION(&info.version);
            ASSERT_EQ(SDL_GetWindowWMInfo(SdlWindowOf(me), &info), SDL_TRUE);
            sdlDisplay = info.info.x11.display;
            gone = info.info.x11.window;
            me.EndDialog(DIALOG_OK);
        };
        EXPECT_EQ(dialog.DoModal(), DIALOG_OK);
        // The window is destroyed; SDL and its connection are still there.
        XEvent wake{};
        wake.xclient.type = ClientMessage;
        wake.xclient.format = 32;
        XSendEvent(sdlDisplay, gone, False, NoEventMask, &wake);
        XSync(sdlDisplay, False);
        // Another window that does not exist: that error is not ours to drop.
        XSendEvent(sdlDisplay, gone | 0x1FFFF, False, NoEventMask, &wake);
        XSync(sdlDisplay, False);
        return 0;
    });
    EXPECT_EQ(app.Run(), 0);
    XSetErrorHandler(before);

    ASSERT_NE(gone, 0u);
    ASSERT_EQ(xerrors::g_passedOn.size(), 1u);
    EXPECT_EQ(xerrors::g_passedOn[0].error_code, BadWindow);
    EXPECT_EQ(xerrors::g_passedOn[0].resourceid, gone | 0x1FFFF);
}

}  // namespace
