#pragma once

// What binds one remote pane to its session: the shared slot (the pane's terminal backend, into
// which the session installs the input of the pane's current attach), the updates the session
// sends the pane, the sink that carries them, and the terminal a pane asks for.

#include <korvan/app/remote/backend.hpp>
#include <korvan/vt/terminal_host.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace korvan::app {

// Which remote terminal a pane wants.
struct RemoteTarget {
    // The machine's first terminal, a new one when it has none.
    struct First {
        bool operator==(const First&) const = default;
    };
    // That terminal, a new one when it is no longer listed.
    struct Terminal {
        std::string id;
        bool operator==(const Terminal&) const = default;
    };
    struct New {
        bool operator==(const New&) const = default;
    };
    std::variant<First, Terminal, New> value;
    bool operator==(const RemoteTarget&) const = default;

    // First, Terminal("2") or New.
    std::string debug_string() const;
};

// One update on a remote pane's channel, in the order the session sends them.
struct RemotePaneUpdate {
    // The remote terminal now has this size: the pane starts over with an empty terminal.
    struct Reset {
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
        bool operator==(const Reset&) const = default;
    };
    struct Replay {
        std::string bytes;
        bool operator==(const Replay&) const = default;
    };
    struct Output {
        std::string bytes;
        bool operator==(const Output&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Retarget {
        std::string identifier;
        bool operator==(const Retarget&) const = default;
    };
    struct Ended {
        bool operator==(const Ended&) const = default;
    };
    using Value = std::variant<Reset, Replay, Output, Status, Retarget, Ended>;

    RemotePaneUpdate(Value value) : value(std::move(value)) {}
    template <class V>
    RemotePaneUpdate(V v) : value(std::move(v)) {}
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
    bool operator==(const RemotePaneUpdate&) const = default;

    Value value;
};

// Delivers one update to a pane's view from any thread; false once the view is gone (the update
// is then dropped).
using PaneUpdateSink = std::shared_ptr<const std::function<bool(RemotePaneUpdate)>>;

// Shared by the session's threads and the pane. The lock guards the input, both generations and
// the size; `closed` is read and set without it and never cleared. No input operation is called
// with the lock held.
class RemoteTerminalSlot {
public:
    RemoteTerminalSlot(std::uint16_t cols = 80, std::uint16_t rows = 24);

    // Installs the input of a new attach made at `cols` x `rows` and answers its generation (1,
    // 2, 3, ...). When the pane was resized while the attach was under way the input is resized
    // to the stored size.
    std::uint64_t attach_input(std::shared_ptr<RemoteInput> input, std::uint16_t cols,
                               std::uint16_t rows);
    // Takes out whatever input is present.
    void detach_input();
    // Not closed and an input is present.
    bool is_connected() const;

    bool is_closed() const { return closed_.load(); }
    void close() { closed_.store(true); }

    // A second handle on the input, or none when closed or detached.
    std::shared_ptr<RemoteInput> input() const;
    // Whether the slot holds an input of that attach generation.
    bool holds_generation(std::uint64_t generation) const;
    struct Size {
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
        bool operator==(const Size&) const = default;
    };
    Size size() const;
    // Stores the size (at least 2 x 1) and answers the input to resize, when it changed and one
    // is present.
    std::shared_ptr<RemoteInput> store_size(std::uint16_t cols, std::uint16_t rows,
                                            bool* changed = nullptr);

private:
    mutable std::mutex lock_;
    std::uint64_t current_generation_ = 0;
    std::shared_ptr<RemoteInput> input_;
    std::uint64_t next_generation_ = 1;
    std::uint16_t cols_;
    std::uint16_t rows_;
    std::atomic<bool> closed_{false};
};

// The terminal backend of a remote pane: its slot seen through the host interface.
class RemoteTerminalHost final : public vt::TerminalHost {
public:
    explicit RemoteTerminalHost(std::shared_ptr<RemoteTerminalSlot> slot)
        : slot_(std::move(slot)) {}

    // Nothing for empty bytes, a closed slot or no input; the input's error is dropped.
    void write(std::string_view bytes) override;
    // At least 2 x 1; a new size is stored and passed to the input. Never fails.
    std::expected<void, vt::TerminalError> resize(std::uint16_t cols, std::uint16_t rows,
                                                  std::uint32_t cell_width_px,
                                                  std::uint32_t cell_height_px) override;
    bool is_closed() override;

    const std::shared_ptr<RemoteTerminalSlot>& slot() const { return slot_; }

private:
    std::shared_ptr<RemoteTerminalSlot> slot_;
};

} // namespace korvan::app
