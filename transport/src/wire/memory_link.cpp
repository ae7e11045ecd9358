/*
 * Joins two in-process links by two unbounded queues, so that what one end sends the other
 * receives. send and close share outgoing_ under lock_: close drops the sender, and a later send
 * reports Closed.
 */
#include <korvan/transport/wire/memory_link.hpp>

namespace korvan::transport {

namespace {
std::unexpected<LinkError> closed() {
    return std::unexpected(LinkError{LinkError::Closed{}});
}
} // namespace

MemoryLink::MemoryLink(MemoryLinkOptions options, rt::UnboundedSender<Bytes> outgoing,
                       rt::Receiver<Bytes> incoming)
    : options_(std::move(options)), outgoing_(std::move(outgoing)), incoming_(std::move(incoming)),
      never_(rt::unbounded_queue<int>()) {}

boost::asio::awaitable<LinkResult> MemoryLink::send(Bytes frame) {
    if (frame.size() > options_.frame_limit) {
        co_return std::unexpected(
            LinkError{LinkError::FrameTooLarge{frame.size(), options_.frame_limit}});
    }
    // Held over the enqueue so that close cannot drop the sender midway. Nothing below suspends,
    // so the mutex is never held across a co_await.
    const std::lock_guard guard(lock_);
    if (!outgoing_ || !outgoing_->send(std::move(frame))) {
        co_return closed();
    }
    ++frames_sent_;
    co_return LinkResult{};
}

boost::asio::awaitable<LinkReceive> MemoryLink::recv() {
    std::optional<Bytes> frame = co_await incoming_.recv();
    co_return frame;
}

boost::asio::awaitable<LinkResult> MemoryLink::close() {
    // Counted before anything can suspend, so a close that hangs is counted too.
    ++close_calls_;
    {
        // The block frees lock_ before the wait below; a close that never completes would
        // otherwise block every later send.
        const std::lock_guard guard(lock_);
        outgoing_.reset();
    }
    incoming_.close();
    if (options_.close_never_completes) {
        co_await never_.second.recv();
    }
    co_return LinkResult{};
}

std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>>
memory_link_pair(MemoryLinkOptions first, MemoryLinkOptions second) {
    // The queues are crossed: each end sends into the one the other reads. The first options limit
    // what the first end sends, not what it receives.
    auto [to_second, second_incoming] = rt::unbounded_queue<Bytes>();
    auto [to_first, first_incoming] = rt::unbounded_queue<Bytes>();
    return {std::make_shared<MemoryLink>(std::move(first), std::move(to_second),
                                         std::move(first_incoming)),
            std::make_shared<MemoryLink>(std::move(second), std::move(to_first),
                                         std::move(second_incoming))};
}

} // namespace korvan::transport
