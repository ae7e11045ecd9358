// The clipboard of another X program, read without holding up the UI thread. It needs an X
// server (CMake runs it under xvfb-run, with Qt on xcb); another client, a thread of this test
// with a connection of its own, owns CLIPBOARD and hands its text over as the ICCCM says,
// incrementally when it is large.

#include "x_clipboard.hpp"

#include <korvan/ui/app.hpp>

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace korvan::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool display_reachable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return value;
}

// How the owner answers.
enum class Offer {
    Utf8,        // UTF8_STRING, in chunks when larger than one
    Latin1Only,  // STRING alone: UTF8_STRING is refused
    NeverAnswers // owns the selection and ignores every request
};

// Another X client that owns CLIPBOARD and serves it from its own thread.
class ClipboardOwner {
public:
    ClipboardOwner(std::string text, Offer offer) : text_(std::move(text)), offer_(offer) {
        connection_ = xcb_connect(nullptr, nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        clipboard_ = atom(connection_, "CLIPBOARD");
        targets_ = atom(connection_, "TARGETS");
        utf8_ = atom(connection_, "UTF8_STRING");
        incr_ = atom(connection_, "INCR");
        xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
        auto* owner = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr);
        owns_ = owner != nullptr && owner->owner == window_;
        std::free(owner);
        thread_ = std::thread([this] { serve(); });
    }
    ~ClipboardOwner() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(connection_);
    }

    bool owns() const { return owns_; }
    int chunks() const { return chunks_; }
    // Requests for the text itself, in any form (TARGETS not counted).
    int text_requests() const { return text_requests_; }

private:
    static constexpr std::size_t chunk = 64 * 1024;

    void serve() {
        pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
        while (!stop_) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                handle(*event);
                std::free(event);
            }
            xcb_flush(connection_);
            ::poll(&fd, 1, 20);
        }
    }

    void handle(const xcb_generic_event_t& event) {
        if (offer_ == Offer::NeverAnswers) {
            return;
        }
        const int type = event.response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST) {
            answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
        } else if (type == XCB_PROPERTY_NOTIFY) {
            const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (sending_ && change.window == requestor_ && change.atom == property_ &&
                change.state == XCB_PROPERTY_DELETE) {
                send_chunk();
            }
        }
    }

    void answer(const xcb_selection_request_event_t& request) {
        const xcb_atom_t string = XCB_ATOM_STRING;
        xcb_atom_t property = request.property;
        if (request.target != targets_) {
            ++text_requests_;
        }
        if (request.target == targets_) {
            const std::vector<xcb_atom_t> offered{targets_, offer_ == Offer::Utf8 ? utf8_ : string};
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(offered.size()),
                                offered.data());
        } else if ((request.target == utf8_ && offer_ == Offer::Utf8) ||
                   (request.target == string && offer_ == Offer::Latin1Only)) {
            if (text_.size() <= chunk) {
                xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                    request.target, 8, static_cast<std::uint32_t>(text_.size()),
                                    text_.data());
            } else {
                // Incremental: the size first; each deletion of the property asks for the next
                // chunk, and a chunk of no bytes ends it.
                const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(connection_, request.requestor, XCB_CW_EVENT_MASK,
                                             &events);
                const auto size = static_cast<std::uint32_t>(text_.size());
                xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                    incr_, 32, 1, &size);
                sending_ = true;
                requestor_ = request.requestor;
                property_ = property;
                type_ = request.target;
                sent_ = 0;
            }
        } else {
            property = XCB_NONE;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
    }

    void send_chunk() {
        const std::size_t length = std::min(chunk, text_.size() - sent_);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor_, property_, type_, 8,
                            static_cast<std::uint32_t>(length), text_.data() + sent_);
        sent_ += length;
        ++chunks_;
        if (length == 0) {
            sending_ = false;
            const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(connection_, requestor_, XCB_CW_EVENT_MASK, &none);
        }
    }

    std::string text_;
    Offer offer_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_NONE;
    xcb_atom_t clipboard_ = XCB_NONE;
    xcb_atom_t targets_ = XCB_NONE;
    xcb_atom_t utf8_ = XCB_NONE;
    xcb_atom_t incr_ = XCB_NONE;
    bool owns_ = false;
    bool sending_ = false;
    xcb_window_t requestor_ = XCB_NONE;
    xcb_atom_t property_ = XCB_NONE;
    xcb_atom_t type_ = XCB_NONE;
    std::size_t sent_ = 0;
    std::atomic<int> chunks_{0};
    std::atomic<int> text_requests_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Lines of ASCII and two-byte and three-byte characters, `size` bytes or a few more.
std::string utf8_text(std::size_t size) {
    std::string text;
    text.reserve(size + 16);
    for (int line = 0; text.size() < size; ++line) {
        text += "line " + std::to_string(line) + " caf\xc3\xa9 \xe2\x82\xac ";
        text.append(static_cast<std::size_t>(line % 60), static_cast<char>('a' + line % 26));
        text += '\n';
    }
    return text;
}

class XClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_reachable()) {
            GTEST_SKIP() << "no X display could be reached (DISPLAY="
                         << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
                         << "): run under xvfb-run";
        }
        app_ = std::make_unique<App>();
        ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb");
    }
    std::unique_ptr<App> app_;
};

// Several MB offered as UTF-8, in chunks: the App's call returns at once, and the text taken
// later on another thread is the owner's, byte for byte.
TEST_F(XClipboardTest, AnotherProgramsLargeTextComesWholeWithoutHoldingTheUiThread) {
    const std::string text = utf8_text(6 << 20);
    ClipboardOwner owner(text, Offer::Utf8);
    ASSERT_TRUE(owner.owns());

    const auto asked = Clock::now();
    std::unique_ptr<base::PendingBytes> pending = app_->read_clipboard_later();
    const auto returned = Clock::now() - asked;
    EXPECT_LT(returned, 20ms)
        << "the UI thread was held for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(returned).count() << " ms";

    std::optional<base::SharedBytes> bytes;
    std::thread taker([&] { bytes = pending->take(); });
    taker.join();
    ASSERT_TRUE(bytes.has_value()) << "nothing came";
    EXPECT_EQ(bytes->size(), text.size());
    EXPECT_TRUE(bytes->view() == text) << "other bytes came";
    EXPECT_GT(owner.chunks(), 1) << "the owner did not send it in chunks";
}

// An owner that offers only STRING (Latin-1) is read as that, made UTF-8.
TEST_F(XClipboardTest, ATextOfferedOnlyAsLatin1ComesAsUtf8) {
    ClipboardOwner owner("caf\xe9 ok", Offer::Latin1Only);
    ASSERT_TRUE(owner.owns());
    auto bytes = app_->read_clipboard_later()->take();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->view()), "caf\xc3\xa9 ok");
}

// A selection past the fetch's limit gives nothing, and is asked for once: it is no smaller in
// another form, and asking again would cross the owner's transfer still under way.
TEST_F(XClipboardTest, ASelectionPastTheLimitIsAskedForOnce) {
    ClipboardOwner owner(utf8_text(256 << 10), Offer::Utf8);
    ASSERT_TRUE(owner.owns());
    auto fetch = fetch_x_clipboard({2s, 10s, 64 << 10});
    EXPECT_FALSE(fetch->take().has_value());
    EXPECT_EQ(owner.text_requests(), 1);
}

// An owner that never answers: the fetch gives up after its idle bound, and one let go of early
// ends at once.
TEST_F(XClipboardTest, AnOwnerThatNeverAnswersCostsABoundedWait) {
    ClipboardOwner owner("unseen", Offer::NeverAnswers);
    ASSERT_TRUE(owner.owns());

    auto started = Clock::now();
    auto bounded = fetch_x_clipboard({300ms, 10s, 1 << 20});
    EXPECT_FALSE(bounded->take().has_value());
    EXPECT_LT(Clock::now() - started, 3s);

    auto dropped = app_->read_clipboard_later();
    std::this_thread::sleep_for(50ms);
    started = Clock::now();
    dropped.reset();
    EXPECT_LT(Clock::now() - started, 500ms) << "letting go of the fetch waited for it";
}

} // namespace
} // namespace korvan::ui
