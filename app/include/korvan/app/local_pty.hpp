#pragma once

// Local shells: the shell's command line, the pseudo-terminal session it runs in, the pane's
// backend (`LocalPtyHost`) and the "pty-reader" thread that carries its output to the pane.

#include <korvan/app/output_channel.hpp>
#include <korvan/base/shared_bytes.hpp>
#include <korvan/pty/pty.hpp>
#include <korvan/vt/terminal_core.hpp>
#include <korvan/vt/terminal_host.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvan::app {

struct ShellSpec {
    std::string program;
    std::vector<std::string> args;
    // Applied on top of this process's environment, in order.
    std::vector<std::pair<std::string, std::string>> env;
};

// KORVAN_SHELL when it is set, valid UTF-8 and not only white space (the value untrimmed, no
// arguments); else bash with the generated start-up file that loads the user's ~/.bashrc and
// reports the working directory before every prompt.
ShellSpec shell_spec_from_env();

// The file name of the program shell_spec_from_env starts ("bash", or the file name of
// KORVAN_SHELL), found without writing the start-up file.
std::string shell_program_name();

// The arguments the self-tests add so that no user start-up file runs: "-NoProfile" for
// PowerShell, and for bash the self-test start-up file (fixed prompt "PS \w> ", no history).
std::vector<std::string> powershell_extra_args(std::string_view program);

struct PtyCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> env;
};

// Checks the program and starts the command on the pair's slave end.
std::expected<std::pair<pty::PtyMaster, pty::Child>, vt::TerminalError>
build_pty_command(pty::PtyPair pair, const PtyCommand& command);

// The running program, shared between the host and whoever else watches it.
struct SharedChild {
    explicit SharedChild(pty::Child child) : child(std::move(child)) {}
    std::mutex lock;
    pty::Child child;
};

// Whether the program has ended. A status that can no longer be read (someone else reaped it)
// counts as ended; any other failure of the check counts as running.
bool child_has_exited(SharedChild& child);

// The most bytes of replies to queries a pane may have waiting: past it, replies are dropped. A
// program that sends queries without reading its input then costs at most this much memory, and
// a key typed behind such replies waits for at most this much. Keys and pastes do not count: a
// reply waits behind a paste that is still going in, and is not dropped for it.
inline constexpr std::size_t reply_queue_cap = 64 * 1024;

// The backend of a local pane. Writes are queued, in order, and a "pty-writer" thread of the
// host's own hands them to the terminal, as much per system call as the terminal takes, so a
// shell that does not read its input never holds up the caller. A key or a reply that finds
// nothing queued and nothing being written is written at once on the caller's thread, in one
// attempt that never waits; what the terminal has no room for is queued. Keys and pastes are
// never dropped; a reply is when it would take the replies waiting past reply_queue_cap bytes
// (the first one dropped is noted on stderr). A paste waits as the text it was given; the writer
// prepares it a slice at a time as it writes it, and lets go of the text once it is written.
// A paste whose text is still on its way (write_paste_later) waits in its place, and the writer
// takes its text when its turn comes; the writes after it wait behind it. The first failed
// write closes the host for good.
class LocalPtyHost final : public vt::TerminalHost {
public:
    LocalPtyHost(std::shared_ptr<SharedChild> child, pty::PtyWriter writer, pty::PtyMaster master);
    LocalPtyHost(const LocalPtyHost&) = delete;
    LocalPtyHost& operator=(const LocalPtyHost&) = delete;
    // Drops the writes not yet made, closes the pseudo-terminal and releases the child, which
    // hangs it up.
    ~LocalPtyHost() override;

    void write(std::string_view bytes) override;
    void write_paste(base::SharedBytes text, bool bracketed) override;
    void write_paste_later(std::unique_ptr<base::PendingBytes> text, bool bracketed) override;
    void write_reply(std::string_view bytes) override;
    std::expected<void, vt::TerminalError> resize(std::uint16_t cols, std::uint16_t rows,
                                                  std::uint32_t cell_width_px,
                                                  std::uint32_t cell_height_px) override;
    bool is_closed() override;

    const std::shared_ptr<SharedChild>& child() const { return child_; }

    // The bytes queued and not yet taken by the terminal (a paste not yet prepared counts as
    // the most it can give, and one whose text has not come yet as a byte).
    std::size_t pending_bytes();
    // The replies dropped so far.
    std::uint64_t dropped_replies();

private:
    // One write waiting for the terminal: bytes typed or sent by the view, replies, or a paste.
    struct QueuedWrite {
        enum class Kind : std::uint8_t { Input, Reply, Paste };
        Kind kind = Kind::Input;
        std::string bytes;       // Input and Reply: neighbours of a kind share one
        base::SharedBytes paste; // Paste: the text as it was given
        bool bracketed = false;
        // Paste: its text while it is on its way; `paste` once it came
        std::unique_ptr<base::PendingBytes> later;
    };

    void queue(QueuedWrite::Kind kind, std::string_view bytes);
    void run_writer();
    bool write_out(std::string_view bytes, QueuedWrite::Kind kind);
    bool write_paste_out(const QueuedWrite& paste);
    bool take_later_paste(QueuedWrite& paste);

    std::shared_ptr<SharedChild> child_;
    std::mutex master_lock_;
    pty::PtyMaster master_;

    std::mutex writes_lock_;
    std::condition_variable writes_changed_;
    // Callers append here; the writer thread takes the oldest write out and makes it without
    // holding the lock.
    std::deque<QueuedWrite> queued_;
    std::size_t pending_ = 0;         // the queued writes and the rest of the one being made
    std::size_t pending_replies_ = 0; // the part of pending_ that is replies
    std::uint64_t dropped_replies_ = 0;
    // The writer has taken a write out of the queue and not finished it: a write of the
    // caller's own would overtake it.
    bool writing_ = false;
    bool stopping_ = false;
    // The text the writer waits for, cancelled when the host stops.
    base::PendingBytes* fetching_ = nullptr;
    std::atomic<bool> write_failed_ = false;
    pty::PtyWriter writer_;
    std::thread writer_thread_;
};

struct PtySession {
    std::shared_ptr<LocalPtyHost> host;
    pty::PtyReader reader;
};

// Starts the shell in a pseudo-terminal of the given size, in the home folder, with TERM and
// COLORTERM set. `extra` goes before the first "-Command" argument, or at the end.
std::expected<PtySession, vt::TerminalError> open_pty_session(const ShellSpec& spec,
                                                              const std::vector<std::string>& extra,
                                                              std::uint16_t cols,
                                                              std::uint16_t rows);

// A local pane as the terminal view opens it: the terminal object on the host, the host, and
// the shell's output, which nobody reads yet.
struct LocalSession {
    vt::TerminalCore core;
    std::shared_ptr<LocalPtyHost> host;
    pty::PtyReader reader;
};

// Opens the shell of shell_spec_from_env with the terminal object answering the program's
// queries.
std::expected<LocalSession, vt::TerminalError>
open_local_session(std::uint16_t cols, std::uint16_t rows, const std::vector<std::string>& extra);

// The self-tests' form: the reader thread already runs into `output`, and `child` is a second
// handle on the host's child.
struct SpawnedLocalSession {
    vt::TerminalCore core;
    OutputReceiver output;
    std::shared_ptr<LocalPtyHost> host;
    std::shared_ptr<SharedChild> child;
};

// An 80 x 24 local session without the user's start-up files (powershell_extra_args).
std::expected<SpawnedLocalSession, vt::TerminalError> spawn_local_session();

// A shell's output as its terminal gives it, shared by the "pty-reader" thread and the pane.
// Each read, and the hand-over of what it read, is made under `lock`, so the output keeps its
// order whichever thread reads it. The pane reads only for a key's answer (await_answer).
struct SharedPtyReader {
    explicit SharedPtyReader(pty::PtyReader reader) : reader(std::move(reader)) {}
    std::mutex lock;
    pty::PtyReader reader;
};

// Starts the "pty-reader" thread, which is never joined: it ends at the end of output, on a read
// error, or when the receiver is gone.
void spawn_pty_reader(pty::PtyReader reader, OutputSender sink);
void spawn_pty_reader(std::shared_ptr<SharedPtyReader> reader, OutputSender sink);

// The body of that thread: reads at most 64 KiB at a time and sends each read as one chunk.
void pty_reader_loop(std::shared_ptr<SharedPtyReader> reader, OutputSender sink);

// Waits at most `bound` for the shell's next output without going to sleep: for an answer due
// within microseconds (a key's echo), which a sleep and the wake-up after it would hold back
// about as long again. While nothing is queued and the reader thread is not at the terminal,
// reads the answer itself into `into`, sparing that thread's wake-up and hand-over; what the
// thread queues later comes after it. True when output came, in `into` or in `queued`.
bool await_answer(SharedPtyReader& reader, const OutputReceiver& queued,
                  std::chrono::microseconds bound, std::string& into);

} // namespace korvan::app
