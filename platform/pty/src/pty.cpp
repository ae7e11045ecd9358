/*
 * Opens pseudo-terminals and moves bytes through their master end. The master end, its readers and
 * its writer share one PtyLine holding the non-blocking descriptor and an eventfd. Reads and
 * writes try the descriptor first and sleep in wait_ready only when it has nothing to give or no
 * room. Releasing the master end signals the eventfd, which wakes every sleeper and makes later
 * calls end at once, while the descriptors themselves stay open until the last sharer is gone.
 */
#include "line.hpp"

#include <korvan/pty/pty.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace korvan::pty {

using detail::PtyLine;
using detail::UniqueFd;

PtyError::PtyError(std::string operation, int error_number)
    : operation_(std::move(operation)), error_number_(error_number) {}

std::string PtyError::to_string() const {
    // Null for a number the C library does not know; the message then carries the bare number.
    const char* description = strerrordesc_np(error_number_);
    if (description == nullptr) {
        return fmt::format("{}: error {}", operation_, error_number_);
    }
    return fmt::format("{}: {}", operation_, description);
}

std::string PtyError::debug_string() const {
    const char* name = strerrorname_np(error_number_);
    if (name == nullptr) {
        return fmt::format("PtyError {{ operation: \"{}\", errno: {} }}", operation_,
                           error_number_);
    }
    return fmt::format("PtyError {{ operation: \"{}\", errno: {} }}", operation_, name);
}

namespace {

// The time one read call keeps asking again before it sleeps in poll.
constexpr auto kStreamingSpin = std::chrono::microseconds(50);

PtyError last_error(std::string operation) {
    return PtyError(std::move(operation), errno);
}

// A zero timeout makes this a plain look at the eventfd, which is readable from the moment
// release() has written to it.
bool is_released(const PtyLine& line) {
    pollfd released{line.released.get(), POLLIN, 0};
    return ::poll(&released, 1, 0) > 0;
}

// Waits until the master is ready for `events` or the line is released. Answers false when
// released; waiting for room fails once the terminal is hung up.
std::expected<bool, PtyError> wait_ready(const PtyLine& line, short events) {
    std::array<pollfd, 2> fds{{{line.master.get(), events, 0}, {line.released.get(), POLLIN, 0}}};
    while (true) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error("poll"));
        }
        // Tested before the master's own events, so a release wins even when output is waiting.
        if (fds[1].revents != 0) {
            return false;
        }
        if ((events & POLLOUT) != 0 && (fds[0].revents & POLLOUT) == 0) {
            // Hung up: no slave descriptor is left, so no room will ever come.
            return std::unexpected(PtyError("write", EIO));
        }
        // For POLLIN a hang-up also counts as ready: the next read then meets EIO, which read_now
        // turns into the end of output.
        return true;
    }
}

} // namespace

std::expected<std::optional<std::size_t>, PtyError> PtyReader::read_now(std::span<char> buffer) {
    // This reader's share of the line keeps the descriptor open, so without this check a read
    // could still return output after the master end was released.
    if (is_released(*line_)) {
        return 0;
    }
    while (true) {
        const ssize_t count = ::read(line_->master.get(), buffer.data(), buffer.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return std::nullopt;
        }
        if (errno == EIO) {
            // The last slave descriptor was closed: the program and everything it started have
            // let go of the terminal.
            return 0;
        }
        return std::unexpected(last_error("read"));
    }
}

std::expected<std::size_t, PtyError> PtyReader::read(std::span<char> buffer,
                                                     std::unique_lock<std::mutex>* held) {
    // While output streams, the next piece is usually a few microseconds away: the kernel hands
    // a pseudo-terminal's output over a few hundred bytes to 4 KiB at a time. Asking again for a
    // moment before going to sleep spares the writer a wake-up of this thread per piece, which
    // is what limits a flood; an idle terminal sleeps after one such moment.
    const auto spin_until = std::chrono::steady_clock::now() + kStreamingSpin;
    while (true) {
        if (held != nullptr && !held->owns_lock()) {
            held->lock();
        }
        auto count = read_now(buffer);
        if (!count) {
            return std::unexpected(count.error());
        }
        // This asks whether the optional holds a count, not whether the count is above zero: a
        // held 0 is the end of output and is returned as well.
        if (*count) {
            return **count;
        }
        if (held != nullptr) {
            // Let go before yielding or sleeping so that another holder can call read_now
            // meanwhile. That holder may take the output that ends the wait, in which case the
            // loop finds nothing and waits again.
            held->unlock();
        }
        if (std::chrono::steady_clock::now() < spin_until) {
            ::sched_yield();
            continue;
        }
        auto ready = wait_ready(*line_, POLLIN);
        if (!ready || !*ready) {
            // The other returns leave with the lock still held from the attempt; here it was let
            // go for the wait and must be taken back to keep that promise.
            if (held != nullptr) {
                held->lock();
            }
            return ready ? std::expected<std::size_t, PtyError>(0) : std::unexpected(ready.error());
        }
    }
}

// Each round removes at least one byte, so the loop ends. After a failure part of the text may
// already be with the terminal, and the error does not say how much.
std::expected<void, PtyError> PtyWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto count = write_some(bytes);
        if (!count) {
            return std::unexpected(count.error());
        }
        bytes.remove_prefix(*count);
    }
    return {};
}

std::expected<std::size_t, PtyError> PtyWriter::write_some(std::string_view bytes) {
    while (true) {
        auto count = try_write(bytes);
        // Empty input must leave here: try_write answers 0 for it just as for a full terminal, and
        // waiting for room would make no progress.
        if (!count || *count > 0 || bytes.empty()) {
            return count;
        }
        auto ready = wait_ready(*line_, POLLOUT);
        if (!ready) {
            return std::unexpected(ready.error());
        }
        if (!*ready) {
            return std::unexpected(PtyError("write", EBADF));
        }
    }
}

std::expected<std::size_t, PtyError> PtyWriter::try_write(std::string_view bytes) {
    if (bytes.empty()) {
        return 0;
    }
    while (true) {
        // Asked again after each interrupted write, so a release during the interruption is
        // noticed before more input is sent.
        if (is_released(*line_)) {
            return std::unexpected(PtyError("write", EBADF));
        }
        ssize_t count = ::write(line_->master.get(), bytes.data(), bytes.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return 0;
        }
        return std::unexpected(last_error("write"));
    }
}

PtyMaster& PtyMaster::operator=(PtyMaster&& other) noexcept {
    // Assigning to itself would otherwise release the line it is meant to keep.
    if (this != &other) {
        release();
        line_ = std::move(other.line_);
    }
    return *this;
}

PtyMaster::~PtyMaster() {
    release();
}

void PtyMaster::release() {
    // Null after a move, so a moved-from master end signals nothing.
    if (line_) {
        // Readers and writers poll this descriptor; a count that is never read keeps it
        // readable for all of them.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(line_->released.get(), &one, sizeof one);
        // Drops only this share. Readers and writers still hold theirs, so the descriptor number
        // cannot be closed and reused under a call in progress.
        line_.reset();
    }
}

std::expected<PtyReader, PtyError> PtyMaster::clone_reader() const {
    // Readers share one descriptor, so output taken by one is not seen by another.
    return PtyReader(line_);
}

std::expected<PtyWriter, PtyError> PtyMaster::take_writer() {
    // The exchange sets the flag and tells its old value in one step, so of two threads asking at
    // once only one gets the writer. The flag is not cleared when that writer goes away.
    if (line_->writer_taken.exchange(true)) {
        return std::unexpected(PtyError("take writer", EBUSY));
    }
    return PtyWriter(line_);
}

std::expected<void, PtyError> PtyMaster::resize(WindowSize size) const {
    winsize record{};
    record.ws_row = size.rows;
    record.ws_col = size.cols;
    record.ws_xpixel = size.pixel_width;
    record.ws_ypixel = size.pixel_height;
    // The kernel sends SIGWINCH to the terminal's foreground process group.
    if (::ioctl(line_->master.get(), TIOCSWINSZ, &record) < 0) {
        return std::unexpected(last_error("TIOCSWINSZ"));
    }
    return {};
}

std::expected<WindowSize, PtyError> PtyMaster::window_size() const {
    winsize record{};
    if (::ioctl(line_->master.get(), TIOCGWINSZ, &record) < 0) {
        return std::unexpected(last_error("TIOCGWINSZ"));
    }
    return WindowSize{record.ws_row, record.ws_col, record.ws_xpixel, record.ws_ypixel};
}

PtySlave& PtySlave::operator=(PtySlave&& other) noexcept {
    if (this != &other) {
        // With 5 here and 7 in the other, the inner exchange leaves the other at -1, the outer one
        // stores 7 here, and 5 is closed at the end of the block.
        UniqueFd old(std::exchange(fd_, std::exchange(other.fd_, -1)));
    }
    return *this;
}

PtySlave::~PtySlave() {
    // Closes the descriptor as it goes out of scope; the -1 of a moved-from slave is skipped.
    UniqueFd owned(fd_);
}

std::expected<PtyPair, PtyError> open_pty(WindowSize size) {
    // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
    // O_NONBLOCK is what makes the reads and writes above answer EAGAIN instead of blocking where
    // a release could not wake them.
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!master) {
        return std::unexpected(last_error("posix_openpt"));
    }
    if (::grantpt(master.get()) < 0) {
        return std::unexpected(last_error("grantpt"));
    }
    // The slave end cannot be opened until it is unlocked, so this comes before the open below.
    if (::unlockpt(master.get()) < 0) {
        return std::unexpected(last_error("unlockpt"));
    }
    std::array<char, PATH_MAX> name{};
    if (int error = ::ptsname_r(master.get(), name.data(), name.size()); error != 0) {
        return std::unexpected(PtyError("ptsname_r", error));
    }
    // Opened without O_NONBLOCK, unlike the master, so a program started on it gets an ordinary
    // blocking terminal.
    UniqueFd slave(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        return std::unexpected(last_error(fmt::format("open {}", name.data())));
    }
    // The terminal carries UTF-8 both ways, so canonical-mode erase removes whole characters.
    termios modes{};
    // A failure here is not reported: the terminal is still usable without the flag.
    if (::tcgetattr(slave.get(), &modes) == 0) {
        modes.c_iflag |= IUTF8;
        ::tcsetattr(slave.get(), TCSANOW, &modes);
    }
    UniqueFd released(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!released) {
        return std::unexpected(last_error("eventfd"));
    }
    // Up to here each descriptor has its own owner, so an early return closes what was opened;
    // from here the line and the pair own them.
    auto line = std::make_shared<PtyLine>();
    line->master = std::move(master);
    line->released = std::move(released);
    PtyPair pair{PtyMaster(std::move(line)), PtySlave(slave.release())};
    if (auto resized = pair.master.resize(size); !resized) {
        return std::unexpected(resized.error());
    }
    return pair;
}

} // namespace korvan::pty
