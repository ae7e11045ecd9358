#pragma once

// The channel that carries a local shell's output from its "pty-reader" thread to the pane. It
// is bounded in bytes: once the chunks waiting add up to the capacity, the sender waits until
// the receiver has taken them, so a program that floods its terminal (`yes`) is held back by the
// pseudo-terminal instead of growing this process's memory.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvan::app {

// 16 MiB: a few seconds of the fastest output a pane can draw, far above what one wake-up of
// the view drains on an ordinary machine.
inline constexpr std::size_t default_output_capacity = 16 * 1024 * 1024;

namespace detail {
struct OutputChannelState;
}

class OutputSender {
public:
    OutputSender(OutputSender&&) noexcept = default;
    OutputSender& operator=(OutputSender&&) noexcept;
    // Releasing the sender closes the channel: the receiver takes what is queued, then learns
    // that output has ended.
    ~OutputSender();

    // Queues a copy of `bytes`, first waiting while the channel is full. Small sends join the
    // chunk queued last, so the receiver takes a flood of short reads in few chunks. Answers
    // false, and drops the bytes, when the receiver is gone.
    bool send(std::string_view bytes);

private:
    friend std::pair<OutputSender, class OutputReceiver> make_output_channel(std::size_t);
    explicit OutputSender(std::shared_ptr<detail::OutputChannelState> state)
        : state_(std::move(state)) {}
    void close();
    std::shared_ptr<detail::OutputChannelState> state_;
};

class OutputReceiver {
public:
    OutputReceiver(OutputReceiver&&) noexcept = default;
    OutputReceiver& operator=(OutputReceiver&&) noexcept;
    // Releasing the receiver makes every later send fail, and wakes a sender that waits.
    ~OutputReceiver();

    // The next chunk, waiting at most `timeout` (not at all for zero); none on time-out or once
    // the channel is closed and empty.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

    // Every chunk queued now, in order, in one buffer; empty when nothing is queued. Never waits.
    std::string take_all();

    // The sender is gone and nothing is left to take.
    bool is_closed() const;

    std::size_t queued_bytes() const;

    // A chunk waits or the channel is closed. Takes no lock: for a thread that spins on it.
    bool has_output() const;

    // Called on the sender's thread when a chunk arrives in an empty channel and when the
    // channel closes: once per batch, so a UI thread woken by it drains with take_all.
    void set_wake(std::function<void()> wake);

private:
    friend std::pair<OutputSender, OutputReceiver> make_output_channel(std::size_t);
    explicit OutputReceiver(std::shared_ptr<detail::OutputChannelState> state)
        : state_(std::move(state)) {}
    void close();
    std::shared_ptr<detail::OutputChannelState> state_;
};

std::pair<OutputSender, OutputReceiver>
make_output_channel(std::size_t capacity_bytes = default_output_capacity);

} // namespace korvan::app
