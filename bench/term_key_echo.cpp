// Key to echo as a user sees it, beside xterm on the same display in the same run. The benchmark
// starts an Xvfb of its own, the program (build/<preset>/app/korvan, beside this benchmark's
// folder) with two panes side by side, the left one running `cat`, and `xterm -e cat`. Each key
// goes in with XTest to the focused window and is timed until the window's first XDamage in the
// echo's pane: the whole path a user waits for, from the X server's key event through the
// program's event dispatch, the pseudo-terminal's echo, the reader, the paint and the flush back
// to the server. Keys go in blocks of 50 (each after an unmeasured Return, so the echo never
// wraps), the two terminals taking turns, with a random 15-35 ms between keys so the keys do not
// fall into step with a frame timer; the alphabet is typed into each once before, unmeasured, since
// the first glyphs drawn in a font load it (the first of them is timed and shown on its own row).
// Then the same beside a flood: the program's right pane runs `yes`, and beside xterm a second
// xterm runs `yes`. Prints the median, the 95th percentile and the worst of each, and the
// machine's load, which these figures move with.
//   term_key_echo [--keys=N] [--korvan=PATH] [--quiet]
// --quiet measures the quiet keys only, so that a profile of the run holds the key path alone.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// ---- Child processes ----

struct Child {
    pid_t pid = -1;
};

// Starts `argv` with this process's environment, `set` on top of it and `unset` taken out.
// `display_fd`, when given, becomes the child's descriptor 3.
std::optional<Child> spawn(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& set,
                           const std::vector<std::string>& unset = {}, int display_fd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced =
            std::any_of(set.begin(), set.end(), [&](const auto& s) { return s.first == name; }) ||
            std::find(unset.begin(), unset.end(), name) != unset.end();
        if (!replaced) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : set) {
        env.push_back(name + "=" + value);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, null, 0);
    posix_spawn_file_actions_adddup2(&actions, null, 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);
    if (display_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, display_fd, 3);
    }
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(null);
    if (failed != 0) {
        return std::nullopt;
    }
    return Child{pid};
}

void stop(Child& child) {
    if (child.pid <= 0) {
        return;
    }
    ::kill(child.pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
            child.pid = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// An Xvfb on a free display; the display's name, or none when it did not start.
std::optional<std::string> start_xvfb(Child& xvfb) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return std::nullopt;
    }
    auto child = spawn(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "2600x1100x24", "-nolisten", "tcp", "-noreset"},
        {}, {}, fds[1]);
    ::close(fds[1]);
    if (!child) {
        ::close(fds[0]);
        return std::nullopt;
    }
    xvfb = *child;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        return std::nullopt;
    }
    return ":" + number;
}

// ---- The display ----

struct Target {
    std::string name;
    pid_t pid = -1;
    Window top = 0;
    // The damage objects on the window and its descendants, with each one's offset in the top.
    struct Tracked {
        Window window;
        Damage damage;
        int x;
        int y;
    };
    std::vector<Tracked> tracked;
    // Where the echo shows, in the top window's coordinates.
    XRectangle echo{};
    int width = 0;
    int height = 0;
};

class XSession {
public:
    explicit XSession(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}
    ~XSession() {
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }
    bool ready() {
        int error = 0;
        int major = 0;
        int minor = 0;
        int event = 0;
        return dpy_ != nullptr && XDamageQueryExtension(dpy_, &damage_event_, &error) &&
               XTestQueryExtension(dpy_, &event, &error, &major, &minor);
    }
    ::Display* raw() { return dpy_; }

    // The viewable top-level window whose _NET_WM_PID is `pid`, waiting up to `timeout`.
    std::optional<Window> window_of(pid_t pid, std::chrono::milliseconds timeout) {
        const Atom wm_pid = XInternAtom(dpy_, "_NET_WM_PID", False);
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            Window root = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count);
            std::optional<Window> found;
            for (unsigned i = 0; i < count && !found; ++i) {
                Atom type = 0;
                int format = 0;
                unsigned long items = 0;
                unsigned long after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(dpy_, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type,
                                       &format, &items, &after, &data) == Success &&
                    data != nullptr && items == 1 &&
                    static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
                    XWindowAttributes attributes;
                    if (XGetWindowAttributes(dpy_, children[i], &attributes) &&
                        attributes.map_state == IsViewable && attributes.width > 50) {
                        found = children[i];
                    }
                }
                if (data != nullptr) {
                    XFree(data);
                }
            }
            if (children != nullptr) {
                XFree(children);
            }
            if (found) {
                return found;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // Tracks damage on `target.top` and every window under it.
    void track(Target& target) {
        XWindowAttributes attributes;
        XGetWindowAttributes(dpy_, target.top, &attributes);
        target.width = attributes.width;
        target.height = attributes.height;
        std::vector<Window> windows{target.top};
        for (std::size_t i = 0; i < windows.size(); ++i) {
            Window root = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            XQueryTree(dpy_, windows[i], &root, &parent, &children, &count);
            for (unsigned c = 0; c < count; ++c) {
                windows.push_back(children[c]);
            }
            if (children != nullptr) {
                XFree(children);
            }
        }
        for (const Window w : windows) {
            int x = 0;
            int y = 0;
            Window child = 0;
            XTranslateCoordinates(dpy_, w, target.top, 0, 0, &x, &y, &child);
            target.tracked.push_back({w, XDamageCreate(dpy_, w, XDamageReportRawRectangles), x, y});
        }
        XSync(dpy_, False);
    }

    // Reads events until `stop` answers true for a damage of `target`'s echo area (then the time
    // it was read) or `end` passes; every other event is dropped. With no target, only drains.
    std::optional<Clock::time_point> wait_damage(const Target* target, Clock::time_point end,
                                                 const std::function<bool(int, int)>& area) {
        while (true) {
            while (XPending(dpy_) > 0) {
                XEvent event;
                XNextEvent(dpy_, &event);
                if (event.type != damage_event_ + XDamageNotify || target == nullptr) {
                    continue;
                }
                const auto& notify = *reinterpret_cast<XDamageNotifyEvent*>(&event);
                for (const auto& t : target->tracked) {
                    if (t.damage == notify.damage &&
                        area(notify.area.x + t.x, notify.area.x + t.x + notify.area.width)) {
                        return Clock::now();
                    }
                }
            }
            const auto left = end - Clock::now();
            if (left <= Clock::duration::zero()) {
                return std::nullopt;
            }
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
            ::poll(&p, 1, static_cast<int>(wait.count()));
        }
    }

    // Waits until `target` shows no damage in its echo area for `quiet`, at most `most`.
    bool settle(const Target& target, std::chrono::milliseconds quiet,
                std::chrono::milliseconds most) {
        const auto end = Clock::now() + most;
        while (Clock::now() < end) {
            if (!wait_damage(&target, Clock::now() + quiet, in_echo(target))) {
                return true;
            }
        }
        return false;
    }

    static std::function<bool(int, int)> in_echo(const Target& target) {
        const int from = target.echo.x;
        const int to = target.echo.x + target.echo.width;
        return [from, to](int x0, int x1) { return x0 < to && x1 > from; };
    }

    void focus(const Target& target) {
        XSetInputFocus(dpy_, target.top, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }

    void key(KeySym symbol, bool down) {
        XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, symbol), down ? True : False, CurrentTime);
        XFlush(dpy_);
    }

    void tap(std::initializer_list<KeySym> chord) {
        for (const KeySym k : chord) {
            key(k, true);
        }
        for (auto it = std::rbegin(chord); it != std::rend(chord); ++it) {
            key(*it, false);
        }
    }

private:
    ::Display* dpy_;
    int damage_event_ = 0;
};

// ---- Measuring ----

struct Series {
    std::vector<double> times;
    std::size_t missed = 0;
    // Damage of the echo area between keys, which no key caused: a figure that would be wrong.
    std::size_t stray = 0;
};

void measure_block(XSession& display, const Target& target, int keys, std::mt19937& random,
                   Series& series) {
    display.focus(target);
    display.settle(target, 150ms, 2000ms);
    display.tap({XK_Return});
    display.settle(target, 150ms, 2000ms);
    std::uniform_int_distribution<int> gap(15, 35);
    const auto area = XSession::in_echo(target);
    for (int i = 0; i < keys; ++i) {
        const auto end = Clock::now() + std::chrono::milliseconds(gap(random));
        while (display.wait_damage(&target, end, area)) {
            ++series.stray;
        }
        const KeySym letter = XK_a + static_cast<KeySym>(i % 26);
        const auto sent = Clock::now();
        display.key(letter, true);
        if (const auto seen = display.wait_damage(&target, sent + 1000ms, area)) {
            series.times.push_back(ms(*seen - sent));
            // The rest of the echo's paint (more rectangles, a second frame) is not stray.
            display.settle(target, 3ms, 100ms);
        } else {
            ++series.missed;
        }
        display.key(letter, false);
    }
}

// The letters typed once before measuring: the first glyphs drawn in a font load it. Answers
// how long the first one took to show, the first key in a fresh pane.
std::optional<double> warm_up(XSession& display, const Target& target) {
    display.focus(target);
    display.settle(target, 150ms, 2000ms);
    const auto sent = Clock::now();
    display.key(XK_a, true);
    const auto seen = display.wait_damage(&target, sent + 2000ms, XSession::in_echo(target));
    display.key(XK_a, false);
    display.settle(target, 100ms, 2000ms);
    for (KeySym k = XK_b; k <= XK_z; ++k) {
        display.tap({k});
    }
    display.tap({XK_Return});
    display.settle(target, 300ms, 5000ms);
    if (!seen) {
        return std::nullopt;
    }
    return ms(*seen - sent);
}

void print_row(const char* label, const Series* series) {
    if (series == nullptr) {
        std::printf("%-34s %s\n", label, "xterm: not installed");
        return;
    }
    if (series->times.empty()) {
        std::printf("%-34s %9s %9s %9s %7zu\n", label, "-", "-", "-", series->missed);
        return;
    }
    std::vector<double> t = series->times;
    std::sort(t.begin(), t.end());
    const double median = t[t.size() / 2];
    const double p95 = t[std::min(t.size() - 1, t.size() * 95 / 100)];
    std::printf("%-34s %9.2f %9.2f %9.2f %7zu", label, median, p95, t.back(), series->missed);
    if (series->stray > 0) {
        std::printf("   (%zu stray damages between keys)", series->stray);
    }
    std::printf("\n");
    std::fflush(stdout);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

fs::path korvan_beside_this(const char* argv0) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        self = fs::absolute(argv0);
    }
    return self.parent_path().parent_path() / "app" / "korvan";
}

int fail(const char* what) {
    std::fprintf(stderr, "term_key_echo: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    int keys = 300;
    bool quiet_only = false;
    fs::path korvan = korvan_beside_this(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--keys=", 7) == 0) {
            keys = std::max(1, std::atoi(argv[i] + 7));
        } else if (std::strcmp(argv[i], "--quiet") == 0) {
            quiet_only = true;
        } else if (std::strncmp(argv[i], "--korvan=", 9) == 0) {
            korvan = argv[i] + 9;
        }
    }
    if (::access(korvan.c_str(), X_OK) != 0) {
        return fail(("no program at " + korvan.string()).c_str());
    }
    const bool have_xterm = on_path("xterm");

    // The panes' shell: the first one started runs `cat`; the next waits for the flood's word
    // on a FIFO, then runs `yes`.
    char folder_template[] = "/tmp/korvan-key-echo-XXXXXX";
    if (::mkdtemp(folder_template) == nullptr) {
        return fail("no temporary folder");
    }
    const fs::path folder = folder_template;
    const fs::path shell = folder / "pane.sh";
    const fs::path flood_fifo = folder / "flood";
    {
        std::ofstream out(shell);
        out << "#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "if mkdir \"$dir/first-pane\" 2>/dev/null; then exec cat; fi\n"
               "read word < \"$dir/flood\"\n"
               "exec yes\n";
    }
    fs::permissions(shell, fs::perms::owner_all);
    ::mkfifo(flood_fifo.c_str(), 0600);
    fs::create_directories(folder / "home");

    std::optional<XSession> session;
    Child xvfb;
    Child program;
    Child xterm;
    Child xterm_flood;

    const auto cleanup = [&] {
        // The connection goes before the server, which would end this process through Xlib's
        // handler for a lost display.
        session.reset();
        stop(xterm_flood);
        stop(xterm);
        stop(program);
        stop(xvfb);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    };
    const auto display_name = start_xvfb(xvfb);
    if (!display_name) {
        cleanup();
        return fail("Xvfb did not start");
    }
    XSession& display = session.emplace(*display_name);
    if (!display.ready()) {
        cleanup();
        return fail("the display has no XDamage or XTest");
    }
    const std::string load_before = load_average();

    auto started = spawn({korvan.string()},
                         {{"DISPLAY", *display_name},
                          {"QT_QPA_PLATFORM", "xcb"},
                          {"HOME", (folder / "home").string()},
                          {"KORVAN_SHELL", shell.string()}},
                         {"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "KORVAN_LANG"});
    if (!started) {
        cleanup();
        return fail("the program did not start");
    }
    program = *started;
    Target korvan_target;
    korvan_target.name = "korvan";
    korvan_target.pid = program.pid;
    if (auto top = display.window_of(program.pid, 10s)) {
        korvan_target.top = *top;
    } else {
        cleanup();
        return fail("the program's window did not show");
    }
    display.track(korvan_target);
    // The whole window until the split; then the left pane, where the echo shows.
    korvan_target.echo = {0, 0, static_cast<unsigned short>(korvan_target.width),
                          static_cast<unsigned short>(korvan_target.height)};
    display.settle(korvan_target, 500ms, 10s);
    display.focus(korvan_target);
    display.settle(korvan_target, 300ms, 5s);
    // Split right (Alt+Shift+=), then back to the left pane (Alt+Left).
    display.tap({XK_Alt_L, XK_Shift_L, XK_equal});
    display.settle(korvan_target, 500ms, 5s);
    display.tap({XK_Alt_L, XK_Left});
    display.settle(korvan_target, 300ms, 5s);
    korvan_target.echo = {0, 0, static_cast<unsigned short>(korvan_target.width / 2 - 8),
                          static_cast<unsigned short>(korvan_target.height)};
    Target flood_pane = korvan_target;
    flood_pane.echo = {static_cast<short>(korvan_target.width / 2 + 8), 0,
                       static_cast<unsigned short>(korvan_target.width / 2 - 8),
                       static_cast<unsigned short>(korvan_target.height)};

    std::optional<Target> xterm_target;
    if (have_xterm) {
        if (auto child = spawn({"xterm", "-geometry", "80x24+0+0", "-e", "cat"},
                               {{"DISPLAY", *display_name}})) {
            xterm = *child;
            if (auto top = display.window_of(xterm.pid, 10s)) {
                xterm_target.emplace();
                xterm_target->name = "xterm";
                xterm_target->pid = xterm.pid;
                xterm_target->top = *top;
                display.track(*xterm_target);
                xterm_target->echo = {0, 0, static_cast<unsigned short>(xterm_target->width),
                                      static_cast<unsigned short>(xterm_target->height)};
                display.settle(*xterm_target, 300ms, 5s);
            }
        }
        if (!xterm_target) {
            cleanup();
            return fail("xterm's window did not show");
        }
    }

    const auto korvan_first = warm_up(display, korvan_target);
    std::optional<double> xterm_first;
    if (xterm_target) {
        xterm_first = warm_up(display, *xterm_target);
    }
    std::mt19937 random(7);
    constexpr int block = 50;
    const auto run = [&](Series& mine, Series& theirs) {
        for (int done = 0; done < keys; done += block) {
            const int n = std::min(block, keys - done);
            measure_block(display, korvan_target, n, random, mine);
            if (xterm_target) {
                measure_block(display, *xterm_target, n, random, theirs);
            }
        }
    };

    std::printf("%-34s %9s %9s %9s %7s\n", "key to echo on one display (ms)", "median", "p95",
                "worst", "missed");
    std::printf("%-34s %9.2f\n", "korvan, first key in a fresh pane", korvan_first.value_or(-1));
    if (xterm_target) {
        std::printf("%-34s %9.2f\n", "xterm, first key in a fresh window",
                    xterm_first.value_or(-1));
    }
    Series korvan_quiet;
    Series xterm_quiet;
    run(korvan_quiet, xterm_quiet);
    print_row("korvan, quiet", &korvan_quiet);
    print_row("xterm, quiet", xterm_target ? &xterm_quiet : nullptr);

    const auto print_load = [&] {
        std::printf("load average: %s at the start, %s at the end\n", load_before.c_str(),
                    load_average().c_str());
    };
    if (quiet_only) {
        print_load();
        cleanup();
        return 0;
    }

    // The floods: the program's right pane, and a second xterm beside the first.
    // The pane's shell waits with the FIFO open for reading; until it does, opening fails.
    int fifo = -1;
    for (int i = 0; i < 100 && fifo < 0; ++i) {
        fifo = ::open(flood_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) {
            std::this_thread::sleep_for(50ms);
        }
    }
    if (fifo < 0 || ::write(fifo, "go\n", 3) != 3) {
        cleanup();
        return fail("the flooding pane did not take its word");
    }
    ::close(fifo);
    if (!display.wait_damage(&flood_pane, Clock::now() + 5s, XSession::in_echo(flood_pane))) {
        cleanup();
        return fail("the flooding pane shows nothing");
    }
    if (xterm_target) {
        if (auto child = spawn({"xterm", "-geometry", "80x24+0+450", "-e", "yes"},
                               {{"DISPLAY", *display_name}})) {
            xterm_flood = *child;
            (void)display.window_of(xterm_flood.pid, 10s);
        }
    }
    std::this_thread::sleep_for(500ms);
    Series korvan_flood;
    Series xterm_beside_flood;
    run(korvan_flood, xterm_beside_flood);
    print_row("korvan, beside a flooding pane", &korvan_flood);
    print_row("xterm, beside a flooding xterm", xterm_target ? &xterm_beside_flood : nullptr);
    std::printf("goals: korvan's median within 0.5 ms of xterm's and none over 16 ms quiet; none "
                "over 50 ms beside a flood\n");
    print_load();
    cleanup();
    return 0;
}
