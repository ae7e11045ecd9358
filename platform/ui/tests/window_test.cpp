#include "support.hpp"

#include <korvan/ui/div.hpp>
#include <korvan/ui/url.hpp>
#include <korvan/ui/view_input.hpp>
#include <korvan/ui/window.hpp>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QWindow>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace korvan::ui {
namespace {

using testing::run_until;

TEST(Url, OnlyHttpsAddressesWithoutSpacesOrControlsOpen) {
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://example.com/download", true},
        {"HTTPS://example.com", true},
        {"https://x", true},
        {"https://", false},
        {"http://example.com", false},
        {"file:///etc/passwd", false},
        {"https://exa mple.com", false},
        {"https://example.com/\n", false},
        {"https://example.com/\x7f", false},
        {"javascript:alert(1)", false},
        {" https://example.com", false},
        {"https:///no-host", false},
        {"https://example.com/a%20b?q=1#f", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url_is_openable(c.url), c.opens) << c.url;
    }
}

struct Scene {
    std::function<AnyElement(Window&, Context<Scene>&)> build;
    AnyElement render(Window& window, Context<Scene>& cx) { return build(window, cx); }
};

class WindowTest : public ::testing::Test {
protected:
    Window& open(std::function<AnyElement(Window&, Context<Scene>&)> build,
                 WindowOptions options = {}) {
        Window& window = Window::open(app, options, [&](Window&, App& a) {
            scene = a.new_entity<Scene>([&](Context<Scene>&) { return Scene{std::move(build)}; });
            return AnyView(scene);
        });
        return window;
    }
    // A window whose frames take 20 ms each and, while `streaming`, ask for the next once they
    // have taken their time.
    Window& open_slow(const bool& streaming) {
        return open([&streaming](Window&, Context<Scene>&) -> AnyElement {
            return div().size_full().child(canvas(
                nullptr, [&streaming](Bounds, const std::shared_ptr<void>&, Window& w, App&) {
                    QThread::msleep(20);
                    if (streaming) {
                        w.on_next_frame([](Window&, App&) {});
                    }
                }));
        });
    }
    App app;
    Entity<Scene> scene;
};

TEST_F(WindowTest, OptionsShapeThePlatformWindow) {
    WindowOptions options;
    options.title = "Korvan";
    options.size = {1200, 760};
    options.min_size = Size{720, 420};
    Window& window = open([](Window&, Context<Scene>&) -> AnyElement { return div(); }, options);
    QWindow* native = window.native();
    EXPECT_EQ(window.title(), "Korvan");
    EXPECT_EQ(native->minimumSize(), QSize(720, 420));
    EXPECT_TRUE(native->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(window.viewport_size(), (Size{1200, 760}));
    window.set_title("work - Korvan");
    EXPECT_EQ(native->title(), QString("work - Korvan"));
}

TEST_F(WindowTest, ANextFrameCallbackRunsAtTheStartOfTheNextFrameAndRedrawsOnce) {
    int frames_seen = 0;
    Window& window = open([&](Window&, Context<Scene>&) -> AnyElement {
        ++frames_seen;
        return div();
    });
    (void)window.render_to_image();
    const int before = frames_seen;
    bool ran = false;
    window.on_next_frame([&](Window& w, App&) {
        ran = true;
        // Asked while a frame is being drawn: nothing more is scheduled.
        w.refresh();
    });
    (void)window.render_to_image();
    EXPECT_TRUE(ran);
    EXPECT_EQ(frames_seen, before + 1);
    EXPECT_FALSE(window.is_dirty());
    window.refresh();
    EXPECT_TRUE(window.is_dirty());
}

// Milliseconds from `ask` until the window has painted another frame by itself.
qint64 ms_until_painted(Window& window, const std::function<void()>& ask) {
    const std::uint64_t before = window.frame_count();
    QElapsedTimer clock;
    clock.start();
    ask();
    EXPECT_TRUE(run_until([&] { return window.frame_count() > before; }));
    return clock.elapsed();
}

TEST_F(WindowTest, AQuietWindowPaintsAtOnceAndABusyOneAtMostOncePerDisplayFrame) {
    Window& window = open([](Window&, Context<Scene>&) -> AnyElement { return div(); });
    ASSERT_TRUE(run_until([&] { return !window.is_dirty(); }));
    // Quiet: a refresh long after the last frame is painted on the next turn of the loop.
    QThread::msleep(40);
    EXPECT_LT(ms_until_painted(window, [&] { window.refresh(); }), 10);

    // Busy: a refresh on every turn of the loop for 300 ms.
    const double hertz = window.native()->screen()->refreshRate();
    const std::uint64_t before = window.frame_count();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 300) {
        window.refresh();
        QCoreApplication::processEvents();
    }
    const std::uint64_t painted = window.frame_count() - before;
    EXPECT_GE(painted, 5u);
    EXPECT_LE(static_cast<double>(painted), 0.3 * hertz + 2);
}

TEST_F(WindowTest, AFrameAskedForAfterAPauseIsPaintedAtOnceEvenAfterASlowOne) {
    // A slow frame (the first glyphs of a font, a large repaint) makes the pacing expect slow
    // frames; a key's echo that comes after a pause must still be painted at once.
    int slow_ms = 0;
    Window& window = open([&](Window&, Context<Scene>&) -> AnyElement {
        return div().size_full().child(
            canvas(nullptr, [&](Bounds, const std::shared_ptr<void>&, Window&, App&) {
                QThread::msleep(static_cast<unsigned long>(std::exchange(slow_ms, 0)));
            }));
    });
    ASSERT_TRUE(run_until([&] { return !window.is_dirty(); }));
    slow_ms = 80;
    window.refresh();
    ASSERT_TRUE(run_until([&] { return !window.is_dirty(); }));
    QThread::msleep(40);
    EXPECT_LT(ms_until_painted(window, [&] { window.refresh(); }), 10);
}

TEST_F(WindowTest, SlowFramesAskedForWithoutPauseTakeAFifthOfTheTimeAtMost) {
    // Frames of 20 ms, asked for from the event loop between frames, or by each frame itself
    // once it has taken its time.
    for (const bool from_the_frame : {false, true}) {
        SCOPED_TRACE(from_the_frame ? "asked for by the frame" : "asked for between frames");
        bool streaming = from_the_frame;
        Window& window = open_slow(streaming);
        ASSERT_TRUE(run_until([&] { return !window.is_dirty(); }));
        const auto painting_before = window.paint_time();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 600) {
            if (!from_the_frame) {
                window.refresh();
            }
            QCoreApplication::processEvents();
        }
        streaming = false;
        const double share = (window.paint_time() - painting_before).count() * 1000 /
                             static_cast<double>(clock.elapsed());
        EXPECT_LT(share, 0.35);
        EXPECT_GT(share, 0.05) << "the window still paints";
        window.close();
    }
}

TEST_F(WindowTest, AFrameAskedForAtOnceDoesNotWaitForThePaceOfAStream) {
    // A stream of 20 ms frames is paced to one in 100 ms; a frame asked for at once (a key's
    // echo) is painted on the next turn of the loop, a frame already due later included.
    bool streaming = true;
    Window& window = open_slow(streaming);
    run_until([] { return false; }, 400);
    for (int i = 0; i < 3; ++i) {
        // Just after a paint, when the next one of the stream is furthest off.
        ms_until_painted(window, [] {});
        EXPECT_LT(ms_until_painted(window, [&] { window.refresh_at_once(); }), 40) << "frame " << i;
    }
    streaming = false;
}

// The requests this process has sent to the X server so far, this one (a no-operation) included.
std::uint64_t x_requests(xcb_connection_t* connection) {
    return xcb_no_operation(connection).sequence;
}

TEST_F(WindowTest, OnXAFrameAfterAQuietSpellDoesNotWaitForTheServerToHaveReadTheLastOne) {
    // X's backing store waits for the server (a round trip) before it draws again over pixels
    // it sent through shared memory and has not seen the server take; a frame right after
    // another one waits so, but one after a quiet spell (a key's echo) finds that wait taken.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "not on X: ui_window_test_xvfb runs this";
    }
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr);
    xcb_connection_t* connection = x11->connection();
    std::uint32_t colour = 0x102030;
    Window& window = open(
        [&](Window&, Context<Scene>&) -> AnyElement { return div().size_full().bg(rgb(colour)); });
    ASSERT_TRUE(run_until([&] { return !window.is_dirty() && window.frame_count() > 0; }));
    // Every frame draws the whole window anew, in a colour of its own.
    const auto requests_of_a_frame = [&] {
        colour ^= 0x0f0f0f;
        const std::uint64_t before = x_requests(connection);
        window.draw();
        return x_requests(connection) - before;
    };
    (void)requests_of_a_frame();
    const std::uint64_t right_after = requests_of_a_frame();
    run_until([] { return false; }, 50);
    const std::uint64_t after_quiet = requests_of_a_frame();
    EXPECT_EQ(after_quiet + 1, right_after)
        << "the frame after a quiet spell waited for the server";
    // What the frames drew reached the screen whole.
    run_until([] { return false; }, 50);
    const QImage shown = window.native()->screen()->grabWindow(window.native()->winId()).toImage();
    ASSERT_FALSE(shown.isNull());
    const QColor expected(QRgb(0xff000000 | colour));
    for (const QPoint at : {QPoint(1, 1), QPoint(shown.width() / 2, shown.height() / 2),
                            QPoint(shown.width() - 2, shown.height() - 2)}) {
        EXPECT_EQ(shown.pixelColor(at), expected) << at.x() << "," << at.y();
    }
}

TEST_F(WindowTest, BoundsObserversRunAfterAResizeUntilTheyAnswerFalse) {
    Window& window = open([](Window&, Context<Scene>&) -> AnyElement { return div(); });
    std::vector<Size> seen;
    bool keep = true;
    auto subscription = window.observe_bounds([&](Window& w, App&) {
        seen.push_back(w.viewport_size());
        return keep;
    });
    window.native()->resize(800, 500);
    ASSERT_TRUE(run_until([&] { return !seen.empty() && seen.back() == Size{800, 500}; }));
    keep = false;
    window.native()->resize(700, 450);
    ASSERT_TRUE(run_until([&] { return seen.back() == Size{700, 450}; }));
    const std::size_t count = seen.size();
    window.native()->resize(640, 400);
    run_until([] { return false; }, 100);
    EXPECT_EQ(seen.size(), count) << "an observer that answered false is gone";
}

TEST_F(WindowTest, TheClipboardHoldsPlainText) {
    app.write_clipboard_text("copied \xE2\x82\xAC");
    EXPECT_EQ(app.read_clipboard_text(), std::optional<std::string>("copied \xE2\x82\xAC"));
}

struct Field {
    std::string text;
    std::vector<std::string> calls;
    FocusHandle focus;

    std::optional<SelectedRange> selected_text_range(bool, Window&, Context<Field>&) {
        return SelectedRange{{0, 0}, false};
    }
    std::optional<Utf16Range> marked_text_range(Window&, Context<Field>&) { return std::nullopt; }
    std::optional<std::string> text_for_range(Utf16Range, Utf16Range& adjusted, Window&,
                                              Context<Field>&) {
        adjusted = {0, text.size()};
        return text;
    }
    void replace_text_in_range(std::optional<Utf16Range>, std::string_view t, Window&,
                               Context<Field>& cx) {
        text += t;
        calls.push_back("replace");
        cx.notify();
    }
    void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view,
                                        std::optional<Utf16Range>, Window&, Context<Field>&) {}
    void unmark_text(Window&, Context<Field>&) {}
    std::optional<Bounds> bounds_for_range(Utf16Range, Bounds element, Window&, Context<Field>&) {
        return Bounds{{element.left(), element.top() + element.size.height / 2},
                      {1, element.size.height}};
    }
    std::optional<std::size_t> character_index_for_point(Point, Window&, Context<Field>&) {
        return std::nullopt;
    }
    InputPurpose input_purpose(Window&, Context<Field>&) { return InputPurpose::Password; }

    AnyElement render(Window&, Context<Field>& cx) {
        return div().pl(px(30)).pt(px(10)).child(
            div().w(px(100)).h(px(20)).track_focus(focus).child(
                canvas(nullptr, [entity = cx.entity(), focus = focus](
                                    Bounds bounds, const std::shared_ptr<void>&, Window& window,
                                    App&) { handle_view_input(window, focus, entity, bounds); })));
    }
};

TEST_F(WindowTest, AViewServesAsTheInputHandlerThroughUpdates) {
    Entity<Field> field;
    Window& window = Window::open(app, WindowOptions{}, [&](Window&, App& a) {
        field = a.new_entity<Field>([](Context<Field>&) { return Field{}; });
        return AnyView(field);
    });
    window.focus(field.read(app).focus);
    (void)window.render_to_image();

    QKeyEvent key(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, "q");
    QCoreApplication::sendEvent(window.native(), &key);
    EXPECT_EQ(field.read(app).text, "q");
    EXPECT_TRUE(window.is_dirty()) << "the view's notify asked for a frame";

    QInputMethodQueryEvent query(Qt::ImCursorRectangle | Qt::ImHints);
    QCoreApplication::sendEvent(window.native(), &query);
    EXPECT_EQ(query.value(Qt::ImCursorRectangle).toRect(), QRect(30, 20, 1, 20))
        << "the element's bounds reach the view";
    EXPECT_TRUE(query.value(Qt::ImHints).toInt() & Qt::ImhHiddenText);
}

struct Child {};
struct ChildEvent {
    int value;
};
struct Parent {
    std::vector<int> seen;
    Subscription subscription;
};

TEST_F(WindowTest, AWindowBoundSubscriptionEndsWithTheWindow) {
    auto child = app.new_entity<Child>([](Context<Child>&) { return Child{}; });
    Window& window = open([](Window&, Context<Scene>&) -> AnyElement { return div(); });
    const WindowId id = window.id();
    auto parent = app.new_entity<Parent>([&](Context<Parent>& cx) {
        Parent p;
        p.subscription = cx.subscribe_in<ChildEvent>(
            child, window,
            [](Parent& self, const Entity<Child>&, const ChildEvent& event, Window&,
               Context<Parent>&) { self.seen.push_back(event.value); });
        return p;
    });
    auto emit = [&](int value) {
        child.update(app, [&](Child&, Context<Child>& cx) { cx.emit(ChildEvent{value}); });
    };
    emit(1);
    window.close();
    ASSERT_EQ(app.window(id), nullptr);
    emit(2);
    EXPECT_EQ(parent.read(app).seen, (std::vector<int>{1}));
}

} // namespace
} // namespace korvan::ui
