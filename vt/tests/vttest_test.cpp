// vttest menus 1, 2, 3, 6 and 8 driven headless through a pseudo-terminal: vttest's output feeds a
// terminal whose replies go back to vttest, and every screen that waits for RETURN is compared
// with the reviewed snapshot in tests/vttest/menu<N>.txt. Set KORVAN_UPDATE_GOLDEN=1 to rewrite
// the snapshots (then review them).

#include "support.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace korvan::vt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class VttestSession {
public:
    VttestSession() {
        winsize size{};
        size.ws_col = 80;
        size.ws_row = 24;
        child_ = forkpty(&master_, nullptr, nullptr, &size);
        if (child_ == 0) {
            setenv("TERM", "vt100", 1);
            setenv("LANG", "C", 1);
            execlp("vttest", "vttest", static_cast<char*>(nullptr));
            _exit(127);
        }
        TerminalCallbacks callbacks;
        const int master = master_;
        callbacks.write_back = [master](std::string_view bytes) { send_all(master, bytes); };
        terminal_ = std::move(*Terminal::create(80, 24, 1024 * 1024, std::move(callbacks)));
    }
    ~VttestSession() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close(master_);
    }

    bool started() const { return child_ > 0; }

    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void send(std::string_view keys) { send_all(master_, keys); }

    // Reads until vttest has been quiet for a moment (it then waits for input) or a bound passes.
    // Returns false when vttest has gone.
    bool settle() {
        const auto deadline = Clock::now() + 10s;
        auto quiet_since = Clock::now();
        char buffer[4096];
        while (Clock::now() < deadline) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 20) > 0) {
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n <= 0) {
                    return false;
                }
                terminal_->write({buffer, static_cast<std::size_t>(n)});
                quiet_since = Clock::now();
            } else if (Clock::now() - quiet_since > 250ms) {
                return true;
            }
        }
        return true;
    }

    std::string screen() const {
        std::string out;
        const Emulator& e = terminal_->emulator();
        for (std::uint16_t row = 0; row < e.rows(); ++row) {
            const auto start = e.grid_ref(ViewportPoint{row, 0});
            const auto end =
                e.grid_ref(ViewportPoint{row, static_cast<std::uint16_t>(e.cols() - 1)});
            out += e.plain_text(*start, *end, {.unwrap = false, .trim = true});
            out += '\n';
        }
        return out;
    }

private:
    int master_ = -1;
    pid_t child_ = -1;
    std::optional<Terminal> terminal_;
};

// Runs one main-menu entry and returns the screens that waited for RETURN, separated by a rule.
std::string run_menu(int menu) {
    VttestSession session;
    if (!session.started()) {
        ADD_FAILURE() << "vttest did not start";
        return {};
    }
    // Answers to the entries' own menus: every test that needs no typing, then exit.
    struct Submenu {
        const char* title;
        std::vector<std::string> choices;
        std::size_t next = 0;
    };
    std::vector<Submenu> submenus = {
        {"Menu 3: Character-Set Tests", {"8", "9", "10", "11", "0"}},
        {"Menu 6: Terminal Reports", {"3", "4", "5", "6", "7", "0"}},
    };
    bool chosen = false;
    std::string recorded;
    std::string previous;
    for (int step = 0; step < 100; ++step) {
        if (!session.settle()) {
            break;
        }
        std::string screen = session.screen();
        // Under load vttest may be slow to react to the last key or to finish a screen: wait,
        // within a bound, for a new screen that asks for input.
        const auto ready = [](const std::string& text) {
            return text.find("Push <RETURN>") != std::string::npos ||
                   text.find("Enter choice number") != std::string::npos;
        };
        for (int wait = 0; wait < 20 && (screen == previous || !ready(screen)); ++wait) {
            if (!session.settle()) {
                break;
            }
            screen = session.screen();
        }
        previous = screen;
        if (std::getenv("KORVAN_VTTEST_TRACE") != nullptr) {
            std::fprintf(stderr, "%s=====\n", screen.c_str());
        }
        const bool main_menu = screen.find("12. Modify test-parameters") != std::string::npos;
        if (main_menu) {
            if (chosen) {
                break; // back at the main menu: the entry is done
            }
            chosen = true;
            session.send(std::to_string(menu) + "\r");
        } else if (screen.find("Enter choice number") != std::string::npos) {
            std::string choice = "0"; // a menu this test does not walk
            for (Submenu& submenu : submenus) {
                if (screen.find(submenu.title) != std::string::npos &&
                    submenu.next < submenu.choices.size()) {
                    choice = submenu.choices[submenu.next++];
                }
            }
            session.send(choice + "\r");
        } else {
            recorded += screen;
            recorded += "----------------------------------------\n";
            session.send("\r");
        }
    }
    return recorded;
}

std::string golden_path(int menu) {
    return std::string(KORVAN_VT_VTTEST_DIR) + "/menu" + std::to_string(menu) + ".txt";
}

class Vttest : public ::testing::TestWithParam<int> {};

TEST_P(Vttest, ScreensMatchTheReviewedSnapshots) {
    const int menu = GetParam();
    const std::string screens = run_menu(menu);
    ASSERT_FALSE(screens.empty());
    const char* update = std::getenv("KORVAN_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(golden_path(menu)) << screens;
        return;
    }
    std::ifstream in(golden_path(menu));
    ASSERT_TRUE(in.good()) << golden_path(menu);
    std::ostringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(screens, expected.str());
}

INSTANTIATE_TEST_SUITE_P(Menus, Vttest, ::testing::Values(1, 2, 3, 6, 8));

} // namespace
} // namespace korvan::vt
