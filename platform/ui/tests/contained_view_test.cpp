// Contained views drawn alone: a frame that draws only the panes that changed must look, click,
// take keys and serve the input method exactly as a frame drawn whole would.

#include "fonts.hpp"
#include "support.hpp"

#include <korvan/ui/div.hpp>
#include <korvan/ui/view_input.hpp>
#include <korvan/ui/window.hpp>

#include <QCoreApplication>
#include <QImage>
#include <QInputMethodQueryEvent>
#include <QMouseEvent>
#include <QWindow>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvan::ui {
namespace {

// An entity that the root reads while drawing and that is no contained view, so a change to it
// must redraw the root.
struct Header {
    std::string text = "header";
};

// A pane: text on its own colour, a click and a key counter, and the input handler while
// focused. `extra_nodes` adds dispatch nodes, so that its share of the frame's lists changes
// size; `width` set gives it a box of its own choosing; `defer` draws a box after the rest.
struct Pane {
    std::string text;
    std::uint32_t colour = 0x203040;
    int extra_nodes = 0;
    std::optional<float> width;
    bool defer = false;
    int clicks = 0;
    int keys = 0;
    int renders = 0;
    FocusHandle focus;

    // The input-method answers are fixed: an empty selection at 0, no marked text, and edits that
    // do nothing. What the tests look at is whether the handler is registered and where it places
    // the cursor.
    std::optional<SelectedRange> selected_text_range(bool, Window&, Context<Pane>&) {
        return SelectedRange{{0, 0}, false};
    }
    std::optional<Utf16Range> marked_text_range(Window&, Context<Pane>&) { return std::nullopt; }
    // Ignores the range asked for and returns the whole text, saying so through adjusted. The size
    // in bytes equals the UTF-16 length as long as the text is ASCII, as it is throughout these
    // tests.
    std::optional<std::string> text_for_range(Utf16Range, Utf16Range& adjusted, Window&,
                                              Context<Pane>&) {
        adjusted = {0, text.size()};
        return text;
    }
    void replace_text_in_range(std::optional<Utf16Range>, std::string_view, Window&,
                               Context<Pane>&) {}
    void replace_and_mark_text_in_range(std::optional<Utf16Range>, std::string_view,
                                        std::optional<Utf16Range>, Window&, Context<Pane>&) {}
    void unmark_text(Window&, Context<Pane>&) {}
    // The same one-wide rectangle at the element's origin for any range, so it moves only when the
    // pane's box moves. The cursor check relies on this: a new text must leave it in place.
    std::optional<Bounds> bounds_for_range(Utf16Range, Bounds element, Window&, Context<Pane>&) {
        return Bounds{element.origin, {1, element.size.height}};
    }
    std::optional<std::size_t> character_index_for_point(Point, Window&, Context<Pane>&) {
        return std::nullopt;
    }
    InputPurpose input_purpose(Window&, Context<Pane>&) { return InputPurpose::Normal; }

    // Counts its own calls, which is how the tests tell a pane that was drawn again from one whose
    // last drawing was reused.
    AnyElement render(Window&, Context<Pane>& cx) {
        ++renders;
        Div root = div()
                       .key_context("Pane")
                       .track_focus(focus)
                       .bg(rgb(colour))
                       .font(testing::mono())
                       .text_size(14)
                       .text_color(rgb(0xe6e2f2))
                       .on_mouse_down(MouseButton::Left,
                                      cx.listener([](Pane& pane, const MouseDownEvent&, Window&,
                                                     Context<Pane>&) { ++pane.clicks; }))
                       .on_key_down(cx.listener([](Pane& pane, const KeyDownEvent&, Window&,
                                                   Context<Pane>&) { ++pane.keys; }));
        // Filling the parent's box leaves the pane no say in the layout around it. With a width of
        // its own a change can alter the layout, so such a pane must not be drawn alone.
        if (width) {
            root = std::move(root).w(px(*width)).h_full();
        } else {
            root = std::move(root).size_full();
        }
        for (int i = 0; i < extra_nodes; ++i) {
            root = std::move(root).child(div().key_context("Extra").w(px(4)).h(px(4)));
        }
        // The deferred box is painted after everything else, outside the pane's own stretch of the
        // frame, so redrawing that stretch alone would not be enough.
        if (defer) {
            root = std::move(root).child(deferred(div().absolute().size(px(10)).bg(rgb(0xff0000))));
        }
        // The bounds are known only after layout, so the callback runs once render has returned
        // and captures the entity and the focus handle by value. It registers the input handler
        // anew with each drawing of the pane.
        root = std::move(root).child(text).child(
            canvas(nullptr, [entity = cx.entity(), focus = focus](
                                Bounds bounds, const std::shared_ptr<void>&, Window& window, App&) {
                handle_view_input(window, focus, entity, bounds);
            }));
        return root;
    }
};

Pane pane(std::string text, std::uint32_t colour) {
    Pane value;
    value.text = std::move(text);
    value.colour = colour;
    return value;
}

// The top view: a title strip drawn by the root itself, above two panes that are contained views.
// Its counters record its own renders, clicks on the strip, and keys that bubble out of a pane.
struct Root {
    Entity<Header> header;
    Entity<Pane> left;
    Entity<Pane> right;
    // Reads the right pane while drawing itself, as a tab strip reading a pane's title would.
    bool reads_right = false;
    int renders = 0;
    int header_clicks = 0;
    int keys = 0;

    AnyElement render(Window&, Context<Root>& cx) {
        ++renders;
        const App& app = cx.app();
        // Reading the header while drawing makes the root depend on it, which is why a changed
        // header costs a whole frame.
        std::string title = header.read(app).text;
        // With this on, the pane's text also appears in the title strip, outside the pane's box.
        // Drawing the pane alone would leave the old text standing there.
        if (reads_right) {
            title += " " + right.read(app).text;
        }
        // In the 300 by 200 window the strip takes the top 30, the left pane is 150 wide below it,
        // and the right pane gets the other 150. The points the tests click are chosen from these
        // numbers.
        return div()
            .size_full()
            .flex_col()
            .key_context("Root")
            .bg(rgb(0x0b0716))
            .on_key_down(cx.listener(
                [](Root& root, const KeyDownEvent&, Window&, Context<Root>&) { ++root.keys; }))
            .child(div()
                       .h(px(30))
                       .w_full()
                       .font(testing::mono())
                       .text_size(14)
                       .text_color(rgb(0xffffff))
                       .on_mouse_down(MouseButton::Left,
                                      cx.listener([](Root& root, const MouseDownEvent&, Window&,
                                                     Context<Root>&) { ++root.header_clicks; }))
                       .child(title))
            .child(div()
                       .flex_1()
                       .w_full()
                       .flex()
                       .child(div().w(px(150)).h_full().child(contained_view(AnyView(left))))
                       .child(div().flex_1().h_full().child(contained_view(AnyView(right)))));
    }
};

// Opens one window with the two panes and draws each frame into the same image, as a window that
// keeps its pixels would. A pane drawn alone therefore lands on top of what earlier frames left,
// and any stale pixel stays to be found.
class ContainedViews : public ::testing::Test {
protected:
    void SetUp() override {
        // The panes and the title ask for this font, so it is registered before the window opens
        // and the first frame is drawn.
        testing::register_mono(app.text_system());
        WindowOptions options;
        options.size = {300, 200};
        window = &Window::open(app, options, [&](Window&, App& a) {
            root = a.new_entity<Root>([&](Context<Root>& cx) {
                Root value;
                value.header =
                    cx.app().new_entity<Header>([](Context<Header>&) { return Header{}; });
                value.left = cx.app().new_entity<Pane>(
                    [](Context<Pane>&) { return pane("left", 0x203040); });
                value.right = cx.app().new_entity<Pane>(
                    [](Context<Pane>&) { return pane("right", 0x402030); });
                return value;
            });
            return AnyView(root);
        });
        // Draws the first, whole frame, so that each pane has been rendered once when a test
        // begins and later frames have something to be drawn over.
        window->render_to_image(kept);
    }

    template <class T, class F>
    void change(const Entity<T>& entity, F f) {
        // The notification marks the entity as changed; setting the fields alone would not ask for
        // a new drawing.
        entity.update(app, [&](T& value, Context<T>& cx) {
            f(value);
            cx.notify();
        });
    }
    // Draws the next frame over the last one; answers whether it drew only contained views.
    bool draw() {
        // The window's counter goes up by one for a frame that drew only contained views and stays
        // put for a whole one, so comparing it before and after classifies just this frame.
        const std::uint64_t alone = window->frames_drawn_alone();
        window->render_to_image(kept);
        return window->frames_drawn_alone() == alone + 1;
    }
    // The frame drawn whole into fresh pixels equals what the frames drawn over each other left.
    void expect_same_as_whole(const char* what) {
        // Forces the next frame to be whole, even though nothing has changed since the last one.
        window->refresh();
        // Copying gives an image of the same size and format, which the comparison needs, and
        // leaves the kept pixels alone. The magenta fill exposes any spot the whole frame fails to
        // paint.
        QImage whole = kept.copy();
        whole.fill(Qt::magenta);
        window->render_to_image(whole);
        EXPECT_EQ(whole, kept) << what;
        // Later frames go on from the whole one, so a mismatch reported here is not reported again
        // by the next check.
        kept = whole;
    }
    // Sends the press and the release at one point. The click counters listen for the press only,
    // so each call counts once.
    void press(Point at) {
        window->dispatch_mouse(MouseDownEvent{MouseButton::Left, at, {}, 1});
        window->dispatch_mouse(MouseUpEvent{MouseButton::Left, at, {}, 1});
    }
    const Pane& left() { return root.read(app).left.read(app); }
    const Pane& right() { return root.read(app).right.read(app); }

    // Declared first and so destroyed last, after the root handle below.
    App app;
    // Does not own the window: it is the address of what Window::open returned.
    Window* window = nullptr;
    Entity<Root> root;
    QImage kept;
};

TEST_F(ContainedViews, AChangedPaneIsDrawnAloneAndLooksAsAWholeFrame) {
    const Entity<Pane> left_pane = root.read(app).left;
    const Entity<Pane> right_pane = root.read(app).right;
    const int root_renders = root.read(app).renders;
    const int left_renders = left().renders;

    change(right_pane, [](Pane& pane) {
        pane.text = "changed";
        pane.colour = 0x305030;
    });
    EXPECT_TRUE(draw()) << "only the right pane changed";
    EXPECT_EQ(root.read(app).renders, root_renders);
    EXPECT_EQ(left().renders, left_renders);
    // Once for the first frame in SetUp and once for this change.
    EXPECT_EQ(right().renders, 2);
    expect_same_as_whole("the right pane drawn alone");

    // Both panes at once, the first one with more dispatch nodes than before.
    change(left_pane, [](Pane& pane) {
        // Three more nodes lengthen the left pane's share of the frame's dispatch lists, so the
        // right pane's share, which follows it, has to shift in the same frame.
        pane.text = "more";
        pane.extra_nodes = 3;
    });
    change(right_pane, [](Pane& pane) { pane.colour = 0x101060; });
    EXPECT_TRUE(draw());
    expect_same_as_whole("both panes drawn alone");

    // Taken again here, just before the header changes, so that the check below covers this one
    // frame.
    const int before = root.read(app).renders;
    change(root.read(app).header, [](Header& header) { header.text = "new header"; });
    EXPECT_FALSE(draw()) << "the root read the header";
    EXPECT_EQ(root.read(app).renders, before + 1);
    expect_same_as_whole("after the header changed");
}

// A frame asked for at once for one pane (a key's echo) draws that pane alone; another that
// changed beside it (a stream) follows in a frame of its own.
TEST_F(ContainedViews, APaneAskedForAtOnceIsDrawnBeforeTheOthersThatChanged) {
    const int left_renders = left().renders;
    const int right_renders = right().renders;
    change(root.read(app).left, [](Pane& pane) { pane.text = "streamed"; });
    // Updates the pane directly because change() would call notify(), and this test needs
    // notify_at_once(). The left pane was changed first, yet the right one must be drawn first.
    root.read(app).right.update(app, [](Pane& pane, Context<Pane>& cx) {
        pane.text = "echo";
        cx.notify_at_once();
    });
    EXPECT_TRUE(draw());
    EXPECT_EQ(right().renders, right_renders + 1);
    EXPECT_EQ(left().renders, left_renders) << "the stream waits for the next frame";
    EXPECT_TRUE(draw());
    EXPECT_EQ(left().renders, left_renders + 1);
    EXPECT_EQ(right().renders, right_renders + 1);
    expect_same_as_whole("both panes drawn, one frame each");
}

TEST_F(ContainedViews, ClicksKeysAndTheInputHandlerFollowPanesDrawnAlone) {
    const Entity<Pane> left_pane = root.read(app).left;
    const Entity<Pane> right_pane = root.read(app).right;
    // A pane serves the input method only while focused, and the handler is registered during
    // drawing, so the focus has to be followed by a frame before the handler can be checked.
    window->focus(right().focus);
    (void)draw();
    ASSERT_NE(window->input_handler(), nullptr);

    // The left pane's part of the frame grows and shrinks; the right one's lies after it.
    for (int round = 0; round < 6; ++round) {
        // The node count runs 0, 2, 4, 0, 2, 4, so the left pane's share both grows and falls
        // back, from 4 to 0, while the right pane is redrawn behind it.
        change(left_pane, [round](Pane& pane) { pane.extra_nodes = round % 3 * 2; });
        change(right_pane, [round](Pane& pane) { pane.text = "right " + std::to_string(round); });
        ASSERT_TRUE(draw()) << "round " << round;
    }
    expect_same_as_whole("after the rounds");
    // Now only the left pane changes, with 1, 2 and 3 extra nodes. The right pane is not redrawn,
    // so its listeners must be moved along with the shift, neither lost nor doubled.
    for (int round = 0; round < 3; ++round) {
        change(left_pane, [round](Pane& pane) { pane.extra_nodes = round + 1; });
        ASSERT_TRUE(draw());
    }

    // With the strip 30 high and the left pane 150 wide, these hit the right pane, the left pane
    // and the title strip in turn. A listener left over from an earlier frame would raise a count
    // above 1.
    press({200, 100});
    press({50, 100});
    press({50, 10});
    EXPECT_EQ(right().clicks, 1) << "each listener is in the frame once";
    EXPECT_EQ(left().clicks, 1);
    EXPECT_EQ(root.read(app).header_clicks, 1);

    // Focuses the right pane again, so that the key test does not depend on where the clicks left
    // the focus.
    window->focus(right().focus);
    (void)draw();
    const int root_keys = root.read(app).keys;
    EXPECT_TRUE(window->dispatch_key(KeyDownEvent{Keystroke{{}, "a", "a"}}));
    EXPECT_EQ(right().keys, 1);
    EXPECT_EQ(root.read(app).keys, root_keys + 1) << "the key bubbles out to the root";
    // Outermost first, and only the path to the focused pane: the left pane's "Extra" nodes must
    // not appear.
    EXPECT_EQ(window->context_stack(), (std::vector<std::string>{"Root", "Pane"}));

    // Asks through a real Qt event, the way an input method does, so the answer passes through the
    // window's registered handler and bounds_for_range.
    const auto cursor_rectangle = [&] {
        QInputMethodQueryEvent query(Qt::ImCursorRectangle);
        QCoreApplication::sendEvent(window->native(), &query);
        return query.value(Qt::ImCursorRectangle).toRect();
    };
    const QRect whole_frame_rectangle = cursor_rectangle();
    // The cursor sits at the pane's origin, and the right pane begins after the left one's 150.
    EXPECT_GE(whole_frame_rectangle.left(), 150) << "inside the right pane";
    change(right_pane, [](Pane& pane) { pane.text = "typed"; });
    ASSERT_TRUE(draw());
    ASSERT_NE(window->input_handler(), nullptr) << "the focused pane drawn alone keeps serving";
    EXPECT_EQ(cursor_rectangle(), whole_frame_rectangle);
    change(left_pane, [](Pane& pane) { pane.text = "other"; });
    ASSERT_TRUE(draw());
    EXPECT_NE(window->input_handler(), nullptr) << "another pane drawn alone leaves it be";
}

// Each case makes the rest of the frame depend on the right pane in one way, then changes only the
// pane and expects the root to be drawn too.
TEST_F(ContainedViews, APaneTheRestDependsOnIsDrawnWithIt) {
    const Entity<Pane> right_pane = root.read(app).right;
    struct Case {
        const char* what;
        // Sets up the dependency, before the frame that is measured.
        std::function<void(Root&, Pane&)> set;
        // The change to the pane alone, whose frame must come out whole.
        std::function<void(Pane&)> then;
    };
    const Case cases[] = {
        {"read by the root", [](Root& r, Pane&) { r.reads_right = true; },
         [](Pane& p) { p.text += "+"; }},
        {"a box of its own width", [](Root&, Pane& p) { p.width = 60; },
         [](Pane& p) { p.width = 80; }},
        {"a deferred draw", [](Root&, Pane& p) { p.defer = true; }, [](Pane& p) { p.text += "+"; }},
    };
    for (const Case& c : cases) {
        // The pane is updated inside the root's update, which is allowed because they are
        // different entities. Resetting all three switches first keeps one case from leaking into
        // the next, and the frame drawn afterwards puts the new dependency in place.
        change(root, [&](Root& r) {
            right_pane.update(app, [&](Pane& p, Context<Pane>&) {
                r.reads_right = false;
                p.width.reset();
                p.defer = false;
                c.set(r, p);
            });
        });
        (void)draw();
        // Read after the set-up frame, so that the one further render expected below belongs to
        // the pane's change.
        const int renders = root.read(app).renders;
        change(right_pane, c.then);
        EXPECT_FALSE(draw()) << c.what;
        EXPECT_EQ(root.read(app).renders, renders + 1) << c.what;
        expect_same_as_whole(c.what);
    }
}

} // namespace
} // namespace korvan::ui
