#pragma once

// A link: one framed, ordered, two-way carrier of byte frames, shared by the tasks that use it.
// Every layer of the remote transport presents itself to the layer above as a link: a relay
// circuit, the secure link over it, the lane mux over several secure links, and the session
// above that.

#include <korvan/transport/wire/bytes.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

namespace korvan::transport {

using LinkResult = std::expected<void, LinkError>;
// The next frame, or none at the orderly end of the link.
using LinkReceive = std::expected<std::optional<Bytes>, LinkError>;

class Link {
public:
    virtual ~Link() = default;

    // A label for messages; it lives as long as the link.
    virtual std::string_view name() const = 0;
    // The largest frame `send` accepts.
    virtual std::size_t frame_limit() const = 0;
    // True when the link has failed, yet `recv` will still give frames that arrived before.
    virtual bool is_draining() const = 0;
    // Frames sent one after the other arrive in that order.
    virtual boost::asio::awaitable<LinkResult> send(Bytes frame) = 0;
    // Awaited by one reader at a time.
    virtual boost::asio::awaitable<LinkReceive> recv() = 0;
    virtual boost::asio::awaitable<LinkResult> close() = 0;
};

} // namespace korvan::transport
