#pragma once

// Pseudo-terminals for local shells: a master/slave pair opened at a size, a program started in
// a new session whose controlling terminal is the slave end, and on the master end a reader, a
// writer and resizing. Every descriptor made here is close-on-exec, so one shell never inherits
// another's master and a closed pane really hangs up.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace korvan::pty {

// The kernel's window-size record: 16 bits per field.
struct WindowSize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    std::uint16_t pixel_width = 0;
    std::uint16_t pixel_height = 0;

    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// A failed system call: what was attempted and the errno it gave.
class PtyError {
public:
    PtyError(std::string operation, int error_number);

    const std::string& operation() const { return operation_; }
    int error_number() const { return error_number_; }

    // "exec /nonexistent: No such file or directory"
    std::string to_string() const;
    // PtyError { operation: "exec /nonexistent", errno: ENOENT }
    std::string debug_string() const;

private:
    std::string operation_;
    int error_number_;
};

namespace detail {
struct PtyLine;
}

struct PtyPair;
std::expected<PtyPair, PtyError> open_pty(WindowSize size);

// The shell's output. Reading blocks until output arrives; 0 bytes is the end of output: every
// slave descriptor was closed (the kernel answers EIO) or the master end was released.
class PtyReader {
public:
    // With `held`, each attempt to read is made with it locked, and it is let go while the
    // reader waits: it comes back locked, so that what was read can be passed on before another
    // holder of the lock reads (read_now) after it.
    std::expected<std::size_t, PtyError> read(std::span<char> buffer,
                                              std::unique_lock<std::mutex>* held = nullptr);
    // One read of what the terminal holds now, without waiting: none when it holds nothing.
    std::expected<std::optional<std::size_t>, PtyError> read_now(std::span<char> buffer);

private:
    friend class PtyMaster;
    explicit PtyReader(std::shared_ptr<detail::PtyLine> line) : line_(std::move(line)) {}
    std::shared_ptr<detail::PtyLine> line_;
};

// The shell's input. A write waits while the terminal's input buffer is full and fails once the
// master end is released or the slave side is gone.
class PtyWriter {
public:
    std::expected<void, PtyError> write_all(std::string_view bytes);
    // One write of as much of `bytes` as the terminal takes now, after waiting for room if it
    // has none: the count written, at least 1 for bytes that are not empty.
    std::expected<std::size_t, PtyError> write_some(std::string_view bytes);
    // One write of as much of `bytes` as the terminal takes now, without waiting: the count
    // written, 0 when it has no room. Fails as write_some does.
    std::expected<std::size_t, PtyError> try_write(std::string_view bytes);

private:
    friend class PtyMaster;
    explicit PtyWriter(std::shared_ptr<detail::PtyLine> line) : line_(std::move(line)) {}
    std::shared_ptr<detail::PtyLine> line_;
};

class PtyMaster {
public:
    PtyMaster(PtyMaster&&) noexcept = default;
    PtyMaster& operator=(PtyMaster&&) noexcept;
    // Releasing the master end closes the terminal for its reader and writer too: a blocked
    // read returns end of output and a blocked write fails.
    ~PtyMaster();

    std::expected<PtyReader, PtyError> clone_reader() const;
    // The writer can be taken once.
    std::expected<PtyWriter, PtyError> take_writer();
    std::expected<void, PtyError> resize(WindowSize size) const;
    std::expected<WindowSize, PtyError> window_size() const;

private:
    friend std::expected<PtyPair, PtyError> open_pty(WindowSize size);
    explicit PtyMaster(std::shared_ptr<detail::PtyLine> line) : line_(std::move(line)) {}
    void release();
    std::shared_ptr<detail::PtyLine> line_;
};

class PtySlave {
public:
    PtySlave(PtySlave&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    PtySlave& operator=(PtySlave&& other) noexcept;
    ~PtySlave();

    int fd() const { return fd_; }

private:
    friend std::expected<PtyPair, PtyError> open_pty(WindowSize size);
    explicit PtySlave(int fd) : fd_(fd) {}
    int fd_;
};

struct PtyPair {
    PtyMaster master;
    PtySlave slave;
};

struct Command {
    std::string program; // searched in the PATH of the child's environment when it has no '/'
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    // Set on top of this process's environment; a later set of the same name replaces it.
    std::map<std::string, std::string> env;
};

struct ExitStatus {
    int code = 0;   // the exit code, when the child exited
    int signal = 0; // the signal that ended it, or 0

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started program. Releasing it hangs up the program's process group (SIGHUP), then sends
// SIGTERM and SIGKILL after a grace period each, and reaps it; the waiting happens on a
// background thread so the release itself never blocks.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }

    // Non-blocking: the exit status once the program has ended, nothing while it runs. The
    // program stays a zombie until the Child is released, so its process group cannot be reused
    // before it is hung up. ECHILD means someone else reaped it.
    std::expected<std::optional<ExitStatus>, PtyError> try_wait();

private:
    friend std::expected<Child, PtyError> spawn(PtySlave slave, const Command& command);
    Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    void release() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;    // -1 where the kernel has no pidfd_open
    bool gone_ = false; // reaped by someone else: its pid may already belong to another process
};

// Starts the command in a new session whose controlling terminal is the slave end, with the
// default signal mask and dispositions. A failure to change directory or to run the program is
// reported here, before this returns. The slave end is released either way.
std::expected<Child, PtyError> spawn(PtySlave slave, const Command& command);

} // namespace korvan::pty
