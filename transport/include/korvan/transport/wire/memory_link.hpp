#pragma once

// Two links joined in memory: what one end sends, the other receives, in order. Self-tests and
// unit tests use a pair to stand for a relay circuit between this program and a test daemon.
//
// Closing an end stops its sending and receiving; the other end still receives what was sent
// before, then the end of the link. Dropping an end without closing it does the same.

#include <korvan/rt/queue.hpp>
#include <korvan/transport/wire/link.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvan::transport {

struct MemoryLinkOptions {
    std::string name = "memory";
    std::size_t frame_limit = 65535;
    // `close` never completes, as with a peer that never answers a close (until the waiting task
    // gives up on it); the end is closed all the same.
    bool close_never_completes = false;
};

class MemoryLink final : public Link {
public:
    std::string_view name() const override { return options_.name; }
    std::size_t frame_limit() const override { return options_.frame_limit; }
    bool is_draining() const override { return false; }
    boost::asio::awaitable<LinkResult> send(Bytes frame) override;
    boost::asio::awaitable<LinkReceive> recv() override;
    boost::asio::awaitable<LinkResult> close() override;

    // What a test observes of this end.
    std::size_t frames_sent() const { return frames_sent_.load(); }
    std::size_t close_calls() const { return close_calls_.load(); }

    MemoryLink(MemoryLinkOptions options, rt::UnboundedSender<Bytes> outgoing,
               rt::Receiver<Bytes> incoming);

private:
    MemoryLinkOptions options_;
    std::mutex lock_;
    std::optional<rt::UnboundedSender<Bytes>> outgoing_;
    rt::Receiver<Bytes> incoming_;
    // A queue nothing is ever sent on, for a close that never completes.
    std::pair<rt::UnboundedSender<int>, rt::Receiver<int>> never_;
    std::atomic<std::size_t> frames_sent_{0};
    std::atomic<std::size_t> close_calls_{0};
};

std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>>
memory_link_pair(MemoryLinkOptions first = {}, MemoryLinkOptions second = {});

} // namespace korvan::transport
