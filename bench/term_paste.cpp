// A large paste into `wc -c` in a shown window, as a user meets it: another program holds the
// clipboard (this benchmark, started again as its owner), Ctrl+Shift+V is posted to the focused
// pane, and once the paste has gone in, Ctrl+D makes `wc` print its count, read off the screen.
// Per paste it prints the bytes counted against the bytes sent, the longest the UI thread was
// held (the worst lateness of a 10 ms timer, from the key until the count), the time to the
// count, and this process's resident set: idle before, at its peak, and once written. Last, how
// long the window system takes to hand the clipboard over, read once more on its own.
// It needs a window system with a clipboard shared between programs, such as Xvfb:
//   xvfb-run -a build/dev/bench/term_paste [--mib=N] [--pastes=N] [--owner=utf8|qt] [--no-warm-up]
// The owner offers the text as most programs do, UTF-8 under "text/plain;charset=utf-8" beside
// the plain-text targets (--owner=utf8, the default), or only as a Qt program's setText does
// (--owner=qt), which the reader can take only as a string of UTF-16. Without a window system
// (no DISPLAY) the clipboard is this process's own, and the figures say so. Before the first
// paste the pane shows the paste's text once as output (unless --no-warm-up), so that what the
// history and the output path keep of its echo is not counted to the paste.

#include "term_bench.hpp"

#include <korvan/base/thread.hpp>

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QSocketNotifier>
#include <QWindow>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvan;
using namespace std::chrono_literals;

namespace {

// Printable lines of 80 bytes, the line feed included; a canonical-mode terminal takes lines
// of up to 4095 characters whole, and none of these bytes is a control it acts on.
std::string paste_text(std::size_t size) {
    std::string text;
    text.reserve(size);
    std::uint32_t state = 12345;
    while (text.size() < size) {
        const std::size_t line = std::min<std::size_t>(80, size - text.size());
        for (std::size_t i = 0; i + 1 < line; ++i) {
            state = state * 1103515245 + 12345;
            text.push_back(static_cast<char>(' ' + (state >> 16) % 95));
        }
        text.push_back('\n');
    }
    return text;
}

// The clipboard's owner: puts the text on the clipboard, says "ready" on its output, and serves
// the clipboard until its input closes.
int own_clipboard(int argc, char** argv, std::size_t size, bool utf8_target) {
    QGuiApplication application(argc, argv);
    const std::string text = paste_text(size);
    auto* data = new QMimeData;
    if (utf8_target) {
        const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
        data->setData("text/plain", bytes);
        data->setData("text/plain;charset=utf-8", bytes);
    } else {
        data->setText(QString::fromStdString(text));
    }
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            QCoreApplication::quit();
        }
    });
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return QCoreApplication::exec();
}

struct Owner {
    pid_t pid = -1;
    int input = -1;
};

// Starts this program again as the clipboard's owner and waits until it holds the clipboard.
Owner start_owner(const char* self, std::size_t size, bool utf8_target) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        return {};
    }
    const std::string flag = fmt::format("--own-clipboard={}", size);
    const char* target = utf8_target ? "--owner=utf8" : "--owner=qt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::execl(self, self, target, flag.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    char said[6] = {};
    std::size_t got = 0;
    while (got < sizeof said) {
        const ssize_t count = ::read(from_child[0], said + got, sizeof said - got);
        if (count <= 0) {
            break;
        }
        got += static_cast<std::size_t>(count);
    }
    ::close(from_child[0]);
    if (std::string_view(said, got) != "ready\n") {
        fmt::print(stderr, "the clipboard's owner did not start\n");
        std::exit(1);
    }
    return {pid, to_child[1]};
}

void stop_owner(const Owner& owner) {
    ::close(owner.input);
    ::waitpid(owner.pid, nullptr, 0);
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoul(line.substr(field.size() + 1)) * 1024;
        }
    }
    return 0;
}

// Makes VmHWM start again from the present resident set.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double mib(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The count `wc -c` printed: the last row of the screen that holds only digits.
std::optional<std::size_t> counted(const bench::PaneWindow& panes) {
    const auto& rows = panes.view(0).row_texts;
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        std::string_view text = *row;
        while (!text.empty() && text.back() == ' ') {
            text.remove_suffix(1);
        }
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) != 0;
            })) {
            return std::stoul(std::string(text));
        }
    }
    return std::nullopt;
}

void post_key(QWindow* window, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, key, modifiers, text));
    QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyRelease, key, modifiers, text));
}

} // namespace

int main(int argc, char** argv) {
    // As the program itself does (app/src/main.cpp): blocks of 4 MiB and more are mapped, so
    // they go back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    std::size_t size_mib = 100;
    int pastes = 2;
    bool utf8_target = true;
    bool warm_up = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--owner=qt") == 0) {
            utf8_target = false;
        } else if (std::strcmp(argv[i], "--no-warm-up") == 0) {
            warm_up = false;
        } else if (std::strncmp(argv[i], "--own-clipboard=", 16) == 0) {
            return own_clipboard(argc, argv, std::strtoul(argv[i] + 16, nullptr, 10), utf8_target);
        } else if (std::strncmp(argv[i], "--mib=", 6) == 0) {
            size_mib = std::strtoul(argv[i] + 6, nullptr, 10);
        } else if (std::strncmp(argv[i], "--pastes=", 9) == 0) {
            pastes = std::atoi(argv[i] + 9);
        }
    }
    const std::size_t size = size_mib << 20;
    const bool shared_clipboard = std::getenv("DISPLAY") != nullptr;
    if (shared_clipboard && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    ui::App& app = bench::bench_app();
    const bench::PaneWindow panes = bench::open_shells(1, {1200, 800});
    panes.window->focus(panes.view(0).focus_handle);
    bench::run_until([] { return false; }, 100ms);

    Owner owner;
    if (shared_clipboard) {
        owner = start_owner(argv[0], size, utf8_target);
    } else {
        app.write_clipboard_text(paste_text(size));
    }
    std::printf("%zu MiB pasted into wc -c, clipboard held by %s\n", size_mib,
                !shared_clipboard ? "this program (no DISPLAY)"
                : utf8_target     ? "another program, as UTF-8 bytes"
                                  : "another program, as a Qt string");
    if (warm_up) {
        // The echo of a paste fills the history and passes through the output path, which keep
        // memory of their own; the same output shown first leaves them out of the figures.
        const std::size_t before = status_bytes("VmRSS");
        char path[] = "/tmp/korvan-bench-paste-XXXXXX";
        const int file = ::mkstemp(path);
        const std::string text = paste_text(size);
        if (file < 0 || ::write(file, text.data(), text.size()) != static_cast<ssize_t>(size)) {
            fmt::print(stderr, "the warm-up file could not be written\n");
            return 1;
        }
        ::close(file);
        panes.write(0, fmt::format("cat {}; printf '\\033]2;warm\\007'\r", path));
        bench::run_until(
            [&] {
                return panes.update_view(0, [](app::TermView& v, ui::Context<app::TermView>&) {
                    return v.terminal_title();
                }) == "warm";
            },
            300s);
        ::unlink(path);
        bench::run_until([] { return false; }, 1s);
        std::printf("the same output shown first: resident %.1f MiB before, %.1f MiB after\n",
                    mib(before), mib(status_bytes("VmRSS")));
    }
    std::printf("%-6s %12s %12s %10s %9s %10s %10s %10s\n", "paste", "sent", "counted", "worst ms",
                "count s", "idle MiB", "peak MiB", "after MiB");
    bench::LatenessProbe probe;
    for (int paste = 1; paste <= pastes; ++paste) {
        panes.write(0, "clear; wc -c\r");
        // wc runs once the shell has turned bracketed paste off again.
        const bool running = bench::run_until(
            [&] {
                return panes.update_view(0, [](app::TermView& v, ui::Context<app::TermView>&) {
                    return !v.backend.core()->terminal().mode(2004, false);
                });
            },
            10s);
        bench::run_until([] { return false; }, 500ms);
        if (!running) {
            fmt::print(stderr, "wc did not start\n");
            return 1;
        }
        const std::size_t idle = status_bytes("VmRSS");
        reset_peak();
        probe.start();
        const auto start = bench::Clock::now();
        post_key(panes.window->native(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier,
                 QString(QChar(0x16)));
        // The paste is in once nothing of it waits in the pane's host.
        const auto pending = [&] {
            return panes.update_view(0, [](app::TermView& v, ui::Context<app::TermView>&) {
                return v.backend.local()->host->pending_bytes();
            });
        };
        bench::run_until([&] { return bench::Clock::now() - start > 50ms && pending() == 0; },
                         300s);
        panes.write(0, "\x04");
        const bool done = bench::run_until([&] { return counted(panes).has_value(); }, 60s);
        const double seconds = bench::ms(bench::Clock::now() - start) / 1000;
        const double worst = probe.worst_ms();
        const std::size_t peak = status_bytes("VmHWM");
        bench::run_until([] { return false; }, 1s);
        const std::size_t after = status_bytes("VmRSS");
        const std::string count = done ? std::to_string(*counted(panes)) : "-";
        std::printf("%-6d %12zu %12s %10.1f %9.2f %10.1f %10.1f %10.1f%s\n", paste, size,
                    count.c_str(), worst, seconds, mib(idle), mib(peak), mib(after),
                    done ? "" : "  (no count)");
        std::fflush(stdout);
    }
    // The window system's part of a freeze: the clipboard handed over once more, through Qt
    // alone, as UTF-8 bytes where the owner offers them and else as Qt's string.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    const auto read_start = bench::Clock::now();
    const bool as_bytes = data != nullptr && data->hasFormat("text/plain;charset=utf-8");
    const qsizetype units = data == nullptr ? 0
                            : as_bytes      ? data->data("text/plain;charset=utf-8").size()
                                            : data->text().size();
    std::printf("the clipboard alone, through Qt: %lld %s in %.1f ms\n",
                static_cast<long long>(units), as_bytes ? "bytes" : "UTF-16 units",
                bench::ms(bench::Clock::now() - read_start));
    if (shared_clipboard) {
        stop_owner(owner);
    }
    return 0;
}
