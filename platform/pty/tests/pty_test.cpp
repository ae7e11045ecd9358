/*
 * Runs real programs such as sh, cat, ls and sleep on pseudo-terminals and checks what they see,
 * what they write and what remains after them. Most tests go through start, which opens a terminal
 * and spawns a command on its slave end, then gather output with read_to_end and the exit status
 * with wait_exit. Tests that need a failing spawn or the slave end itself call open_pty directly.
 * The fixture looks at descriptors and children once a test body is over, so the body's locals
 * must have released their masters and children by then.
 */
#include "process_check.hpp"
#include "raw_terminal.hpp"

#include <korvan/pty/pty.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace korvan::pty {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Members are destroyed in reverse order, so the child is released while its master end is still
// open.
struct Started {
    PtyMaster master;
    Child child;
};

// The error texts are evaluated only when the check before them fails, so error() is never called
// on a success. The slave end moves into spawn, which leaves this process with the master alone.
Started start(const Command& command, WindowSize size = {24, 80, 0, 0}) {
    auto pair = open_pty(size);
    EXPECT_TRUE(pair) << pair.error().to_string();
    auto child = spawn(std::move(pair->slave), command);
    EXPECT_TRUE(child) << child.error().to_string();
    return Started{std::move(pair->master), std::move(*child)};
}

// Everything the program writes until the end of output, read on a helper thread so that a
// program that never ends fails the test instead of hanging it.
std::string read_to_end(PtyMaster& master) {
    auto reader = master.clone_reader();
    EXPECT_TRUE(reader);
    auto output = std::async(std::launch::async, [reader = std::move(*reader)]() mutable {
        std::string text;
        char buffer[4096];
        // A failed read ends the loop just as a count of zero does; the text gathered so far is
        // returned either way.
        while (auto count = reader.read(buffer)) {
            if (*count == 0) {
                break;
            }
            text.append(buffer, *count);
        }
        return text;
    });
    EXPECT_EQ(output.wait_for(20s), std::future_status::ready) << "output never ended";
    return output.get();
}

// Polls until the child has exited. Empty when try_wait fails or the bound of wait_until passes
// first, so comparing the result with an expected status fails in both cases.
std::optional<ExitStatus> wait_exit(Child& child) {
    std::optional<ExitStatus> status;
    test::wait_until([&] {
        auto result = child.try_wait();
        if (result && *result) {
            status = **result;
        }
        // An error stops the polling at once instead of using up the whole bound.
        return status.has_value() || !result;
    });
    return status;
}

// Every test leaves the process as it found it: no new descriptor and no child, zombie or not.
class PtyTest : public ::testing::Test {
protected:
    void SetUp() override { descriptors_ = test::open_descriptors(); }
    // Runs after the test body's locals are destroyed. Both checks wait, because cleanup may still
    // be going on in the background.
    void TearDown() override {
        EXPECT_TRUE(test::wait_until([] { return test::children().empty(); }))
            << "a child was left behind";
        // The sets must be equal, so a descriptor of the test process that was closed by mistake
        // fails here as well as one left open.
        EXPECT_TRUE(test::wait_until([&] { return test::open_descriptors() == descriptors_; }))
            << "a descriptor was left open";
    }

private:
    std::set<int> descriptors_;
};

TEST_F(PtyTest, RunsTheCommandWithItsArgumentsEnvironmentAndFolder) {
    ::setenv("KORVAN_PTY_TEST_PARENT", "inherited", 1);
    ::setenv("KORVAN_PTY_TEST_OVERRIDE", "parent", 1);
    // After the script, sh takes the next argument as $0, so "first argument" becomes $1. The
    // shell corrects an inherited PWD that does not name its folder, which makes $PWD show the
    // chdir to /usr.
    Command command{"sh",
                    {"-c",
                     "printf '%s|%s|%s|%s' \"$1\" \"$PWD\" \"$KORVAN_PTY_TEST_PARENT\" "
                     "\"$KORVAN_PTY_TEST_OVERRIDE\"; exit 3",
                     "sh", "first argument"},
                    "/usr",
                    {{"KORVAN_PTY_TEST_OVERRIDE", "child"}}};
    auto [master, child] = start(command);
    EXPECT_EQ(read_to_end(master), "first argument|/usr|inherited|child");
    EXPECT_EQ(wait_exit(child), (ExitStatus{3, 0}));
    ::unsetenv("KORVAN_PTY_TEST_PARENT");
    ::unsetenv("KORVAN_PTY_TEST_OVERRIDE");
}

// The program leads a new session on the terminal, and nothing of this process's signal set-up
// or descriptors reaches it.
TEST_F(PtyTest, StartsTheProgramCleanInItsOwnSession) {
    // A blocked signal mask and ignored signals both survive exec, so SIGUSR2 and SIGPIPE would
    // show up in the program if the child did not reset them.
    sigset_t blocked;
    sigset_t previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
    struct sigaction ignore {};
    struct sigaction previous_pipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_pipe);
    int inheritable = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC on purpose
    ASSERT_GE(inheritable, 0);

    // /proc/self is resolved by cat, so it prints its own records. The changed signal state and
    // the open descriptor must stay in place until both programs have been spawned.
    auto [master, child] = start({"cat", {"/proc/self/stat", "/proc/self/status"}, {}, {}});
    std::string status = read_to_end(master);
    // Starts while the first master is still open, so that descriptor would be listed too if it
    // leaked.
    auto [lister_master, lister] = start({"ls", {"-1", "/proc/self/fd"}, {}, {}});
    std::string descriptors = read_to_end(lister_master);

    ::close(inheritable);
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

    // pid (comm) state ppid pgrp session tty_nr tpgid
    std::istringstream stat(status.substr(status.find(')') + 1));
    char state;
    long parent, group, session, terminal, foreground;
    stat >> state >> parent >> group >> session >> terminal >> foreground;
    // setsid makes the child leader of a new session and a new group, so both ids equal its pid;
    // taking the controlling terminal puts that group in the foreground.
    EXPECT_EQ(session, child.pid());
    EXPECT_EQ(group, child.pid());
    EXPECT_NE(terminal, 0) << "no controlling terminal";
    EXPECT_EQ(foreground, child.pid());
    EXPECT_THAT(status, HasSubstr("SigBlk:\t0000000000000000"));
    // The mask has one bit per signal, 64 in all, so this also covers the real-time signals glibc
    // reserves, which the child resets by raw system call.
    EXPECT_THAT(status, HasSubstr("SigIgn:\t0000000000000000"));
    // ls sees its three streams and the folder it is listing.
    EXPECT_EQ(descriptors, "0\r\n1\r\n2\r\n3\r\n");
}

TEST_F(PtyTest, ReportsAFailedStartBeforeReturning) {
    struct Case {
        Command command;
        std::string operation;
        int error_number;
    };
    char not_executable[] = "/tmp/korvan-pty-test-XXXXXX";
    int file = ::mkstemp(not_executable); // mode 0600: no execute bit for anyone
    ASSERT_GE(file, 0);
    ::close(file);
    std::string text_file = not_executable;
    // A bare name is looked up in each PATH folder, while a name with a slash is tried as it is.
    // In the last case sh exists, but chdir comes before exec and is the stage reported.
    const Case cases[] = {
        {{"/nonexistent", {}, {}, {}}, "exec /nonexistent", ENOENT},
        {{"korvan-no-such-program", {}, {}, {}}, "exec korvan-no-such-program", ENOENT},
        {{text_file, {}, {}, {}}, "exec " + text_file, EACCES},
        {{"sh", {}, "/nonexistent-folder", {}}, "chdir /nonexistent-folder", ENOENT},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.command.program);
        auto pair = open_pty({24, 80, 0, 0});
        ASSERT_TRUE(pair);
        auto child = spawn(std::move(pair->slave), test_case.command);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().operation(), test_case.operation);
        EXPECT_EQ(child.error().error_number(), test_case.error_number);
    }
    ::unlink(not_executable);
    EXPECT_EQ(PtyError("exec /nonexistent", ENOENT).to_string(),
              "exec /nonexistent: No such file or directory");
    EXPECT_EQ(PtyError("exec /nonexistent", ENOENT).debug_string(),
              "PtyError { operation: \"exec /nonexistent\", errno: ENOENT }");
}

TEST_F(PtyTest, ResizeReachesTheProgram) {
    // The shell blocks in read until a line arrives, so stty cannot run before the resize below.
    auto [master, child] = start({"sh", {"-c", "read line; stty size"}, {}, {}});
    ASSERT_TRUE(master.resize({30, 100, 1000, 600}));
    EXPECT_EQ(master.window_size(), (WindowSize{30, 100, 1000, 600}));
    auto writer = master.take_writer();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(master.take_writer()) << "the writer can be taken once";
    ASSERT_TRUE(writer->write_all("go\n"));
    // The first line is the terminal's echo of the input; stty then prints rows and columns.
    // Output processing turns each newline into \r\n.
    EXPECT_EQ(read_to_end(master), "go\r\n30 100\r\n");
}

TEST_F(PtyTest, ReleasingTheMasterEndsBlockedReadsAndWrites) {
    // In raw mode a full input buffer holds back the writer (canonical mode would discard), and
    // after its "ready" the program writes nothing more, so the reader waits too.
    auto [master, child] =
        start({"sh", {"-c", "stty raw -echo; printf ready; exec sleep 30"}, {}, {}});
    auto reader = master.clone_reader();
    auto writer = master.take_writer();
    ASSERT_TRUE(reader && writer);
    std::string ready;
    // Asks only for the bytes still missing: after "rea" the next read takes at most 2.
    while (ready.size() < 5) {
        char buffer[5];
        auto count = reader->read(std::span<char>(buffer, 5 - ready.size()));
        ASSERT_TRUE(count && *count > 0);
        ready.append(buffer, *count);
    }
    ASSERT_EQ(ready, "ready");
    auto read = std::async(std::launch::async, [&] {
        char buffer[16];
        return reader->read(buffer);
    });
    // 1 MiB is far more than the terminal's input buffer holds, and sleep never reads, so the
    // write has to block.
    auto write = std::async(std::launch::async,
                            [&] { return writer->write_all(std::string(1 << 20, 'x')); });
    EXPECT_EQ(write.wait_for(200ms), std::future_status::timeout);
    { PtyMaster released = std::move(master); }
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
    // A release looks like the end of output to the reader, but is an error for the writer, whose
    // bytes were not all taken.
    EXPECT_EQ(read.get(), 0u);
    EXPECT_FALSE(write.get());
}

// The attempt that never waits: 0 on a full terminal, the bytes once there is room, a failure
// once the master end is released.
TEST_F(PtyTest, TryWriteNeverWaits) {
    auto pair = open_pty({24, 80, 0, 0});
    ASSERT_TRUE(pair);
    test::make_raw(pair->slave.fd());
    auto writer = pair->master.take_writer();
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->try_write(""), 0u);
    // An attempt on the full terminal that waited would hang the test: past the bound, the
    // release of the master end ends it.
    auto filling = std::async(std::launch::async, [&] { return test::fill_input(*writer); });
    const bool prompt = filling.wait_for(10s) == std::future_status::ready;
    if (!prompt) {
        // The future's destructor waits for its thread, so a stuck attempt must be ended before
        // the assertion below leaves the test.
        PtyMaster released = std::move(pair->master);
    }
    ASSERT_TRUE(prompt) << "try_write waited for room";
    const std::size_t filled = filling.get();
    EXPECT_GT(filled, 0u);
    EXPECT_EQ(writer->try_write("x"), 0u);

    std::string input;
    char buffer[4096];
    // Reads only while bytes are still owed, because one read more would block on the empty
    // terminal.
    while (input.size() < filled) {
        ssize_t count = ::read(pair->slave.fd(), buffer, sizeof buffer);
        ASSERT_GT(count, 0);
        input.append(buffer, static_cast<std::size_t>(count));
    }
    // Also shows that the refused "x" left nothing in the buffer.
    EXPECT_EQ(input, std::string(filled, 'f'));
    EXPECT_TRUE(test::wait_until([&] {
        auto count = writer->try_write("x");
        return count && *count == 1;
    })) << "room never came back";

    { PtyMaster released = std::move(pair->master); }
    auto count = writer->try_write("x");
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().error_number(), EBADF);
}

// Releasing a child hangs up its group and escalates until it is gone, whatever it ignores.
TEST_F(PtyTest, ReleasingAChildLeavesNoProcessBehind) {
    struct Case {
        const char* name;
        Command command;
        // A stopped process does not act on a hang-up until it is continued, so releasing it takes
        // more than SIGHUP.
        bool stop_first;
    };
    const Case cases[] = {
        {"ends on hang-up", {"sleep", {"30"}, {}, {}}, false},
        {"stopped", {"sleep", {"30"}, {}, {}}, true},
        {"job in its group", {"sh", {"-c", "sleep 30 & sleep 30"}, {}, {}}, false},
        {"ignores SIGHUP", {"sh", {"-c", "trap '' HUP; exec sleep 30"}, {}, {}}, false},
        {"ignores SIGHUP and SIGTERM",
         {"sh", {"-c", "trap '' HUP TERM; exec sleep 30"}, {}, {}},
         false},
    };
    // Kept outside the inner scope, since the pids are needed after the children are released at
    // its end.
    std::vector<pid_t> sessions;
    {
        std::vector<Started> started;
        for (const auto& test_case : cases) {
            started.push_back(start(test_case.command));
            if (test_case.stop_first) {
                ::kill(started.back().child.pid(), SIGSTOP);
            }
            sessions.push_back(started.back().child.pid());
        }
        // Let the shells install their traps before the hang-up.
        ASSERT_TRUE(test::wait_until([&] {
            for (pid_t leader : sessions) {
                auto info = test::process_info(leader);
                if (!info) {
                    return false;
                }
            }
            for (std::size_t index = 0; index < std::size(cases); ++index) {
                // The case names steer this check: a case whose shell sets a trap must have a name
                // that starts with "ignores", or the release may come before the trap.
                if (std::string(cases[index].name).starts_with("ignores")) {
                    auto text = test::read_proc_file("/proc/" + std::to_string(sessions[index]) +
                                                     "/status");
                    std::istringstream status(text.value_or(""));
                    std::string line;
                    bool ignoring = false;
                    while (std::getline(status, line)) {
                        // The search starts at 7, just past "SigIgn:". With SIGHUP ignored the
                        // line ends in 0000000000000001 and the 1 is found; with nothing ignored
                        // there are only zeros and the tab. Ignored signals survive exec, so it
                        // holds for sh and for the sleep that replaces it.
                        if (line.starts_with("SigIgn:") &&
                            line.find_first_not_of("0\t", 7) != std::string::npos) {
                            ignoring = true;
                        }
                    }
                    if (!ignoring) {
                        return false;
                    }
                }
            }
            return true;
        }));
    }
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].name);
        // Searches by session rather than by parent: a background job whose shell has died gets
        // another parent, so the fixture's check for children would miss it.
        EXPECT_TRUE(test::wait_until([&] {
            return test::session_members(sessions[index]).empty();
        })) << "a process of the session survived";
    }
}

} // namespace
} // namespace korvan::pty
