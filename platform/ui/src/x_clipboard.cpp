#include "x_clipboard.hpp"

#include <korvan/base/thread.hpp>
#include <korvan/base/utf8.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h> // xcb_poll_for_reply, a reply waited for without blocking

namespace korvan::ui {
namespace {

using Clock = std::chrono::steady_clock;

struct FreeReply {
    void operator()(void* reply) const noexcept { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
    void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};

// The most of a property asked for in one GetProperty, in bytes.
constexpr std::uint32_t property_piece = 4u << 20;

// STRING is Latin-1: each byte is the code point of the same value.
std::string latin1_to_utf8(std::string_view text) {
    std::string utf8;
    utf8.reserve(text.size());
    for (const char c : text) {
        base::append_utf8(utf8, static_cast<unsigned char>(c));
    }
    return utf8;
}

// One fetch, on its own connection. Every wait is on the connection's socket and the cancel
// descriptor together, up to a deadline, so nothing here waits on the owner without a bound.
class Fetch {
public:
    Fetch(const XClipboardLimits& limits, int cancel_fd)
        : limits_(limits), cancel_fd_(cancel_fd), end_(Clock::now() + limits.total) {}

    std::optional<std::string> run() {
        int screen_number = 0;
        connection_.reset(xcb_connect(nullptr, &screen_number));
        if (xcb_connection_has_error(connection_.get()) != 0) {
            return std::nullopt;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_.get()));
        for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        if (screens.rem == 0) {
            return std::nullopt;
        }
        if (!intern_atoms()) {
            return std::nullopt;
        }
        auto owner = await<xcb_get_selection_owner_reply_t>(
            xcb_get_selection_owner(connection_.get(), clipboard_).sequence);
        if (!owner || owner->owner == XCB_NONE) {
            return std::nullopt;
        }
        // The window the owner writes to; property changes on it pace an incremental transfer.
        window_ = xcb_generate_id(connection_.get());
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window_, screens.data->root, 0,
                          0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK, &events);
        for (const xcb_atom_t target : {utf8_string_, string_, text_}) {
            // A selection past the limit is as large in any other form.
            if (cancelled_ || timed_out_ || too_large_) {
                return std::nullopt;
            }
            if (auto text = convert(target)) {
                return text;
            }
        }
        return std::nullopt;
    }

private:
    bool intern_atoms() {
        constexpr std::array<std::string_view, 6> names{
            "CLIPBOARD", "UTF8_STRING", "STRING", "TEXT", "INCR", "KORVAN_CLIPBOARD"};
        std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
        for (std::size_t i = 0; i < names.size(); ++i) {
            cookies[i] = xcb_intern_atom(
                connection_.get(), 0, static_cast<std::uint16_t>(names[i].size()), names[i].data());
        }
        std::array<xcb_atom_t, names.size()> atoms{};
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto reply = await<xcb_intern_atom_reply_t>(cookies[i].sequence);
            if (!reply) {
                return false;
            }
            atoms[i] = reply->atom;
        }
        clipboard_ = atoms[0];
        utf8_string_ = atoms[1];
        string_ = atoms[2];
        text_ = atoms[3];
        incr_ = atoms[4];
        property_ = atoms[5];
        return true;
    }

    // Asks the owner for the selection as `target`: none when it refuses, or a limit is reached.
    std::optional<std::string> convert(xcb_atom_t target) {
        xcb_convert_selection(connection_.get(), window_, clipboard_, target, property_,
                              XCB_CURRENT_TIME);
        Reply<xcb_generic_event_t> event = next_event([&](const xcb_generic_event_t& any) {
            const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(any);
            return (any.response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
                   notify.requestor == window_ && notify.selection == clipboard_;
        });
        if (!event) {
            return std::nullopt;
        }
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(*event);
        if (notify.property == XCB_NONE) {
            return std::nullopt;
        }
        std::string data;
        auto type = read_property(data);
        if (!type) {
            return std::nullopt;
        }
        if (*type == incr_) {
            // The value is a lower bound of the size; reading it (and so deleting it) asked for
            // the first chunk.
            std::uint32_t hint = 0;
            if (data.size() >= sizeof hint) {
                std::memcpy(&hint, data.data(), sizeof hint);
            }
            data.clear();
            type = read_incrementally(data, hint);
            if (!type) {
                return std::nullopt;
            }
        }
        if (*type == utf8_string_) {
            return data;
        }
        if (*type == string_) {
            return latin1_to_utf8(data);
        }
        // Another encoding (COMPOUND_TEXT among them), which we do not read.
        return std::nullopt;
    }

    std::optional<xcb_atom_t> read_incrementally(std::string& data, std::uint32_t hint) {
        data.reserve(std::min<std::size_t>(hint, limits_.max_bytes));
        std::optional<xcb_atom_t> type;
        while (true) {
            Reply<xcb_generic_event_t> event = next_event([&](const xcb_generic_event_t& any) {
                const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(any);
                return (any.response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                       change.window == window_ && change.atom == property_ &&
                       change.state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!event) {
                return std::nullopt;
            }
            const std::size_t before = data.size();
            auto chunk_type = read_property(data);
            if (!chunk_type) {
                return std::nullopt;
            }
            // The chunk of no bytes ends the transfer.
            if (data.size() == before) {
                return type ? type : chunk_type;
            }
            type = chunk_type;
        }
    }

    // Appends the property's bytes to `data` and deletes it; answers its type. None when it
    // is not of 8-bit items, it grew past the limit, or the connection failed.
    std::optional<xcb_atom_t> read_property(std::string& data) {
        std::uint32_t offset = 0; // in 32-bit units, as GetProperty counts
        while (true) {
            // Deleted by the piece that reaches its end.
            auto reply = await<xcb_get_property_reply_t>(
                xcb_get_property(connection_.get(), 1, window_, property_,
                                 XCB_GET_PROPERTY_TYPE_ANY, offset, property_piece / 4)
                    .sequence);
            if (!reply) {
                return std::nullopt;
            }
            const auto length =
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
            if (length > 0 && reply->format != 8 && reply->type != incr_) {
                return std::nullopt;
            }
            if (data.size() + length > limits_.max_bytes) {
                too_large_ = true;
                return std::nullopt;
            }
            data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
            if (reply->bytes_after == 0) {
                return reply->type;
            }
            offset += property_piece / 4;
        }
    }

    // The reply to the request `sequence`, waiting at most until the deadline.
    template <class T>
    Reply<T> await(unsigned int sequence) {
        xcb_flush(connection_.get());
        while (true) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(connection_.get(), sequence, &reply, &error) != 0) {
                std::free(error);
                return Reply<T>(static_cast<T*>(reply));
            }
            if (!wait_readable(end_)) {
                return nullptr;
            }
        }
    }

    // The next event that `wanted` picks, others set aside; none when the owner was silent for
    // the idle time, the fetch ran out of time, or it was cancelled.
    template <class Wanted>
    Reply<xcb_generic_event_t> next_event(const Wanted& wanted) {
        xcb_flush(connection_.get());
        const Clock::time_point idle_end = std::min(end_, Clock::now() + limits_.idle);
        while (true) {
            while (xcb_generic_event_t* any = xcb_poll_for_event(connection_.get())) {
                Reply<xcb_generic_event_t> event(any);
                if (wanted(*event)) {
                    return event;
                }
            }
            if (!wait_readable(idle_end)) {
                return nullptr;
            }
        }
    }

    // Waits until the connection has something to read; false on its failure, the deadline or
    // a cancel.
    bool wait_readable(Clock::time_point deadline) {
        if (xcb_connection_has_error(connection_.get()) != 0) {
            return false;
        }
        std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(connection_.get()), POLLIN, 0},
                                  pollfd{cancel_fd_, POLLIN, 0}};
        while (true) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                timed_out_ = true;
                return false;
            }
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return false;
            }
            if (fds[1].revents != 0) {
                cancelled_ = true;
                return false;
            }
            if (fds[0].revents != 0) {
                return true;
            }
        }
    }

    XClipboardLimits limits_;
    int cancel_fd_;
    Clock::time_point end_;
    bool cancelled_ = false;
    bool timed_out_ = false;
    bool too_large_ = false;
    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t clipboard_ = XCB_NONE;
    xcb_atom_t utf8_string_ = XCB_NONE;
    xcb_atom_t string_ = XCB_NONE;
    xcb_atom_t text_ = XCB_NONE;
    xcb_atom_t incr_ = XCB_NONE;
    xcb_atom_t property_ = XCB_NONE;
};

class XClipboardFetch final : public base::PendingBytes {
public:
    explicit XClipboardFetch(const XClipboardLimits& limits)
        : cancel_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (cancel_fd_ < 0) {
            done_ = true;
            return;
        }
        try {
            thread_ = base::spawn_named_thread("clipboard-fetch", [this, limits] {
                std::optional<std::string> text = Fetch(limits, cancel_fd_).run();
                std::lock_guard guard(lock_);
                if (text && !text->empty()) {
                    // Released with the last handle, on whichever thread lets go of it.
                    auto held = std::make_shared<const std::string>(std::move(*text));
                    result_ = base::SharedBytes(*held, held);
                }
                done_ = true;
                finished_.notify_all();
            });
        } catch (const std::system_error&) {
            done_ = true;
        }
    }

    ~XClipboardFetch() override {
        cancel();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (cancel_fd_ >= 0) {
            ::close(cancel_fd_);
        }
    }

    std::optional<base::SharedBytes> take() override {
        // The fetch keeps to its own deadlines, and so this wait does too.
        std::unique_lock guard(lock_);
        finished_.wait(guard, [&] { return done_; });
        return std::exchange(result_, std::nullopt);
    }

    void cancel() override {
        if (cancel_fd_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(cancel_fd_, &one, sizeof one);
        }
    }

private:
    int cancel_fd_;
    std::mutex lock_;
    std::condition_variable finished_;
    bool done_ = false;
    std::optional<base::SharedBytes> result_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<base::PendingBytes> fetch_x_clipboard(XClipboardLimits limits) {
    return std::make_unique<XClipboardFetch>(limits);
}

} // namespace korvan::ui
