#include "process_check.hpp"
#include "raw_terminal.hpp"
#include "scoped_environment.hpp"

#include <korvan/app/local_pty.hpp>
#include <korvan/test/test_folder.hpp>
#include <korvan/vt/paste.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <malloc.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Blocks of 1 MiB or more that operator new hands out while `counting` is set: a paste whose
// text is copied on its way to the terminal shows here.
namespace large_blocks {
std::atomic<bool> counting{false};
std::atomic<int> made{0};
} // namespace large_blocks

void* operator new(std::size_t size) {
    if (size >= (1 << 20) && large_blocks::counting.load(std::memory_order_relaxed)) {
        large_blocks::made.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
// The replacements pair operator new with malloc; the compiler, inlining them, sees free meet a
// pointer from operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
#pragma GCC diagnostic pop

namespace korvan::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Threads of this process whose kernel name is `name`.
int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        auto comm = test::read_proc_file(entry.path().string() + "/comm");
        if (comm && *comm == name + "\n") {
            ++count;
        }
    }
    return count;
}

// A shell session whose output the test reads through the reader thread.
struct Shell {
    std::shared_ptr<LocalPtyHost> host;
    std::optional<OutputReceiver> output;
    std::string seen;

    // Reads until `text` has appeared; answers whether it did within the bound.
    bool wait_for(std::string_view text, std::chrono::milliseconds bound = 20s) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (seen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || output->is_closed()) {
                return seen.find(text) != std::string::npos;
            }
            if (auto chunk = output->receive(100ms)) {
                seen += *chunk;
            }
        }
        return true;
    }
};

Shell open_shell(const ShellSpec& spec, const std::vector<std::string>& extra = {},
                 std::size_t capacity = default_output_capacity) {
    auto session = open_pty_session(spec, extra, 80, 24);
    EXPECT_TRUE(session) << session.error().debug_string();
    auto [sender, receiver] = make_output_channel(capacity);
    spawn_pty_reader(std::move(session->reader), std::move(sender));
    return Shell{std::move(session->host), std::move(receiver), {}};
}

Shell open_sh(const std::string& script) {
    return open_shell({"sh", {"-c", script}, {}});
}

// Each test runs with its own home folder and leaves no descriptor, child or thread behind.
class LocalShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set("USERPROFILE", std::nullopt);
        environment_.set("HOME", home_.text());
        environment_.set("KORVAN_SHELL", std::nullopt);
        descriptors_ = test::open_descriptors();
    }
    void TearDown() override {
        EXPECT_TRUE(test::wait_until([] { return test::children().empty(); }))
            << "a child was left behind";
        EXPECT_TRUE(test::wait_until([] {
            return threads_named("pty-reader") == 0 && threads_named("pty-writer") == 0;
        })) << "a thread was left running";
        EXPECT_TRUE(test::wait_until([&] { return test::open_descriptors() == descriptors_; }))
            << "a descriptor was left open";
    }

    test::ScopedEnvironment environment_;
    test::TestFolder home_;

private:
    std::set<int> descriptors_;
};

TEST_F(LocalShellTest, ShellSpecComesFromKorvanShellOrIsBashWithTheStartUpFile) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> program; // none: the bash default
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt},     {" \t ", std::nullopt},
        {"\xFFsh", std::nullopt},     {"/bin/sh", "/bin/sh"}, {"  zsh  ", "  zsh  "},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.value.value_or("(unset)"));
        environment_.set("KORVAN_SHELL", test_case.value);
        ShellSpec spec = shell_spec_from_env();
        EXPECT_TRUE(spec.env.empty());
        // What an untitled tab is called: the file name of what starts.
        const std::string_view started = spec.program;
        EXPECT_EQ(shell_program_name(), started.substr(started.rfind('/') + 1));
        if (test_case.program) {
            EXPECT_EQ(spec.program, *test_case.program);
            EXPECT_TRUE(spec.args.empty());
            continue;
        }
        EXPECT_EQ(spec.program, "bash");
        ASSERT_EQ(spec.args.size(), 2u);
        EXPECT_EQ(spec.args[0], "--rcfile");
        // bash runs this file, so only its owner may change it or its folder.
        struct stat file {};
        struct stat folder {};
        ASSERT_EQ(::stat(spec.args[1].c_str(), &file), 0);
        ASSERT_EQ(::stat(std::filesystem::path(spec.args[1]).parent_path().c_str(), &folder), 0);
        EXPECT_EQ(file.st_mode & 0777, 0600u);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        EXPECT_EQ(file.st_uid, ::geteuid());
    }
}

TEST_F(LocalShellTest, SelfTestsStartShellsWithoutTheUsersStartUpFiles) {
    EXPECT_THAT(powershell_extra_args("PowerShell.exe"), ElementsAre("-NoProfile"));
    EXPECT_THAT(powershell_extra_args("pwsh"), ElementsAre("-NoProfile"));
    EXPECT_THAT(powershell_extra_args("C:\\Tools\\pwsh.exe"), ElementsAre("-NoProfile"));
    EXPECT_THAT(powershell_extra_args("PWSH.EXE"), ElementsAre());
    EXPECT_THAT(powershell_extra_args("cmd.exe"), ElementsAre());
    EXPECT_THAT(powershell_extra_args("/bin/sh"), ElementsAre());
    for (const char* bash : {"bash", "/usr/bin/bash"}) {
        auto args = powershell_extra_args(bash);
        ASSERT_EQ(args.size(), 3u);
        EXPECT_EQ(args[0], "--noprofile");
        EXPECT_EQ(args[1], "--rcfile");
        EXPECT_THAT(args[2], HasSubstr("self-test"));
    }
}

// The interactive shell loads the user's ~/.bashrc, keeps its prompt hook (an array here) and
// its exit status, and reports the working directory first, percent-encoded.
TEST_F(LocalShellTest, InteractiveBashRunsTheUsersStartUpFileAndReportsItsFolder) {
    std::string folder = home_.make_folder("a \xC3\xA9%41 b");
    environment_.set("HOME", folder);
    home_.write("a \xC3\xA9%41 b/.bashrc", "PS1='user> '\n"
                                           "user_hook() { printf '[user hook]'; }\n"
                                           "PROMPT_COMMAND=(user_hook)\n");
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string encoded = home_.text() + "/a%20%C3%A9%2541%20b";

    Shell shell = open_shell(shell_spec_from_env());
    ASSERT_TRUE(shell.wait_for("user> ")) << shell.seen;
    EXPECT_THAT(shell.seen,
                HasSubstr(std::string("\x1b]7;file://") + host + encoded + "\x1b\\[user hook]"));
    shell.host->write("false\n");
    shell.host->write("echo \"status $? $TERM $COLORTERM\"\n");
    EXPECT_TRUE(shell.wait_for("status 1 xterm-256color truecolor")) << shell.seen;
    shell.host->write("exit\n");
    EXPECT_TRUE(test::wait_until([&] { return shell.host->is_closed(); }));
}

TEST_F(LocalShellTest, SelfTestBashHasTheFixedPromptAndNoUserStartUpFile) {
    home_.write(".bashrc", "echo user-bashrc-ran\n");
    Shell shell = open_shell(shell_spec_from_env(), powershell_extra_args("bash"));
    ASSERT_TRUE(shell.wait_for("PS ~> ")) << shell.seen;
    EXPECT_THAT(shell.seen, HasSubstr("\x1b]7;file://"));
    EXPECT_THAT(shell.seen, ::testing::Not(HasSubstr("user-bashrc-ran")));
}

TEST_F(LocalShellTest, AShellThatCannotStartIsReportedWithItsCause) {
    struct Case {
        ShellSpec spec;
        std::string message;
        std::string cause;
    };
    const Case cases[] = {
        {{"/nonexistent", {}, {}},
         "failed to start /nonexistent",
         "exec /nonexistent: No such file or directory"},
        {{"  ", {}, {}}, "failed to start   ", "PTY command program must not be empty"},
    };
    for (const auto& test_case : cases) {
        auto session = open_pty_session(test_case.spec, {}, 80, 24);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().to_string(), test_case.message);
        EXPECT_EQ(session.error().cause, test_case.cause);
    }
    environment_.set("KORVAN_SHELL", "/nonexistent");
    auto session = open_pty_session(shell_spec_from_env(), {}, 80, 24);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), "failed to start /nonexistent");
    EXPECT_EQ(session.error().debug_string(),
              "failed to start /nonexistent (caused by exec /nonexistent: No such file or "
              "directory (caused by PtyError { operation: \"exec /nonexistent\", errno: ENOENT "
              "}))");
}

TEST_F(LocalShellTest, ShellStartsInTheHomeFolder) {
    Shell shell = open_sh("pwd");
    EXPECT_TRUE(shell.wait_for(home_.text() + "\r\n")) << shell.seen;
    environment_.set("HOME", std::nullopt);
    char own[4096];
    ASSERT_NE(::getcwd(own, sizeof own), nullptr);
    Shell without_home = open_sh("pwd");
    EXPECT_TRUE(without_home.wait_for(std::string(own) + "\r\n")) << without_home.seen;
}

TEST_F(LocalShellTest, ResizeClampsThePixelSizeToSixteenBits) {
    Shell shell =
        open_sh("printf ready; read line; "
                "/usr/bin/python3 -c 'import fcntl, struct, termios; "
                "print(struct.unpack(\"4H\", fcntl.ioctl(0, termios.TIOCGWINSZ, bytes(8))))'");
    ASSERT_TRUE(shell.wait_for("ready"));
    ASSERT_TRUE(shell.host->resize(300, 100, 10, 700));
    shell.host->write("\n");
    EXPECT_TRUE(shell.wait_for("(100, 300, 3000, 65535)")) << shell.seen;
}

TEST_F(LocalShellTest, IsClosedOnceTheShellEndsOrItsStatusIsGone) {
    Shell shell = open_sh("read line; exit 0");
    EXPECT_FALSE(shell.host->is_closed());
    shell.host->write("\n");
    EXPECT_TRUE(test::wait_until([&] { return shell.host->is_closed(); }));

    // Someone else reaped the child: its status can no longer be read, and it is gone.
    Shell reaped = open_sh("exit 0");
    ASSERT_EQ(::waitpid(reaped.host->child()->child.pid(), nullptr, 0),
              reaped.host->child()->child.pid());
    EXPECT_TRUE(reaped.host->is_closed());
}

TEST_F(LocalShellTest, AFailedWriteClosesTheHostForGood) {
    // The program lets go of the terminal but keeps running: once the input buffer is full no
    // room can ever come, and the write fails.
    Shell shell = open_sh("exec 0<&- 1>&- 2>&-; exec sleep 30");
    pid_t pid = shell.host->child()->child.pid();
    while (shell.output->receive(20s)) {
    }
    ASSERT_TRUE(shell.output->is_closed()) << "the terminal was never let go";
    shell.host->write(std::string(1 << 20, 'x'));
    EXPECT_TRUE(test::wait_until([&] { return shell.host->is_closed(); }));
    auto program = test::process_info(pid);
    EXPECT_TRUE(program && program->state != 'Z') << "the program still runs";
    EXPECT_FALSE(child_has_exited(*shell.host->child()));
    EXPECT_TRUE(shell.host->is_closed());
}

TEST_F(LocalShellTest, WritesToAShellThatDoesNotReadNeverWait) {
    Shell shell = open_sh("stty raw -echo; printf ready; exec sleep 30");
    ASSERT_TRUE(shell.wait_for("ready"));
    auto started = std::chrono::steady_clock::now();
    shell.host->write(std::string(4 << 20, 'x'));
    shell.host->write("more");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(shell.host->is_closed());
    started = std::chrono::steady_clock::now();
    shell.host.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "dropping the host waited";
}

// Dropping the pane's host and output hangs the shell up; one that ignores the hang-up is
// ended all the same, and nothing of it stays in the process table.
TEST_F(LocalShellTest, DroppingTheHostLeavesNoProcessBehind) {
    Shell shell = open_sh("trap '' HUP; printf ready; exec sleep 30");
    ASSERT_TRUE(shell.wait_for("ready"));
    pid_t session = shell.host->child()->child.pid();
    shell = Shell{};
    EXPECT_TRUE(test::wait_until([&] { return test::session_members(session).empty(); }));
}

TEST_F(LocalShellTest, OutputArrivesCompleteAndInOrderInChunksOfAtMost64KiB) {
    Shell shell = open_sh("stty -opost; seq 1 30000 | head -c 100000");
    std::string expected;
    for (int number = 1; expected.size() < 100000; ++number) {
        expected += std::to_string(number) + "\n";
    }
    expected.resize(100000);
    std::string received;
    int chunks = 0;
    while (auto chunk = shell.output->receive(20s)) {
        EXPECT_LE(chunk->size(), 65536u);
        received += *chunk;
        ++chunks;
    }
    EXPECT_TRUE(shell.output->is_closed());
    EXPECT_GE(chunks, 2);
    EXPECT_EQ(received, expected);
}

// The pane reads a key's answer itself while the reader thread queues the rest: however the
// reads fall between them, the output comes whole and in order. It comes in bursts after
// pauses, as answers do, so that both read.
TEST_F(LocalShellTest, OutputReadForAnAnswerAndByTheReaderThreadKeepsItsOrder) {
    auto session = open_pty_session(
        {"sh",
         {"-c", "stty -opost; i=0; while [ $i -lt 200 ]; do seq $((i * 50 + 1)) $((i * 50 + 50)); "
                "sleep 0.002; i=$((i + 1)); done"},
         {}},
        {}, 80, 24);
    ASSERT_TRUE(session) << session.error().debug_string();
    auto [sender, receiver] = make_output_channel();
    auto reader = std::make_shared<SharedPtyReader>(std::move(session->reader));
    spawn_pty_reader(reader, std::move(sender));
    std::string expected;
    for (int number = 1; number <= 10000; ++number) {
        expected += std::to_string(number) + "\n";
    }
    std::string received;
    std::size_t read_here = 0;
    while (!receiver.is_closed()) {
        received += receiver.take_all();
        std::string answer;
        if (await_answer(*reader, receiver, 1ms, answer)) {
            read_here += answer.size();
            received += answer;
        }
    }
    received += receiver.take_all();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "out of order";
    EXPECT_GT(read_here, 0u) << "every read fell to the reader thread";
}

TEST_F(LocalShellTest, TheReaderStopsAfterItsNextReadOnceTheReceiverIsGone) {
    Shell shell = open_sh("printf ready; read line; printf after; exec sleep 30");
    ASSERT_TRUE(shell.wait_for("ready"));
    EXPECT_EQ(threads_named("pty-reader"), 1);
    shell.output.reset();
    shell.host->write("\n");
    EXPECT_TRUE(test::wait_until([] { return threads_named("pty-reader") == 0; }));
}

std::size_t resident_bytes() {
    auto status = test::read_proc_file("/proc/self/status").value_or("");
    std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// A flood is held back by the channel's bound, whether the pane is stuck or only slow. The
// bound here is smaller than a pane's, so that a slow machine fills it too.
TEST_F(LocalShellTest, APaneRunningYesKeepsMemoryBounded) {
    constexpr std::size_t capacity = 1 << 20;
    constexpr std::size_t largest_chunk = 65536;
    [[maybe_unused]] std::size_t before = resident_bytes();
    auto end = std::chrono::steady_clock::now() + 5s;
    Shell shell = open_shell({"yes", {}, {}}, {}, capacity);

    ASSERT_TRUE(test::wait_until([&] { return shell.output->queued_bytes() >= capacity; }))
        << "the flood did not fill the channel";
    std::this_thread::sleep_for(500ms); // a stuck pane
    EXPECT_LE(shell.output->queued_bytes(), capacity + largest_chunk);

    std::size_t most_queued = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms); // a pane slower than the program
        most_queued = std::max(most_queued, shell.output->queued_bytes());
        shell.output->take_all();
    }
    EXPECT_LE(most_queued, capacity + largest_chunk);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory in quarantine, so the figure means nothing there.
    EXPECT_LT(resident_bytes(), before + 32 * capacity);
#endif
}

// A program that sends queries and never reads its input: the replies wait in the host, which
// keeps at most its cap of them and notes the first one it drops, while typed keys still go in.
TEST_F(LocalShellTest, QueriesFromAProgramThatDoesNotReadKeepMemoryBounded) {
    constexpr std::size_t queries = 10'000'000;
    [[maybe_unused]] constexpr std::size_t stated_bound = 32 << 20;
    Shell shell = open_sh("stty raw -echo; printf ready; exec sleep 30");
    ASSERT_TRUE(shell.wait_for("ready"));
    auto core = vt::TerminalCore::create(shell.host, 80, 24, true);
    ASSERT_TRUE(core) << core.error().debug_string();
    std::string chunk;
    for (int pair = 0; pair < 8192; ++pair) {
        chunk += "\x1b[6n\x1b[c";
    }
    [[maybe_unused]] const std::size_t before = resident_bytes();
    const auto started = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    std::size_t sent = 0;
    for (; sent < queries; sent += 2 * 8192) {
        core->terminal().write(chunk);
    }
    const std::string notes = ::testing::internal::GetCapturedStderr();
    std::printf(
        "%zu queries parsed in %.1f s; %zu replies dropped, %zu bytes pending, "
        "resident memory grew by %zu KiB\n",
        sent, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
        static_cast<std::size_t>(shell.host->dropped_replies()), shell.host->pending_bytes(),
        (resident_bytes() - std::min(before, resident_bytes())) / 1024);

    EXPECT_LE(shell.host->pending_bytes(), reply_queue_cap);
    EXPECT_GT(shell.host->dropped_replies(), queries / 2);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), '\n'), 1) << notes;
    EXPECT_THAT(notes, HasSubstr("dropping replies to terminal queries"));
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(resident_bytes(), before + stated_bound);
#endif

    // A key is never dropped, and waits behind no more than the cap.
    const std::size_t waiting = shell.host->pending_bytes();
    ASSERT_TRUE(core->send_key("a"));
    EXPECT_EQ(shell.host->pending_bytes(), waiting + 1);
    EXPECT_FALSE(shell.host->is_closed());
}

// A large paste reaches a shell as fast as writing the same bytes straight to a pseudo-terminal.
// KORVAN_PASTE_MB sets the size (16 by default, so make test stays short; 100 for the full run).
TEST_F(LocalShellTest, APasteReachesTheShellAtTheSpeedThePtyTakes) {
    const char* size_setting = std::getenv("KORVAN_PASTE_MB");
    const std::size_t megabytes = size_setting != nullptr ? std::stoul(size_setting) : 16;
    std::string text;
    text.reserve(megabytes << 20);
    const std::string line = std::string(79, 'p') + "\n";
    while (text.size() + line.size() <= megabytes << 20) {
        text += line;
    }
    const std::string script = "stty -echo; printf ready; exec cat > /dev/null";
    using Seconds = std::chrono::duration<double>;

    // The pseudo-terminal alone: the prepared bytes written in one go.
    const std::string prepared = vt::prepare_paste(text, false);
    auto pair = pty::open_pty({24, 80, 0, 0});
    ASSERT_TRUE(pair);
    auto reader = pair->master.clone_reader();
    auto writer = pair->master.take_writer();
    ASSERT_TRUE(reader && writer);
    auto child = pty::spawn(std::move(pair->slave), {"sh", {"-c", script}, {}, {}});
    ASSERT_TRUE(child) << child.error().to_string();
    std::string seen(64, '\0');
    std::size_t seen_size = 0;
    while (seen_size < 5) {
        auto count = reader->read(std::span(seen).subspan(seen_size));
        ASSERT_TRUE(count && *count > 0);
        seen_size += *count;
    }
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(writer->write_all(prepared));
    const Seconds direct = std::chrono::steady_clock::now() - started;

    // The same text pasted into a local pane.
    Shell shell = open_sh(script);
    ASSERT_TRUE(shell.wait_for("ready"));
    auto core = vt::TerminalCore::create(shell.host, 80, 24, true);
    ASSERT_TRUE(core);
    started = std::chrono::steady_clock::now();
    core->paste(text);
    ASSERT_TRUE(test::wait_until([&] { return shell.host->pending_bytes() == 0; }, 120s));
    const Seconds pasted = std::chrono::steady_clock::now() - started;

    const double mb = static_cast<double>(text.size()) / (1 << 20);
    std::printf("paste of %.0f MB into cat > /dev/null: pty alone %.2f s (%.0f MB/s), "
                "pasted %.2f s (%.0f MB/s)\n",
                mb, direct.count(), mb / direct.count(), pasted.count(), mb / pasted.count());
    EXPECT_FALSE(shell.host->is_closed());
    EXPECT_LT(pasted.count(), 1.5 * direct.count() + 0.5);
}

// Lines of 79 letters, each ended by LF, and a CR LF and a marker now and then: `size` bytes.
std::string paste_text(std::size_t size) {
    std::string text;
    text.reserve(size);
    for (std::size_t line = 0; text.size() < size; ++line) {
        text.append(std::min<std::size_t>(79, size - text.size()),
                    static_cast<char>('a' + line % 26));
        if (line % 1000 == 0) {
            text += "\x1b[201~\r";
        }
        text += '\n';
    }
    text.resize(size);
    return text;
}

// A program that asks the terminal something while a paste larger than the replies' cap is
// still going in, reads the paste, and then waits for the answer: the answer waits behind the
// paste, and gets there.
TEST_F(LocalShellTest, AReplyWaitsBehindAPasteAndIsNotDropped) {
    constexpr std::size_t size = 4 << 20;
    static_assert(size > reply_queue_cap);
    Shell shell =
        open_sh(fmt::format("stty raw -echo; printf ready; sleep 0.3; printf '\\033[c'; "
                            "head -c {} > /dev/null; head -c 9 | od -An -tx1; printf done",
                            size));
    auto core = vt::TerminalCore::create(shell.host, 80, 24, true);
    ASSERT_TRUE(core) << core.error().debug_string();
    ASSERT_TRUE(shell.wait_for("ready"));
    core->paste(std::string(size, 'p'));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string output;
    while (output.find("done") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && !shell.output->is_closed()) {
        if (auto chunk = shell.output->receive(100ms)) {
            core->terminal().write(*chunk);
            output += *chunk;
        }
    }
    // The answer to DA1, ESC [ ? 6 2 ; 2 2 c.
    EXPECT_THAT(output, HasSubstr("1b 5b 3f 36 32 3b 32 32 63")) << "the program got no answer";
    EXPECT_EQ(shell.host->dropped_replies(), 0u);
}

// A shell that writes what it reads, raw and unechoed, to a file of the test's.
struct CatToFile {
    test::TestFolder folder;
    std::string path = folder.path() / "pasted";
    Shell shell = open_sh(fmt::format("stty raw -echo; printf ready; exec cat > {}", path));
};

// A paste goes out from the text it was handed, with no copy of its size on the way, as
// prepare_paste would make it; the text is let go of once written, and a key typed while the
// paste was still going in comes after it.
TEST_F(LocalShellTest, APasteIsWrittenFromItsOwnTextAndTheKeysAfterItFollow) {
    CatToFile cat;
    Shell& shell = cat.shell;
    const std::string& path = cat.path;
    auto core = vt::TerminalCore::create(shell.host, 80, 24, true);
    ASSERT_TRUE(core);
    core->terminal().write("\x1b[?2004h"); // the program asks for bracketed pastes
    ASSERT_TRUE(shell.wait_for("ready"));

    struct Keeper {
        std::string text;
        std::atomic<bool>* released;
        ~Keeper() { *released = true; }
    };
    std::atomic<bool> released{false};
    auto keeper = std::make_shared<Keeper>(Keeper{paste_text(32 << 20), &released});
    const std::string expected = vt::prepare_paste(keeper->text, true) + "a";
    base::SharedBytes text(keeper->text, keeper);
    keeper.reset();

    large_blocks::made = 0;
    large_blocks::counting = true;
    core->paste(std::move(text));
    ASSERT_TRUE(core->send_key("a"));
    EXPECT_TRUE(test::wait_until([&] { return shell.host->pending_bytes() == 0; }, 60s));
    large_blocks::counting = false;
    EXPECT_EQ(large_blocks::made, 0) << "the paste was copied";
    EXPECT_TRUE(test::wait_until([&] { return released.load(); }));
    EXPECT_TRUE(
        test::wait_until([&] { return std::filesystem::file_size(path) >= expected.size(); }, 20s));
    const std::string written = test::read_file(path);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "the shell got other bytes";
}

// The sanitizer's allocator reports no heap figures: this runs in the plain build alone.
#if !defined(__SANITIZE_ADDRESS__)
// Once a paste is written, nothing of it stays held: neither the text nor a buffer the host
// kept for the next one.
TEST_F(LocalShellTest, AWrittenPasteLeavesNoBufferBehind) {
    Shell shell = open_sh("stty raw -echo; printf ready; exec cat > /dev/null");
    auto core = vt::TerminalCore::create(shell.host, 80, 24, true);
    ASSERT_TRUE(core);
    ASSERT_TRUE(shell.wait_for("ready"));
    const std::string text = paste_text(32 << 20);
    const auto allocated = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const std::size_t before = allocated();
    for (int paste = 0; paste < 2; ++paste) {
        core->paste(text);
        ASSERT_TRUE(test::wait_until([&] { return shell.host->pending_bytes() == 0; }, 60s));
        core->send_key("a"); // a write after the paste, which a kept buffer would serve
        ASSERT_TRUE(test::wait_until([&] { return shell.host->pending_bytes() == 0; }));
    }
    const std::size_t after = allocated();
    EXPECT_LT(after, before + (2 << 20)) << (after - before) / 1024 << " KiB still held";
}
#endif

// Paste text that comes only when the test lets it go, as a clipboard another program is slow to
// hand over does; its wait is bounded, so a host that waits for it on the caller's thread shows
// as a slow call, not a hung test.
struct HeldText {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    bool taken = false;
    bool cancelled = false;

    void release() {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }

    class Source final : public base::PendingBytes {
    public:
        Source(std::shared_ptr<HeldText> held, std::string text)
            : held_(std::move(held)), text_(std::move(text)) {}
        std::optional<base::SharedBytes> take() override {
            std::unique_lock guard(held_->lock);
            held_->taken = true;
            held_->changed.notify_all();
            held_->changed.wait_for(guard, 3s, [&] { return held_->released || held_->cancelled; });
            if (!held_->released || held_->cancelled) {
                return std::nullopt;
            }
            return base::SharedBytes::copy_of(text_);
        }
        void cancel() override {
            std::lock_guard guard(held_->lock);
            held_->cancelled = true;
            held_->changed.notify_all();
        }

    private:
        std::shared_ptr<HeldText> held_;
        std::string text_;
    };
};

// A paste whose text is still on its way costs the caller nothing, and keeps its place: a key
// typed meanwhile goes in after the text, once it comes.
TEST_F(LocalShellTest, APasteStillOnItsWayGoesInBeforeTheKeysTypedAfterIt) {
    CatToFile cat;
    Shell& shell = cat.shell;
    const std::string& path = cat.path;
    auto core = vt::TerminalCore::create(shell.host, 80, 24, true);
    ASSERT_TRUE(core);
    ASSERT_TRUE(shell.wait_for("ready"));

    auto held = std::make_shared<HeldText>();
    const std::string text = "first line\nsecond line\n";
    const auto started = std::chrono::steady_clock::now();
    core->paste_later(std::make_unique<HeldText::Source>(held, text));
    ASSERT_TRUE(core->send_key("a"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms) << "the caller waited for the text";
    EXPECT_GT(shell.host->pending_bytes(), 0u) << "a paste on its way counts as unwritten";

    // The key waits behind the paste.
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard guard(held->lock);
        return held->taken;
    }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "the key went in before the paste";

    held->release();
    const std::string expected = vt::prepare_paste(text, false) + "a";
    EXPECT_TRUE(test::wait_until([&] { return shell.host->pending_bytes() == 0; }));
    EXPECT_TRUE(
        test::wait_until([&] { return std::filesystem::file_size(path) >= expected.size(); }));
    EXPECT_EQ(test::read_file(path), expected);
}

// A paste whose text never comes writes nothing and holds up nothing after it for longer than
// its wait; a host stopped while it waits cancels the wait and stops at once.
TEST_F(LocalShellTest, APasteWhoseTextDoesNotComeWritesNothingAndStopsWithTheHost) {
    CatToFile cat;
    Shell& shell = cat.shell;
    const std::string& path = cat.path;
    auto created = vt::TerminalCore::create(shell.host, 80, 24, true);
    ASSERT_TRUE(created);
    auto core = std::make_unique<vt::TerminalCore>(std::move(*created));
    ASSERT_TRUE(shell.wait_for("ready"));

    auto none = std::make_shared<HeldText>();
    none->cancelled = true; // the source gives up at once, as a fetch that found no text does
    core->paste_later(std::make_unique<HeldText::Source>(none, "never"));
    ASSERT_TRUE(core->send_key("a"));
    EXPECT_TRUE(test::wait_until([&] { return shell.host->pending_bytes() == 0; }));
    EXPECT_TRUE(test::wait_until([&] { return std::filesystem::file_size(path) >= 1; }));
    EXPECT_EQ(test::read_file(path), "a");

    auto held = std::make_shared<HeldText>();
    core->paste_later(std::make_unique<HeldText::Source>(held, "late"));
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard guard(held->lock);
        return held->taken;
    }));
    const auto stopping = std::chrono::steady_clock::now();
    core.reset();
    shell.host.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s) << "the stop waited for the text";
    std::lock_guard guard(held->lock);
    EXPECT_TRUE(held->cancelled);
}

// A host on a raw terminal whose slave end the test reads itself; the program on it, a sleep,
// reads nothing. With `fill`, the terminal's input buffer is filled to the brim before the host
// takes the writer, with `filled` bytes of 'f'.
struct RawLine {
    std::shared_ptr<LocalPtyHost> host;
    int slave = -1;
    std::size_t filled = 0;

    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;
    explicit RawLine(bool fill = false) {
        auto pair = pty::open_pty({24, 80, 0, 0});
        EXPECT_TRUE(pair);
        if (!pair) {
            return;
        }
        slave = ::fcntl(pair->slave.fd(), F_DUPFD_CLOEXEC, 0);
        test::make_raw(slave);
        auto child = pty::spawn(std::move(pair->slave), {"sleep", {"30"}, {}, {}});
        auto writer = pair->master.take_writer();
        EXPECT_TRUE(child && writer);
        if (!child || !writer) {
            return;
        }
        if (fill) {
            filled = test::fill_input(*writer);
        }
        host = std::make_shared<LocalPtyHost>(std::make_shared<SharedChild>(std::move(*child)),
                                              std::move(*writer), std::move(pair->master));
    }
    ~RawLine() {
        host.reset();
        ::close(slave);
    }

    bool readable_now() const {
        pollfd input{slave, POLLIN, 0};
        return ::poll(&input, 1, 0) == 1;
    }

    // The input until `done` holds for it, at most `piece` bytes per read and `pause` after
    // each, or what came within the bound.
    std::string read_until(const std::function<bool(const std::string&)>& done,
                           std::size_t piece = 4096, std::chrono::microseconds pause = {}) const {
        std::string input;
        std::vector<char> buffer(piece);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done(input) && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{slave, POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1) {
                continue;
            }
            ssize_t count = ::read(slave, buffer.data(), buffer.size());
            if (count <= 0) {
                break;
            }
            input.append(buffer.data(), static_cast<std::size_t>(count));
            std::this_thread::sleep_for(pause);
        }
        return input;
    }

    std::string read(std::size_t size) const {
        return read_until([&](const std::string& input) { return input.size() >= size; },
                          std::min<std::size_t>(size, 4096));
    }
};

// With nothing queued and the writer idle, a key or a reply is in the terminal by the time the
// call returns: no wake-up of the writer thread stands between them.
TEST_F(LocalShellTest, AKeyWithNothingQueuedIsInTheTerminalWhenTheWriteReturns) {
    RawLine line;
    ASSERT_TRUE(line.host);
    constexpr int writes = 200;
    int at_once = 0;
    std::string expected;
    std::string input;
    for (int index = 0; index < writes; ++index) {
        const std::string bytes = index % 2 == 0
                                      ? std::string(1, static_cast<char>('a' + index % 26))
                                      : fmt::format("\x1b[{};1R", index);
        if (index % 2 == 0) {
            line.host->write(bytes);
        } else {
            line.host->write_reply(bytes);
        }
        at_once += line.readable_now() ? 1 : 0;
        expected += bytes;
        input += line.read(bytes.size());
    }
    EXPECT_EQ(at_once, writes) << "writes that waited for the writer thread";
    EXPECT_EQ(input, expected);
    EXPECT_EQ(line.host->pending_bytes(), 0u);
}

// Keys and replies typed while pastes drain into a program that reads slowly, and after them,
// go in in the order they were given: nothing overtakes a paste the writer is still writing,
// nothing is lost or doubled.
TEST_F(LocalShellTest, KeysAndRepliesTypedDuringAPasteKeepTheirOrder) {
    RawLine line;
    ASSERT_TRUE(line.host);
    const std::string text = paste_text(256 << 10);
    const std::string pasted = vt::prepare_paste(text, false);
    const std::string last = "<end>";
    auto reader = std::async(std::launch::async, [&] {
        return line.read_until([&](const std::string& input) { return input.ends_with(last); },
                               1024, 100us);
    });

    std::string expected;
    int index = 0;
    auto type = [&] {
        const std::string bytes = fmt::format("<{}{}>", index % 2 == 0 ? 'k' : 'r', index);
        if (index % 2 == 0) {
            line.host->write(bytes);
        } else {
            line.host->write_reply(bytes);
        }
        expected += bytes;
        ++index;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int during = 0;
    for (int round = 0; round < 8; ++round) {
        line.host->write_paste(base::SharedBytes::copy_of(text), false);
        expected += pasted;
        // The keys come once the writer is into the paste, where a write of the caller's own
        // would overtake the rest of it.
        while (line.host->pending_bytes() == pasted.size() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        while (line.host->pending_bytes() > 0 && std::chrono::steady_clock::now() < deadline) {
            type();
            ++during;
            std::this_thread::sleep_for(200us);
        }
        for (int after = 0; after < 10; ++after) {
            type();
        }
    }
    EXPECT_GE(during, 8) << "the pastes drained before the keys came";
    line.host->write(last);
    expected += last;

    const std::string input = reader.get();
    EXPECT_EQ(input.size(), expected.size());
    EXPECT_TRUE(input == expected) << "the terminal got other bytes, or in another order";
    EXPECT_EQ(line.host->dropped_replies(), 0u);
}

// On a full terminal a key and a reply return at once and wait their turn; they follow what
// filled it, in order, once the program reads.
TEST_F(LocalShellTest, WritesToAFullTerminalReturnAtOnceAndFollowInOrder) {
    RawLine line(true);
    ASSERT_TRUE(line.host);
    ASSERT_GT(line.filled, 0u);
    const std::string typed = "key\x1b[0nmore";
    auto writes = std::async(std::launch::async, [&] {
        line.host->write("key");
        line.host->write_reply("\x1b[0n");
        line.host->write("more");
    });
    // A write that waited for room would hang here: the slave is read all the same, which ends
    // it.
    EXPECT_EQ(writes.wait_for(1s), std::future_status::ready) << "a write waited for room";
    EXPECT_EQ(line.host->pending_bytes(), typed.size());
    const std::string input = line.read(line.filled + typed.size());
    EXPECT_TRUE(input == std::string(line.filled, 'f') + typed)
        << "the terminal got other bytes, or in another order";
    EXPECT_TRUE(test::wait_until([&] { return line.host->pending_bytes() == 0; }));
    EXPECT_FALSE(line.host->is_closed());
}

} // namespace
} // namespace korvan::app
