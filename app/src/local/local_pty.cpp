#include "errors.hpp"
#include "shell_rc.hpp"

#include <korvan/app/local_pty.hpp>
#include <korvan/base/result.hpp>
#include <korvan/base/thread.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/os/environment.hpp>
#include <korvan/vt/paste.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

namespace korvan::app {

namespace {

// One read of the reader thread, and so the largest chunk it hands over.
constexpr std::size_t reader_buffer_size = 65536;

// How much of a paste's text the writer prepares at a time; each slice is written before the
// next is prepared.
constexpr std::size_t paste_slice_size = 65536;

// What a paste whose text has not come yet counts in pending_: something is still to be written.
constexpr std::size_t paste_on_its_way = 1;

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

std::string_view file_name_of(std::string_view program) {
    std::size_t slash = program.rfind('/');
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

} // namespace

std::string shell_program_name() {
    if (auto shell = os::env_text("KORVAN_SHELL");
        shell && !base::trim_white_space(*shell).empty()) {
        return std::string(file_name_of(*shell));
    }
    return "bash";
}

ShellSpec shell_spec_from_env() {
    if (auto shell = os::env_text("KORVAN_SHELL");
        shell && !base::trim_white_space(*shell).empty()) {
        return ShellSpec{*shell, {}, {}};
    }
    auto rc = shell_rc_path(ShellRc::interactive);
    if (!rc) {
        // The shell still works; only the working directory goes unreported.
        base::diagnostic(
            fmt::format("could not write the shell start-up file: {}", rc.error().to_string()));
        return ShellSpec{"bash", {}, {}};
    }
    return ShellSpec{"bash", {"--rcfile", *rc}, {}};
}

std::vector<std::string> powershell_extra_args(std::string_view program) {
    if (ascii_lower(program).find("powershell") != std::string::npos ||
        program.find("pwsh") != std::string_view::npos) {
        return {"-NoProfile"};
    }
    if (file_name_of(program).find("bash") != std::string_view::npos) {
        // The last --rcfile wins, so these come after any of the ShellSpec's own.
        auto rc = shell_rc_path(ShellRc::self_test);
        if (!rc) {
            return {"--noprofile", "--norc"};
        }
        return {"--noprofile", "--rcfile", *rc};
    }
    return {};
}

std::expected<std::pair<pty::PtyMaster, pty::Child>, vt::TerminalError>
build_pty_command(pty::PtyPair pair, const PtyCommand& command) {
    if (base::trim_white_space(command.program).empty()) {
        return std::unexpected(vt::TerminalError{"PTY command program must not be empty", {}, {}});
    }
    pty::Command spawned{command.program, command.args, command.cwd, command.env};
    auto child = pty::spawn(std::move(pair.slave), spawned);
    if (!child) {
        // The pseudo-terminal's error as it is: its text, with its debug form underneath.
        return std::unexpected(
            vt::TerminalError{child.error().to_string(), {}, child.error().debug_string()});
    }
    return std::pair{std::move(pair.master), std::move(*child)};
}

bool child_has_exited(SharedChild& shared) {
    std::lock_guard guard(shared.lock);
    auto status = shared.child.try_wait();
    if (!status) {
        return status.error().error_number() == ECHILD;
    }
    return status->has_value();
}

LocalPtyHost::LocalPtyHost(std::shared_ptr<SharedChild> child, pty::PtyWriter writer,
                           pty::PtyMaster master)
    : child_(std::move(child)), master_(std::move(master)), writer_(std::move(writer)) {
    try {
        writer_thread_ = base::spawn_named_thread("pty-writer", [this] { run_writer(); });
    } catch (const std::system_error&) {
        base::stop("failed to spawn the PTY writer thread");
    }
}

LocalPtyHost::~LocalPtyHost() {
    {
        std::lock_guard guard(writes_lock_);
        stopping_ = true;
        if (fetching_ != nullptr) {
            fetching_->cancel();
        }
    }
    writes_changed_.notify_all();
    // Releasing the master end fails a write that waits for room, so the join is quick.
    { pty::PtyMaster released = std::move(master_); }
    writer_thread_.join();
}

void LocalPtyHost::write(std::string_view bytes) {
    queue(QueuedWrite::Kind::Input, bytes);
}

void LocalPtyHost::write_reply(std::string_view bytes) {
    queue(QueuedWrite::Kind::Reply, bytes);
}

void LocalPtyHost::queue(QueuedWrite::Kind kind, std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    {
        std::lock_guard guard(writes_lock_);
        // Looked at under the lock: the writer, once it failed, takes nothing queued after.
        if (write_failed_) {
            return;
        }
        if (kind == QueuedWrite::Kind::Reply && pending_replies_ + bytes.size() > reply_queue_cap) {
            if (dropped_replies_++ == 0) {
                base::diagnostic(fmt::format(
                    "dropping replies to terminal queries: the program has not read the last "
                    "{} bytes of replies",
                    pending_replies_));
            }
            return;
        }
        // With nothing queued and nothing being written, the bytes go in at once, sparing a key
        // the writer's wake-up; the lock held across the one attempt keeps the writer from
        // starting a write meanwhile, and whatever the terminal has no room for is queued.
        if (queued_.empty() && !writing_ && !stopping_) {
            auto count = writer_.try_write(bytes);
            if (!count) {
                write_failed_ = true;
                writes_changed_.notify_one();
                return;
            }
            bytes.remove_prefix(*count);
            if (bytes.empty()) {
                return;
            }
        }
        if (kind == QueuedWrite::Kind::Reply) {
            pending_replies_ += bytes.size();
        }
        // The write being made is out of the queue, so the newest one queued is free to grow.
        if (!queued_.empty() && queued_.back().kind == kind) {
            queued_.back().bytes.append(bytes);
        } else {
            queued_.push_back(QueuedWrite{kind, std::string(bytes), {}, false, nullptr});
        }
        pending_ += bytes.size();
    }
    writes_changed_.notify_one();
}

void LocalPtyHost::write_paste(base::SharedBytes text, bool bracketed) {
    if (text.empty()) {
        return;
    }
    {
        std::lock_guard guard(writes_lock_);
        if (write_failed_) {
            return;
        }
        QueuedWrite paste{QueuedWrite::Kind::Paste, {}, std::move(text), bracketed, nullptr};
        pending_ += vt::PasteSlices(paste.paste.view(), bracketed).remaining();
        queued_.push_back(std::move(paste));
    }
    writes_changed_.notify_one();
}

void LocalPtyHost::write_paste_later(std::unique_ptr<base::PendingBytes> text, bool bracketed) {
    {
        std::lock_guard guard(writes_lock_);
        if (write_failed_) {
            return; // `text` goes after the lock, and with it any fetch
        }
        queued_.push_back(
            QueuedWrite{QueuedWrite::Kind::Paste, {}, {}, bracketed, std::move(text)});
        pending_ += paste_on_its_way;
    }
    writes_changed_.notify_one();
}

std::size_t LocalPtyHost::pending_bytes() {
    std::lock_guard guard(writes_lock_);
    return pending_;
}

std::uint64_t LocalPtyHost::dropped_replies() {
    std::lock_guard guard(writes_lock_);
    return dropped_replies_;
}

void LocalPtyHost::run_writer() {
    std::unique_lock guard(writes_lock_);
    while (true) {
        writes_changed_.wait(guard, [&] { return stopping_ || write_failed_ || !queued_.empty(); });
        if (stopping_ || write_failed_) {
            break;
        }
        std::optional<QueuedWrite> next(std::move(queued_.front()));
        queued_.pop_front();
        writing_ = true;
        guard.unlock();
        bool written = true;
        if (next->kind != QueuedWrite::Kind::Paste) {
            written = write_out(next->bytes, next->kind);
        } else if (!next->later || take_later_paste(*next)) {
            // A paste whose text did not come writes nothing.
            written = next->paste.empty() || write_paste_out(*next);
        } else {
            written = false;
        }
        // A paste's text goes here, not under the lock: unmapping a large one takes a moment.
        next.reset();
        guard.lock();
        writing_ = false;
        if (!written) {
            break;
        }
    }
    // Stopped, or the terminal failed: what is still queued is dropped, outside the lock.
    std::deque<QueuedWrite> dropped;
    dropped.swap(queued_);
    pending_ = 0;
    pending_replies_ = 0;
    guard.unlock();
}

// Waits for the paste's text outside the lock, where the host's stop can cancel the wait;
// false when the host stopped.
bool LocalPtyHost::take_later_paste(QueuedWrite& paste) {
    {
        std::lock_guard guard(writes_lock_);
        if (stopping_) {
            return false;
        }
        fetching_ = paste.later.get();
    }
    std::optional<base::SharedBytes> text = paste.later->take();
    // Only text made wholly of markers' bytes is looked at in full, and not under the lock.
    const bool empty = !text || vt::paste_is_empty(text->view());
    std::lock_guard guard(writes_lock_);
    fetching_ = nullptr;
    pending_ -= paste_on_its_way;
    if (stopping_) {
        return false;
    }
    if (!empty) {
        paste.paste = std::move(*text);
        pending_ += vt::PasteSlices(paste.paste.view(), paste.bracketed).remaining();
    }
    return true;
}

bool LocalPtyHost::write_out(std::string_view bytes, QueuedWrite::Kind kind) {
    while (!bytes.empty()) {
        auto count = writer_.write_some(bytes);
        std::lock_guard guard(writes_lock_);
        if (!count) {
            write_failed_ = true;
            return false;
        }
        if (stopping_) {
            return false;
        }
        pending_ -= *count;
        if (kind == QueuedWrite::Kind::Reply) {
            pending_replies_ -= *count;
        }
        bytes.remove_prefix(*count);
    }
    return true;
}

bool LocalPtyHost::write_paste_out(const QueuedWrite& paste) {
    vt::PasteSlices slices(paste.paste.view(), paste.bracketed);
    // This paste's share of pending_: what it may still give, and then the slice being written.
    std::size_t counted = slices.remaining();
    std::string slice;
    slice.reserve(paste_slice_size);
    bool more = true;
    while (more) {
        slice.clear();
        more = slices.next(slice, paste_slice_size);
        {
            std::lock_guard guard(writes_lock_);
            if (stopping_) {
                return false;
            }
            const std::size_t now = slices.remaining() + slice.size();
            pending_ = pending_ - counted + now;
            counted = now;
        }
        if (!write_out(slice, QueuedWrite::Kind::Paste)) {
            return false;
        }
        counted -= slice.size();
    }
    return true;
}

std::expected<void, vt::TerminalError> LocalPtyHost::resize(std::uint16_t cols, std::uint16_t rows,
                                                            std::uint32_t cell_width_px,
                                                            std::uint32_t cell_height_px) {
    std::lock_guard guard(master_lock_);
    // The record's pixel fields are 16 bits wide.
    auto pixels = [](std::uint16_t cells, std::uint32_t cell_px) {
        return static_cast<std::uint16_t>(
            std::min<std::uint64_t>(std::uint64_t{cells} * cell_px, 65535));
    };
    pty::WindowSize size{rows, cols, pixels(cols, cell_width_px), pixels(rows, cell_height_px)};
    if (auto resized = master_.resize(size); !resized) {
        return std::unexpected(caused_by("ConPTY resize failed", resized.error()));
    }
    return {};
}

bool LocalPtyHost::is_closed() {
    if (write_failed_) {
        return true;
    }
    return child_has_exited(*child_);
}

std::expected<PtySession, vt::TerminalError> open_pty_session(const ShellSpec& spec,
                                                              const std::vector<std::string>& extra,
                                                              std::uint16_t cols,
                                                              std::uint16_t rows) {
    std::vector<std::string> args = spec.args;
    auto command_flag = std::find(args.begin(), args.end(), "-Command");
    args.insert(command_flag, extra.begin(), extra.end());

    auto pair = pty::open_pty({rows, cols, 0, 0});
    if (!pair) {
        return std::unexpected(caused_by("failed to open the pseudoconsole", pair.error()));
    }

    PtyCommand command{spec.program, std::move(args), std::nullopt, {}};
    command.env["TERM"] = "xterm-256color";
    command.env["COLORTERM"] = "truecolor";
    for (const auto& [name, value] : spec.env) {
        command.env[name] = value;
    }
    command.cwd = os::env_var("USERPROFILE");
    if (!command.cwd) {
        command.cwd = os::env_var("HOME");
    }

    auto started = build_pty_command(std::move(*pair), command);
    if (!started) {
        return std::unexpected(
            caused_by(fmt::format("failed to start {}", spec.program), started.error()));
    }
    auto& [master, child] = *started;
    auto reader = master.clone_reader();
    if (!reader) {
        return std::unexpected(caused_by("failed to clone PTY reader", reader.error()));
    }
    auto writer = master.take_writer();
    if (!writer) {
        return std::unexpected(caused_by("failed to take PTY writer", writer.error()));
    }
    auto shared_child = std::make_shared<SharedChild>(std::move(child));
    auto host = std::make_shared<LocalPtyHost>(std::move(shared_child), std::move(*writer),
                                               std::move(master));
    return PtySession{std::move(host), std::move(*reader)};
}

std::expected<LocalSession, vt::TerminalError>
open_local_session(std::uint16_t cols, std::uint16_t rows, const std::vector<std::string>& extra) {
    auto session = open_pty_session(shell_spec_from_env(), extra, cols, rows);
    if (!session) {
        return std::unexpected(session.error());
    }
    auto core = vt::TerminalCore::create(session->host, cols, rows, true);
    if (!core) {
        return std::unexpected(core.error());
    }
    return LocalSession{std::move(*core), std::move(session->host), std::move(session->reader)};
}

std::expected<SpawnedLocalSession, vt::TerminalError> spawn_local_session() {
    std::string program = shell_spec_from_env().program;
    auto session = open_local_session(80, 24, powershell_extra_args(program));
    if (!session) {
        return std::unexpected(session.error());
    }
    auto [sender, receiver] = make_output_channel();
    spawn_pty_reader(std::move(session->reader), std::move(sender));
    std::shared_ptr<SharedChild> child = session->host->child();
    return SpawnedLocalSession{std::move(session->core), std::move(receiver),
                               std::move(session->host), std::move(child)};
}

void spawn_pty_reader(pty::PtyReader reader, OutputSender sink) {
    spawn_pty_reader(std::make_shared<SharedPtyReader>(std::move(reader)), std::move(sink));
}

void spawn_pty_reader(std::shared_ptr<SharedPtyReader> reader, OutputSender sink) {
    try {
        base::spawn_named_thread("pty-reader", [reader = std::move(reader),
                                                sink = std::move(sink)]() mutable {
            pty_reader_loop(std::move(reader), std::move(sink));
        }).detach();
    } catch (const std::system_error&) {
        base::stop("failed to spawn the PTY reader thread");
    }
}

void pty_reader_loop(std::shared_ptr<SharedPtyReader> reader, OutputSender sink) {
    std::vector<char> buffer(reader_buffer_size);
    std::unique_lock held(reader->lock, std::defer_lock);
    while (true) {
        // Comes back with the lock held: what was read is queued before the pane may read.
        auto count = reader->reader.read(buffer, &held);
        if (!count || *count == 0) {
            return;
        }
        const bool sent = sink.send(std::string_view(buffer.data(), *count));
        held.unlock();
        if (!sent) {
            return;
        }
    }
}

bool await_answer(SharedPtyReader& reader, const OutputReceiver& queued,
                  std::chrono::microseconds bound, std::string& into) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::array<char, 16 * 1024> buffer;
    while (!queued.has_output()) {
        if (std::unique_lock held(reader.lock, std::try_to_lock); held) {
            // Checked again under the lock: the thread may have queued output just before.
            if (queued.has_output()) {
                break;
            }
            auto count = reader.reader.read_now(buffer);
            if (!count || (*count && **count == 0)) {
                // A failure or the end of output is the thread's to see and report.
                return false;
            }
            if (*count) {
                into.append(buffer.data(), **count);
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        // The thread and the program need a processor: on a busy machine they get this one.
        std::this_thread::yield();
    }
    return true;
}

} // namespace korvan::app
