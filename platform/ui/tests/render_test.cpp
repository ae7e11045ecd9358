/*
 * Draws small element trees into images and checks the pixels, element bounds and counters that
 * come out. A fixture holds an app with in-memory icons and a monospace font; a test opens a
 * window on a tree-building function, asks for a frame, and then reads bounds or sends pointer
 * events, which depend on what that frame laid out. Builders capture test locals by reference or
 * shared pointer, so those must outlive the frames. The repaint tests keep two windows on one
 * state, one drawing over its previous image and one drawing whole, and compare them after each
 * change. The closing tests hold grid text and the glyph blitter against Qt's drawing, against the
 * same runs drawn apart, and against blending arithmetic done in the test.
 */
#include "../src/glyph_blit.hpp"
#include "fonts.hpp"
#include "support.hpp"

#include <korvan/test/test_folder.hpp>
#include <korvan/ui/assets.hpp>
#include <korvan/ui/div.hpp>
#include <korvan/ui/window.hpp>

#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QRawFont>
#include <QWindow>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace korvan::ui {
namespace {

using testing::run_until;

// Serves icons from a map in memory, so the tests need no files on disk. The bytes it hands out
// are views into the map's strings, not copies.
class MemoryAssets final : public AssetSource {
public:
    // The transparent comparator lets find() take a string_view as it is, without building a
    // std::string for the lookup.
    std::map<std::string, std::string, std::less<>> files;

    // An unknown path answers nullopt, which keeps it apart from a file that exists but is empty:
    // that one gives an empty span.
    std::optional<std::span<const std::byte>> load(std::string_view path) const override {
        const auto it = files.find(path);
        if (it == files.end()) {
            return std::nullopt;
        }
        // The span points into the stored string, so it holds only while that entry is neither
        // changed nor erased. The fixture fills the map before the app receives it.
        return std::as_bytes(std::span(it->second.data(), it->second.size()));
    }
    // Paths come back in the map's sorted order, and an empty prefix matches them all.
    std::vector<std::string> list(std::string_view prefix) const override {
        std::vector<std::string> paths;
        for (const auto& [path, bytes] : files) {
            if (path.starts_with(prefix)) {
                paths.push_back(path);
            }
        }
        return paths;
    }
};

// A view whose tree the test sets.
struct Scene {
    // Called anew for each render, so a test changes what is drawn by changing the state its
    // builder reads. It must hold a function before the first frame: calling an empty
    // std::function throws.
    std::function<AnyElement(Window&, Context<Scene>&)> build;
    AnyElement render(Window& window, Context<Scene>& cx) { return build(window, cx); }
};

// The view shown as a tooltip. Its root carries the id "tooltip", by which the tooltip test finds
// out whether it is on screen and where.
struct Tip {
    SharedString text;
    AnyElement render(Window&, Context<Tip>&) {
        return div().id("tooltip").p(px(4)).bg(rgb(0x171128)).child(text);
    }
};

// Shared ground of the tests: each starts with an app and font registration of its own, opens a
// window with open() and draws with frame(). The fixed numbers in the tests follow from the
// default window size of 300 by 200.
class Render : public ::testing::Test {
protected:
    // Static because it runs while the app member is still being initialised, before the fixture
    // is complete.
    static std::shared_ptr<MemoryAssets> make_assets() {
        auto assets = std::make_shared<MemoryAssets>();
        // A filled square on a transparent ground, drawn in black: the tint gives its colour.
        assets->files["icons/square.svg"] =
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">)"
            R"(<rect x="0" y="0" width="10" height="10" fill="black"/></svg>)";
        // Two halves of their own colours, red over blue.
        assets->files["icons/halves.svg"] =
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">)"
            R"(<rect x="0" y="0" width="10" height="5" fill="#ff0000"/>)"
            R"(<rect x="0" y="5" width="10" height="5" fill="#0000ff"/></svg>)";
        return assets;
    }

    Render() : app(App::Options{make_assets(), true}) {}

    // Registered before any window opens, so that the first frame can already measure text in this
    // font. The expected widths rest on its advance, for example 8.4 px a character at 14 px.
    void SetUp() override { testing::register_mono(app.text_system()); }

    // Opens a window on a scene drawn by `build`. A second call replaces `window` and `scene`
    // without closing the first window, so a test that needs both must save the first pointer in
    // between.
    void open(std::function<AnyElement(Window&, Context<Scene>&)> build, Size size = {300, 200}) {
        WindowOptions options;
        options.size = size;
        // The callback refers to this function's locals and sets `scene`, so it is usable only
        // while open() is running. The address of the window is taken once it returns.
        window = &Window::open(app, options, [&](Window&, App& a) {
            // Moves the builder into the scene, so the callback can do this just once.
            scene = a.new_entity<Scene>([&](Context<Scene>&) { return Scene{std::move(build)}; });
            return AnyView(scene);
        });
    }

    QImage frame() { return window->render_to_image(); }
    // A frame of each window: `kept_window`'s drawn over its last one in `kept`, and
    // `whole_window`'s, which it answers, drawn whole over pixels of its own that nothing may
    // show through.
    static QImage draw_both(Window& kept_window, QImage& kept, Window& whole_window) {
        // Both windows are told to draw anew before either one is rendered, so that the two images
        // show the same state.
        for (Window* w : {&kept_window, &whole_window}) {
            w->refresh();
        }
        kept_window.render_to_image(kept);
        // The copy brings the size, format and pixel ratio of `kept`, without which the two images
        // could not be compared directly.
        QImage whole = kept.copy();
        // No scene that is drawn through here uses magenta, so a pixel the whole frame failed to
        // cover stands out as a difference from `kept`.
        whole.fill(Qt::magenta);
        whole_window.render_to_image(whole);
        return whole;
    }
    // Bounds from the last frame drawn, so a frame must come first. A missing id fails the test
    // with its name but does not stop it: zero bounds stand in, and the checks after it still run.
    Bounds bounds_of(const ElementId& id) {
        const auto bounds = window->element_bounds(id);
        EXPECT_TRUE(bounds.has_value()) << id.to_string();
        return bounds.value_or(Bounds{});
    }
    // sendEvent delivers at once, so the window has handled the move when this returns. The same
    // point serves as local and global position, and no button is held.
    void move_mouse(QPointF to) {
        QMouseEvent event(QEvent::MouseMove, to, to, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window->native(), &event);
    }
    // Sends a press alone, with no release after it, which is enough for handlers of mouse-down.
    void press(QPointF at) {
        QMouseEvent event(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(window->native(), &event);
    }

    // Declared before `scene`, and so destroyed after it: the entity handle is let go while the
    // app still exists.
    App app;
    // Not owned. It points at the window opened last and is null until open() has run.
    Window* window = nullptr;
    Entity<Scene> scene;
};

// Coordinates are pixels of the image, so where the pixel ratio is not 1 the caller must scale
// them first.
QColor pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// Compares red, green and blue and leaves alpha out. A tolerance of 3 a channel absorbs rounding
// in blending: half green over red may come out as 127 or 128.
void expect_colour(const QImage& image, int x, int y, QColor expected, const char* what) {
    const QColor actual = pixel(image, x, y);
    EXPECT_NEAR(actual.red(), expected.red(), 3) << what;
    EXPECT_NEAR(actual.green(), expected.green(), 3) << what;
    EXPECT_NEAR(actual.blue(), expected.blue(), 3) << what;
}

// Goes through a saved PNG, so the checks read what a file would hold. Down the column with 10 px
// of padding and gaps, the card lies at y 10 to 50, the label at 60 to 77.5, the icon at 87.5 to
// 101.5 and the faded box at 111.5 to 131.5. The sampled points are chosen from these spans.
TEST_F(Render, AFrameGoesToAPngWithBoxesTextAndATintedIcon) {
    open([](Window&, Context<Scene>&) -> AnyElement {
        return div()
            .size_full()
            .bg(rgb(0x0b0716))
            .p(px(10))
            .flex()
            .flex_col()
            .items_start()
            .gap(px(10))
            .child(div()
                       .id("card")
                       .w(px(120))
                       .h(px(40))
                       .bg(rgb(0x171128))
                       .border(2)
                       .border_color(rgb(0x60a5fa)))
            .child(div()
                       .id("label")
                       .font(testing::mono())
                       .text_size(14)
                       .text_color(rgb(0xe6e2f2))
                       .child("MMMM"))
            .child(svg().path("icons/square.svg").size(px(14)).text_color(rgb(0xe88a8a)))
            .child(div().id("faded").w(px(40)).h(px(20)).bg(rgb(0xffffff)).opacity(0.5f));
    });
    const QImage image = frame();
    const korvan::test::TestFolder folder;
    const QString path = QString::fromStdString((folder / "render.png").string());
    // Stops the test on failure, since everything after it reads the saved file.
    ASSERT_TRUE(image.save(path, "PNG"));
    const QImage png(path);
    ASSERT_EQ(png.size(), QSize(300, 200));

    expect_colour(png, 2, 2, QColor(0x0b, 0x07, 0x16), "window background");
    // The card starts at 10, 10 with a border of 2 px, so pixel 11, 11 lies inside the border and
    // clear of its outer edge.
    expect_colour(png, 11, 11, QColor(0x60, 0xa5, 0xfa), "card border");
    expect_colour(png, 60, 30, QColor(0x17, 0x11, 0x28), "card inside");
    // The label follows the card: 14 px text in a line of 17.5 px at y 60.
    const Bounds label = bounds_of("label");
    EXPECT_FLOAT_EQ(label.origin.y, 60);
    // Four characters of 8.4 px make 33.6 px. The column aligns its items to the start, so the
    // label is not stretched to the window's width.
    EXPECT_NEAR(label.size.width, 4 * 8.4f, 0.2f) << "the label is as wide as its text";
    // Counts light pixels in the label's own area, x 10 to 43 and y 60 to 77. Counting avoids a
    // dependence on the exact shape of the glyphs.
    int lit = 0;
    for (int x = 10; x < 44; ++x) {
        for (int y = 60; y < 78; ++y) {
            lit += pixel(png, x, y).lightness() > 128 ? 1 : 0;
        }
    }
    EXPECT_GT(lit, 40) << "glyphs drawn in the light text colour";
    // The icon: 14 px at y = 60 + 17.5 + 10.
    expect_colour(png, 16, 94, QColor(0xe8, 0x8a, 0x8a), "icon tinted with the text colour");
    // White at half opacity over the background.
    const QColor faded = pixel(png, 20, 120);
    // White at half opacity over red 0x0b gives (255 + 11) / 2 = 133. Full white or an untouched
    // background would be far outside the tolerance.
    EXPECT_NEAR(faded.red(), (0xff + 0x0b) / 2, 3);
}

// A chained call whose result is assigned back to the element it came from. If the builder hands
// back a reference to that same element, the assignment moves it onto itself, which must not empty
// it.
TEST_F(Render, ABuilderAssignedBackToItsOwnElementKeepsEverything) {
    open([](Window&, Context<Scene>&) -> AnyElement {
        Div row = div().id("row").flex_row().child(div().id("first").w(px(10)).h(px(10)));
        row = std::move(row).child(div().id("second").w(px(10)).h(px(10)));
        row = std::move(row).gap(px(5));
        return row;
    });
    frame();
    EXPECT_EQ(bounds_of("first").origin.x, 0);
    // Shows in one number that both the first child and the gap survived: 10 px of the first box
    // plus 5 px of gap. Without the first child it would be 0, without the gap 10.
    EXPECT_EQ(bounds_of("second").origin.x, 15);
}

// At 11 px a character is about 6.6 px wide, so the 32 characters of the title need about 211 px
// and cannot fit the 100 px allowed. The zero minimum width lets the title shrink below its text.
TEST_F(Render, ATitleWiderThanItsBoxIsCutWithAnEllipsis) {
    open([](Window&, Context<Scene>&) -> AnyElement {
        return div()
            .size_full()
            .bg(rgb(0x000000))
            .flex()
            .items_start()
            .child(div()
                       .id("tab")
                       .flex()
                       .items_center()
                       .gap(px(6))
                       .padding_x(px(10))
                       .min_w(px(62))
                       .flex_none()
                       .h(px(30))
                       .child(div()
                                  .id("title")
                                  .min_w(px(0))
                                  .max_w(px(100))
                                  .overflow_hidden()
                                  .text_ellipsis()
                                  .font(testing::mono())
                                  .text_size(11)
                                  .text_color(rgb(0xffffff))
                                  .child("a title far too long for the tab"))
                       .child(div().id("close").w(px(16)).h(px(16))));
    });
    const QImage image = frame();
    const Bounds title = bounds_of("title");
    // The title stops at its maximum width, and the close box must start right after it and the
    // gap. The tab then comes to 142 px, well over its minimum of 62.
    EXPECT_FLOAT_EQ(title.size.width, 100);
    EXPECT_FLOAT_EQ(bounds_of("close").origin.x, 10 + 100 + 6);
    EXPECT_FLOAT_EQ(bounds_of("tab").size.width, 10 + 100 + 6 + 16 + 10);
    // Text pixels stop inside the title's box; the last visible glyphs are the ellipsis dots.
    int rightmost = -1;
    for (int x = 0; x < 300; ++x) {
        for (int y = 0; y < 30; ++y) {
            // The threshold skips the faint edges of antialiased glyphs.
            if (pixel(image, x, y).lightness() > 100) {
                rightmost = std::max(rightmost, x);
            }
        }
    }
    // Past x 90 the text fills its box nearly to the end, so it was not cut too early. Below x 110
    // nothing has run out over the gap or the close box.
    EXPECT_GT(rightmost, 10 + 80);
    EXPECT_LT(rightmost, 10 + 100);
}

TEST_F(Render, AFrameOfUnchangedTextsLaysNoTextOutAgainAndLaysOutAsAFreshOne) {
    // Texts as a sidebar has them: in flex rows that ask for their min-content widths, cut with
    // an ellipsis, and wrapped in a narrow column.
    open([](Window&, Context<Scene>&) -> AnyElement {
        return div()
            .size_full()
            .bg(rgb(0x000000))
            .font(testing::mono())
            .text_size(11)
            .text_color(rgb(0xffffff))
            .flex()
            .flex_col()
            .gap(px(4))
            .child(div()
                       .flex()
                       .gap(px(6))
                       .child(div().id("label").child("\xC2\xB7 this PC"))
                       .child(div().id("heading").flex_1().child("YOUR MACHINES")))
            .child(div().id("cut").w(px(60)).overflow_hidden().text_ellipsis().child(
                "a machine name far too long"))
            .child(div().id("wrapped").w(px(90)).child("Korvan v1.7.0 on this PC, signed out"));
    });
    // One element for each way of laying text out: at its natural width, growing in a flex row,
    // cut with an ellipsis, and wrapped.
    const std::vector<ElementId> ids = {"label", "heading", "cut", "wrapped"};
    const auto bounds = [&] {
        std::vector<Bounds> out;
        for (const ElementId& id : ids) {
            out.push_back(bounds_of(id));
        }
        return out;
    };
    TextSystem& text = app.text_system();
    const QImage fresh = frame();
    const std::vector<Bounds> fresh_bounds = bounds();
    // Makes sure the wrapped case does wrap. If it fitted on one line like the cut text, the test
    // would say nothing about wrapped layouts.
    EXPECT_GT(bounds_of("wrapped").size.height, bounds_of("cut").size.height) << "wraps";

    // Read between two frames of the same tree, so a difference afterwards can only come from the
    // second one.
    const std::uint64_t before = text.text_layouts_made();
    window->refresh();
    const QImage again = frame();
    EXPECT_EQ(text.text_layouts_made(), before) << "an unchanged frame lays no text out";
    EXPECT_EQ(bounds(), fresh_bounds);
    // Compares pixel for pixel with no tolerance: reused layouts must draw just what fresh ones
    // drew.
    EXPECT_EQ(again, fresh);

    // With the caches emptied the frame measures everything anew, and comes out the same.
    text.finish_frame();
    // Two frames are finished here with no text used in between, so nothing of the last drawn
    // frame is left in the caches. The count below confirms it.
    text.finish_frame();
    window->refresh();
    const QImage uncached = frame();
    // Without this the comparison would prove nothing, since a frame served from the caches would
    // match as well.
    EXPECT_GT(text.text_layouts_made(), before);
    EXPECT_EQ(bounds(), fresh_bounds);
    EXPECT_EQ(uncached, fresh);
}

TEST_F(Render, TextStylesReachEveryDepthThroughElementsThatRefineNothing) {
    // What each probe sees in its paint: the colour and size of the text style in force there.
    auto seen = std::make_shared<std::map<std::string, std::pair<Hsla, float>>>();
    // A canvas with no prepaint step whose paint step notes the text style in force under the
    // given name. It holds `seen` by shared pointer, so the map lives as long as any element that
    // writes to it.
    const auto probe = [seen](std::string name) {
        return canvas(
            nullptr, [seen, name](Bounds, const std::shared_ptr<void>&, Window& window, App&) {
                (*seen)[name] = {window.text_style().color, window.text_style().font_size};
            });
    };
    // Wraps the probes in plain divs that set no text style, which must pass on what they inherit.
    // "small green" takes its colour and its size from two different ancestors. "red again" shows
    // that a sibling's style ends with that sibling, "deferred" keeps the inherited size of 20
    // although its painting is put off, and "red last" shows that nothing leaks from it.
    open([&](Window&, Context<Scene>&) -> AnyElement {
        return div()
            .size_full()
            .text_color(rgb(0xff0000))
            .text_size(20)
            .child(div().child(div().child(probe("plain under red"))))
            .child(div().child(div()
                                   .text_color(rgb(0x00ff00))
                                   .child(div().child(div().text_size(9).child(
                                       div().child(probe("small green")))))))
            .child(div().child(probe("red again")))
            .child(deferred(div().child(div().text_color(rgb(0x0000ff)).child(probe("deferred")))))
            .child(div().child(probe("red last")));
    });
    (void)frame();
    const std::map<std::string, std::pair<Hsla, float>> expected = {
        {"plain under red", {rgb(0xff0000), 20}}, {"small green", {rgb(0x00ff00), 9}},
        {"red again", {rgb(0xff0000), 20}},       {"deferred", {rgb(0x0000ff), 20}},
        {"red last", {rgb(0xff0000), 20}},
    };
    // Comparing the maps as a whole also catches a probe that was not painted.
    EXPECT_EQ(*seen, expected);
}

// The pane fills the top 170 px and the bottom row takes 30. The help button, 20 px wide, sits at
// the right end of that row, so a menu of 220 px starting there would run far out of the window.
TEST_F(Render, AnAnchoredDeferredMenuStaysInsideTheWindowAndAbovePanes) {
    int pane_presses = 0;
    int menu_presses = 0;
    open([&](Window&, Context<Scene>&) -> AnyElement {
        return div()
            .size_full()
            .flex()
            .flex_col()
            .child(div()
                       .id("pane")
                       .flex_1()
                       .bg(rgb(0x0b0716))
                       .on_mouse_down(MouseButton::Left,
                                      [&](const auto&, Window&, App&) { ++pane_presses; }))
            .child(div().h(px(30)).flex().justify_end().child(
                div().id("help").w(px(20)).h(px(20)).relative_position().child(
                    deferred(anchored()
                                 .anchor(Corner::BottomLeft)
                                 .offset({0, -4})
                                 .snap_to_window_with_margin(8)
                                 .child(div()
                                            .id("menu")
                                            .occlude()
                                            .min_w(px(220))
                                            .h(px(60))
                                            .bg(rgb(0x171128))
                                            .on_mouse_down(MouseButton::Left,
                                                           [&](const auto&, Window&, App&) {
                                                               ++menu_presses;
                                                           })))
                        .with_priority(1))));
    });
    const QImage image = frame();
    const Bounds menu = bounds_of("menu");
    // Anchored at the help button's bottom-left (x 280, y 170) less 4 px, opening upwards, and
    // pushed left so that 220 px fit with 8 px to spare.
    EXPECT_FLOAT_EQ(menu.right(), 300 - 8);
    // With the right edge at 292 and the bottom at 166, the menu of 220 by 60 spans x 72 to 292
    // and y 106 to 166. The point 100, 130 used below is thus inside the menu and over the pane.
    EXPECT_FLOAT_EQ(menu.bottom(), 170 - 4);
    EXPECT_FLOAT_EQ(menu.size.width, 220);
    expect_colour(image, 100, 130, QColor(0x17, 0x11, 0x28), "the menu covers the pane");

    // The first press lands on the menu with the pane beneath it, the second on the bare pane.
    // Both come after a frame, so the elements have places to be hit at.
    press(QPointF(100, 130));
    press(QPointF(20, 20));
    EXPECT_EQ(menu_presses, 1);
    // A press that went through the menu would bring this to 2.
    EXPECT_EQ(pane_presses, 1) << "the menu hides the pane from the pointer where it lies";
}

// Two icons of 40 px side by side, each split at y 20. Both are given a text colour, so the second
// one also shows that asking for its own colours wins over the tint.
TEST_F(Render, AnSvgIsTintedUnlessDrawnInItsOwnColours) {
    open([](Window&, Context<Scene>&) -> AnyElement {
        return div()
            .size_full()
            .flex_row()
            .bg(rgb(0x000000))
            .child(svg().path("icons/halves.svg").size(px(40)).text_color(rgb(0x8a83a6)))
            .child(
                svg().path("icons/halves.svg").size(px(40)).own_colors().text_color(rgb(0x8a83a6)));
    });
    const QImage image = frame();
    // The two halves of the file differ in colour, so equal colours here mean that the tint
    // replaces the drawing's colours and keeps only its shape.
    expect_colour(image, 20, 10, QColor(0x8a, 0x83, 0xa6), "tinted top");
    expect_colour(image, 20, 30, QColor(0x8a, 0x83, 0xa6), "tinted bottom");
    expect_colour(image, 60, 10, QColor(0xff, 0, 0), "own colours, top");
    expect_colour(image, 60, 30, QColor(0, 0, 0xff), "own colours, bottom");
}

// The point 30, 30 is on the button but off the 9 px icon in its corner. When the icon changes
// colour there, it does so through its group and not through a hover of its own.
TEST_F(Render, HoverAndGroupHoverRestyleOnTheNextFrame) {
    open([](Window&, Context<Scene>&) -> AnyElement {
        return div()
            .size_full()
            .bg(rgb(0x000000))
            .child(div()
                       .id("button")
                       .group("tab-close-12")
                       .w(px(40))
                       .h(px(40))
                       .cursor_pointer()
                       .hover([](Style& s) { s.background = rgb(0x161026); })
                       .child(svg()
                                  .path("icons/square.svg")
                                  .size(px(9))
                                  .text_color(rgb(0x8a83a6))
                                  .group_hover_color("tab-close-12", rgb(0xe6e2f2))));
    });
    // The first frame gives the resting colours and also places the button, without which the
    // pointer would have nothing to enter.
    QImage image = frame();
    expect_colour(image, 30, 30, QColor(0, 0, 0), "not hovered");
    expect_colour(image, 4, 4, QColor(0x8a, 0x83, 0xa6), "icon at rest");
    move_mouse(QPointF(30, 30));
    EXPECT_TRUE(window->is_dirty()) << "entering a hitbox asks for a frame";
    // The move alone only asks for a frame; the restyled colours appear once this one is drawn.
    image = frame();
    expect_colour(image, 30, 30, QColor(0x16, 0x10, 0x26), "hover background");
    expect_colour(image, 4, 4, QColor(0xe6, 0xe2, 0xf2), "icon follows its group's hover");
    // Read after the frame, like the colours.
    EXPECT_EQ(window->native()->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(Render, ATooltipIsBuiltEachTimeThePointerRestsOnItsElement) {
    // Counts the calls of the tooltip builder, which tells a view built again from an old one
    // shown again.
    int built = 0;
    open([&](Window&, Context<Scene>&) -> AnyElement {
        return div().size_full().child(
            div().id("bell").w(px(20)).h(px(20)).tooltip([&](Window&, App& a) {
                ++built;
                return AnyView(
                    a.new_entity<Tip>([](Context<Tip>&) { return Tip{"Show notifications"}; }));
            }));
    });
    frame();
    move_mouse(QPointF(10, 10));
    frame();
    // A move and a frame have passed but no time has been waited for, so the builder must not have
    // run yet.
    EXPECT_EQ(built, 0) << "not before the pointer has rested";
    // Waits for the tooltip's delay to run out. The assertion stops the test here, as the checks
    // after it need the tooltip.
    ASSERT_TRUE(run_until([&] { return built == 1; }));
    frame();
    const Bounds tip = bounds_of("tooltip");
    // The element lies in the window's corner, so the left edge shows that the tooltip keeps its
    // distance from the window's edge.
    EXPECT_GE(tip.left(), 8);
    EXPECT_GT(tip.top(), 10) << "below the pointer";

    // Far outside the 20 px element, so the next frame must no longer hold the tooltip.
    move_mouse(QPointF(200, 150));
    frame();
    EXPECT_FALSE(window->element_bounds("tooltip").has_value());
    move_mouse(QPointF(10, 10));
    frame();
    // Resting a second time must call the builder again. A view kept from the first time would
    // leave the count at 1.
    ASSERT_TRUE(run_until([&] { return built == 2; }));
}

// A custom element that hands a value through its phases and reports its bounds.
struct PhaseProbe final : CustomElement<int, std::string> {
    // Shared with the test, because the element itself belongs to the tree of one frame while the
    // log is read after that frame.
    std::shared_ptr<std::vector<std::string>> log;
    explicit PhaseProbe(std::shared_ptr<std::vector<std::string>> l) : log(std::move(l)) {}

    // The second value, 42, is this element's layout state. It is an arbitrary number that must
    // turn up unchanged in prepaint.
    std::pair<LayoutId, int> request_layout(Window& window, App&) override {
        Style style;
        style.size = {px(30), px(10)};
        return {window.request_layout(style, {}), 42};
    }
    // Joins the layout state with the x position, and the string becomes the state handed to
    // paint. A single log entry therefore proves both hand-overs and the bounds.
    std::string prepaint(Bounds bounds, int& layout, Window&, App&) override {
        return std::to_string(layout) + " at " + std::to_string(static_cast<int>(bounds.origin.x));
    }
    void paint(Bounds, int&, std::string& prepaint, Window&, App&) override {
        log->push_back(prepaint);
    }
};

TEST_F(Render, CustomElementsHandTheirStateFromPhaseToPhase) {
    auto log = std::make_shared<std::vector<std::string>>();
    // Optional, so that a layout callback that did not run can be told from one that reported zero
    // bounds.
    std::optional<Bounds> measured;
    open([&](Window&, Context<Scene>&) -> AnyElement {
        return div()
            .size_full()
            .flex()
            .pl(px(5))
            .child(PhaseProbe(log))
            .child(div().flex_1().on_layout([&](Bounds b, Window&, App&) { measured = b; }));
    });
    frame();
    // Exactly one entry for one frame: state 42 from layout, and x 5 from the left padding.
    EXPECT_EQ(*log, (std::vector<std::string>{"42 at 5"}));
    ASSERT_TRUE(measured.has_value());
    // The probe asks for 30 px after 5 px of padding, so its neighbour starts at 35 and takes the
    // remaining 265 of the 300.
    EXPECT_FLOAT_EQ(measured->origin.x, 35);
    EXPECT_FLOAT_EQ(measured->size.width, 265);
}

// An element with next to no work in its phases, so a stop in the test below comes from the checks
// on their order and not from the element.
struct OutOfOrder final : ElementBase {
protected:
    LayoutId run_request_layout(Window& window, App&) override {
        return window.request_layout(Style{}, {});
    }
    void run_prepaint(Bounds, Window&, App&) override {}
    void run_paint(Bounds, Window&, App&) override {}
};

// A plain test without the fixture: the app is created inside the statement that must die, so it
// exists in the child process and not in this one.
TEST(RenderDeathTest, PhasesOutOfOrderStop) {
    // In this style the child runs the test program afresh up to the statement instead of
    // continuing from a bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, and the text given last is matched against what that
    // process writes to its error output. A stop for another reason does not pass.
    EXPECT_DEATH(
        {
            App app;
            Window& window = Window::open(app, WindowOptions{}, [](Window&, App& a) {
                return AnyView(a.new_entity<Scene>([](Context<Scene>&) {
                    return Scene{[](Window& w, Context<Scene>& cx) -> AnyElement {
                        OutOfOrder element;
                        // Goes from layout straight to paint and leaves prepaint out. The return
                        // after it merely gives the builder a value.
                        element.layout_phase(w, cx);
                        element.paint_phase(w, cx);
                        return div();
                    }};
                }));
            });
            (void)window.render_to_image();
        },
        "korvan: an element's paint ran after request-layout");
}

TEST_F(Render, AScrollHandleBringsAnItemIntoView) {
    // Declared in the test and not in the builder, so the scroll position carries over from frame
    // to frame.
    ScrollHandle handle;
    open([&](Window&, Context<Scene>&) -> AnyElement {
        std::vector<AnyElement> tabs;
        for (std::uint64_t i = 0; i < 8; ++i) {
            // Fixed at 80 px and kept from shrinking. Otherwise the eight tabs would be squeezed
            // into the 200 px strip and there would be nothing to scroll.
            tabs.push_back(div().id(ElementId("tab", i)).w(px(80)).h(px(30)).flex_none());
        }
        return div().size_full().flex().child(div()
                                                  .id("strip")
                                                  .w(px(200))
                                                  .h(px(30))
                                                  .flex()
                                                  .overflow_x_scroll()
                                                  .track_scroll(handle)
                                                  .children(std::move(tabs)));
    });
    frame();
    EXPECT_FLOAT_EQ(bounds_of(ElementId("tab", 0)).left(), 0);
    // Tab 5 spans 400 to 480 and the strip shows 200 px, so the smallest scroll that reveals it is
    // 480 - 200 = 280. The request shows in the bounds once the next frame is drawn.
    handle.scroll_to_item(5);
    frame();
    EXPECT_FLOAT_EQ(bounds_of(ElementId("tab", 5)).right(), 200) << "scrolled just enough";
    EXPECT_FLOAT_EQ(handle.offset().x, 6 * 80 - 200);
    // Tab 1 spans 80 to 160, left of the visible part that starts at 280. Scrolling back just far
    // enough puts its left edge at the strip's start.
    handle.scroll_to_item(1);
    frame();
    EXPECT_FLOAT_EQ(bounds_of(ElementId("tab", 1)).left(), 0);
}

// A frame drawn over the last one must give the pixels of a frame drawn whole, whatever changed:
// one window keeps its image from frame to frame, a second draws every frame afresh.
TEST_F(Render, AFrameDrawnOverTheLastOneEqualsOneDrawnWhole) {
    // What the scene is built from. The defaults describe the first frame, and the last change of
    // the list goes back to them by assigning a new State.
    struct State {
        std::uint32_t box = 0x60a5fa;
        std::string text = "MMMM";
        bool red_on_top = false;
        float clipped_left = 0;
        bool extra = true;
        float opacity = 1;
        std::uint32_t icon = 0xe88a8a;
        // A list of rows scrolled to this one, with a box over it that stays put.
        int first_row = 0;
        bool cover = false;
        // An opaque background spares the clear under it; a translucent one must not.
        float background_alpha = 1;
    };
    // Shared by the builders of both windows, so one change reaches both and their frames must
    // show the same scene.
    auto state = std::make_shared<State>();
    const auto build = [state](Window&, Context<Scene>&) -> AnyElement {
        std::vector<AnyElement> stack;
        AnyElement red = div().absolute().left(px(10)).top(px(10)).size(px(30)).bg(rgb(0xff0000));
        AnyElement blue = div().absolute().left(px(25)).top(px(25)).size(px(30)).bg(rgb(0x0000ff));
        // The boxes overlap in the square from 25 to 40, and the later child is painted over the
        // earlier one. Swapping them changes the overlap alone, while neither box moves or changes
        // colour.
        if (state->red_on_top) {
            stack.push_back(std::move(blue));
            stack.push_back(std::move(red));
        } else {
            stack.push_back(std::move(red));
            stack.push_back(std::move(blue));
        }
        Div root =
            div()
                .size_full()
                .bg(state->background_alpha < 1 ? rgba(0x93c5fd, state->background_alpha)
                                                : rgb(0x0b0716))
                .p(px(8))
                .flex()
                .flex_col()
                .items_start()
                .gap(px(6))
                .child(div().id("box").w(px(50)).h(px(20)).bg(rgb(state->box)).rounded(4))
                .child(div()
                           .font(testing::mono())
                           .text_size(14)
                           .text_color(rgb(0xe6e2f2))
                           .child(state->text))
                .child(div().relative_position().w(px(80)).h(px(60)).children(std::move(stack)))
                .child(div().relative_position().w(px(40)).h(px(16)).overflow_hidden().child(
                    div()
                        .absolute()
                        .left(px(state->clipped_left))
                        .top(px(0))
                        .w(px(30))
                        .h(px(16))
                        .bg(rgb(0x93c5fd))))
                .child(div().w(px(40)).h(px(10)).bg(rgb(0xffffff)).opacity(state->opacity))
                .child(svg().path("icons/square.svg").size(px(14)).text_color(rgb(state->icon)));
        if (state->extra) {
            root = std::move(root).child(div().id("extra").w(px(20)).h(px(8)).bg(rgb(0xe8c468)));
        }
        std::vector<AnyElement> rows;
        // Eight rows of 16 px make 128 px in a list of 120, so the last row is cut by the clip.
        // Colours go by the row's number and not by its place: a row looks the same after
        // scrolling, and its pixels can be moved.
        for (int row = state->first_row; row < state->first_row + 8; ++row) {
            rows.push_back(div()
                               .h(px(16))
                               .bg(rgb(row % 3 == 0 ? 0x211a37 : 0x171128))
                               .font(testing::mono())
                               .text_size(12)
                               .text_color(rgb(row % 2 == 0 ? 0xe6e2f2 : 0x93c5fd))
                               .child("row " + std::to_string(row) + " of the list"));
        }
        Div list =
            div().absolute().left(px(150)).top(px(10)).w(px(140)).h(px(120)).flex().flex_col();
        list = std::move(list).overflow_hidden().children(std::move(rows));
        // The cover is a child of the list but placed absolutely, so it stays put while the rows
        // shift. Being half transparent, it shows the rows beneath, and pixels moved along with
        // them would be wrong there.
        if (state->cover) {
            list = std::move(list).child(
                div().absolute().left(px(40)).top(px(50)).size(px(20)).bg(rgba(0xe88a8a, 0.5f)));
        }
        root = std::move(root).relative_position().child(std::move(list));
        return root;
    };
    open(build);
    // Saved before the second open() replaces the pointer.
    Window* kept_window = window;
    open(build);
    Window* whole_window = window;

    // Starts as a null image. From the first render on, the same image is passed in again, so each
    // later frame is drawn over the one before.
    QImage kept;
    kept_window->render_to_image(kept);
    // One step of the sequence, with what the kept window is expected to report about it.
    struct Change {
        const char* what;
        std::function<void(State&)> apply;
        // Whether the step should touch pixels at all, by drawing or by moving.
        bool draws;
        // Whether pixels are moved rather than drawn; none: either. Only at a whole scale: at a
        // fractional one the rows move by part of a device pixel and are drawn.
        std::optional<bool> moves = false;
    };
    // The steps build on each other, each starting from the state the last one left. The first
    // row, for example, goes from 0 to 1, 3, 2, then 3 under the box and 4 as the box goes, before
    // the reset.
    const std::vector<Change> changes = {
        {"nothing", [](State&) {}, false},
        {"a box's colour", [](State& s) { s.box = 0xe88a8a; }, true},
        {"a text", [](State& s) { s.text = "MWMM"; }, true},
        {"two overlapping boxes change order", [](State& s) { s.red_on_top = true; }, true},
        {"a clipped box moves partly out of its clip", [](State& s) { s.clipped_left = 25; }, true},
        {"an element goes", [](State& s) { s.extra = false; }, true},
        {"an element's opacity", [](State& s) { s.opacity = 0.4f; }, true},
        {"an icon's tint", [](State& s) { s.icon = 0x00ff00; }, true},
        {"a list scrolls up a row", [](State& s) { s.first_row += 1; }, true, true},
        {"and up two more", [](State& s) { s.first_row += 2; }, true, true},
        {"and down one", [](State& s) { s.first_row -= 1; }, true, true},
        {"a box over it comes", [](State& s) { s.cover = true; }, true},
        {"the list scrolls under the box", [](State& s) { s.first_row += 1; }, true, true},
        {"the list scrolls as the box goes",
         [](State& s) {
             s.first_row += 1;
             s.cover = false;
         },
         true, true},
        {"the background turns translucent", [](State& s) { s.background_alpha = 0.5f; }, true},
        {"everything back", [](State& s) { s = State{}; }, true, std::nullopt},
    };
    for (const Change& change : changes) {
        change.apply(*state);
        // Copied now because the next call draws into `kept` itself.
        const QImage before = kept.copy();
        const QImage whole = draw_both(*kept_window, kept, *whole_window);
        // A frame counts as drawn if it reports redrawn pixels, moved pixels or both. For the step
        // that changes nothing, both must be absent.
        EXPECT_EQ(kept_window->last_damage().has_value() ||
                      kept_window->last_scrolled().has_value(),
                  change.draws)
            << change.what;
        const qreal scale = kept_window->scale_factor();
        // This asks whether an expectation is set, not whether it is true, so an expected `false`
        // is checked as well: a colour change must not be reported as a scroll.
        if (change.moves && scale == std::round(scale)) {
            EXPECT_EQ(kept_window->last_scrolled().has_value(), *change.moves) << change.what;
        }
        EXPECT_TRUE(kept == whole) << change.what;
        if (change.draws) {
            // Guards the comparison above: a step that changed no visible pixel would match
            // trivially.
            EXPECT_FALSE(kept == before) << change.what;
        }
    }

    // One changed box is drawn again alone, give or take a few pixels for its edges (whole
    // device pixels at a fractional scale).
    state->box = 0x00ff00;
    kept_window->render_to_image(kept);
    // The box lies at 8, 8 and measures 50 by 20, so with the allowance of 6 px the damage must
    // stay within x 2 to 64 and y 2 to 34. A repaint of the whole window would fail at the right
    // and bottom.
    const Bounds box = kept_window->element_bounds("box").value_or(Bounds{});
    const auto damage = kept_window->last_damage();
    ASSERT_TRUE(damage.has_value());
    EXPECT_GE(damage->left(), box.left() - 6);
    EXPECT_GE(damage->top(), box.top() - 6);
    EXPECT_LE(damage->right(), box.right() + 6);
    EXPECT_LE(damage->bottom(), box.bottom() + 6);
}

// Grid lines whose glyphs reach far past their line's box (combining marks stacked above and
// below, a glyph of a fallback font taller than the line, marks overhanging to the left) are
// drawn again wherever they or what they replace painted: rows that scroll, are overwritten and
// change colour under them, frame over frame, give the pixels of frames drawn whole.
TEST_F(Render, GridLinesWithInkPastTheirBoxDrawnOverTheLastOneEqualOnesDrawnWhole) {
    // The width of one grid cell, measured from the font so that the cells match its glyphs.
    const float cell = *app.text_system().advance(testing::mono(), 14, U'M');
    constexpr float line = 18;
    // Eight rows of 18 px from y 40 end at y 184 in a window 240 high. That leaves room above and
    // below for the marks of the outer rows to be seen.
    constexpr int shown_rows = 8;
    // Eight marks stacked above an "e", eight below an "a".
    std::string stacked_above = "e";
    std::string stacked_below = "a";
    // Each accent is a code point of two bytes added to the same cluster, so the whole stack takes
    // one cell and grows in height, not in width.
    for (int i = 0; i < 8; ++i) {
        stacked_above += "\xCC\x81"; // U+0301 combining acute accent
        stacked_below += "\xCC\xA3"; // U+0323 combining dot below
    }
    // A row's text by cluster; each cluster one cell, a wide one (tall U+3031, an emoji) two.
    const std::vector<std::vector<std::string>> texts = {
        {"p", "l", "a", "i", "n", " ", "r", "o", "w"},
        {"c", stacked_above, "d", "!"},
        {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
        {"c", stacked_below, "d", "?"},
        {"\xE3\x80\xB1", "x", "\xE3\x80\xB1", "y"},
        {"x\xD2\x89\xD2\x89\xD2\x89", "z", "\xF0\x9F\x98\x80", "w"},
        {"q", "u", "i", "e", "t"},
        {"l", "a", "s", "t", " ", "o", "n", "e"},
        {"g", "|", "[", "]", "_", "\xC3\x85"},
        {"e", "n", "d"},
    };
    const auto wide = [](const std::string& cluster) {
        return cluster == "\xE3\x80\xB1" || cluster == "\xF0\x9F\x98\x80";
    };
    struct State {
        // Which text each row shows, from the top; which texts have a background of their own.
        std::vector<std::size_t> rows = {0, 1, 2, 3, 4, 5, 6, 7};
        // Kept by text and not by row, so that a background travels with its text when the rows
        // scroll.
        std::vector<bool> filled = {false, false, true, false, true,
                                    false, false, true, false, true};
    };
    auto state = std::make_shared<State>();
    // Shaped once, before any frame: a frame's lines are equal to the last frame's where they
    // show the same text.
    std::vector<ShapedLine> shaped;
    for (const auto& clusters : texts) {
        std::string row;
        std::vector<GridCluster> cells;
        std::uint32_t column = 0;
        for (const std::string& cluster : clusters) {
            const std::uint8_t columns = wide(cluster) ? 2 : 1;
            // Byte offset, byte length, column and number of columns. The offset is the row's size
            // before the cluster is appended, so this must come before the next line. In the fifth
            // text the wide sign takes three bytes and two cells: the clusters are 0, 3, 0, 2 then
            // 3, 1, 2, 1 then 4, 3, 3, 2 then 7, 1, 5, 1.
            cells.push_back({static_cast<std::uint32_t>(row.size()),
                             static_cast<std::uint32_t>(cluster.size()), column, columns});
            row += cluster;
            column += columns;
        }
        TextRun style;
        // Measured in bytes: one run covers the whole row, marks included.
        style.len = row.size();
        style.font = testing::mono();
        style.color = rgb(0xe6e2f2);
        ShapedLine got;
        // A line may come back incomplete, so shaping is repeated, with a frame finished before
        // each try. An empty line counts as not done, which makes the loop run at least once, and
        // the limit of 100 keeps it from running for ever.
        for (int frame = 0; frame < 100 && (got.is_empty() || got.is_incomplete()); ++frame) {
            app.text_system().finish_frame();
            got = app.text_system().shape_grid(row, cells, cell, 14, style);
        }
        ASSERT_FALSE(got.is_incomplete());
        shaped.push_back(got);
    }
    // The builder takes its own copy of the shaped lines, so both windows paint from the same
    // shaping in each frame.
    const auto build = [state, shaped](Window&, Context<Scene>&) -> AnyElement {
        return div()
            .size_full()
            .bg(rgb(0x0b0716))
            .child(canvas(nullptr, [state, shaped](Bounds, const std::shared_ptr<void>&, Window& w,
                                                   App&) {
                // As a terminal paints: every row's background, then every row's text.
                for (int row = 0; row < shown_rows; ++row) {
                    const std::size_t text = state->rows[static_cast<std::size_t>(row)];
                    if (state->filled[text]) {
                        Quad quad;
                        // Starts 10 px left of the text at x 30, so marks that overhang to the
                        // left still lie on the background.
                        quad.bounds = {{20, 40 + static_cast<float>(row) * line}, {200, line}};
                        quad.background = rgb(text % 3 == 0 ? 0x3a2f63 : 0x1f4d3a);
                        w.paint_quad(quad);
                    }
                }
                // A second pass, since a background painted after the text of the row above would
                // cover the marks that hang down from it.
                for (int row = 0; row < shown_rows; ++row) {
                    (void)w.paint_shaped_line(shaped[state->rows[static_cast<std::size_t>(row)]],
                                              {30, 40 + static_cast<float>(row) * line}, line);
                }
            }));
    };
    open(build, {260, 240});
    Window* kept_window = window;
    open(build, {260, 240});
    Window* whole_window = window;

    QImage kept;
    kept_window->render_to_image(kept);
    // Counts the frames that moved pixels instead of only drawing them.
    int moved = 0;
    const auto scroll = [](State& s, std::size_t by) {
        for (std::size_t& text : s.rows) {
            // Wraps round the ten texts. A step of 9 is therefore one step back: text 3 becomes (3
            // + 9) % 10 = 2.
            text = (text + by) % 10;
        }
    };
    struct Change {
        const char* what;
        std::function<void(State&)> apply;
    };
    const std::vector<Change> changes = {
        {"marks stacked above are overwritten", [](State& s) { s.rows[1] = 2; }},
        {"marks stacked below are overwritten", [](State& s) { s.rows[3] = 6; }},
        {"plain rows take marks",
         [](State& s) {
             s.rows[6] = 1;
             s.rows[0] = 3;
         }},
        {"the rows scroll up one", [&](State& s) { scroll(s, 1); }},
        {"and two more", [&](State& s) { scroll(s, 2); }},
        {"marks come above and below a row",
         [](State& s) {
             // Puts text 8 in row 3, between marks hanging down from row 2 and marks rising from
             // row 4. The two steps after this one change only the background under them.
             s.rows[4] = 1;
             s.rows[3] = 8;
             s.rows[2] = 3;
         }},
        {"the row between them takes a background", [](State& s) { s.filled[8] = true; }},
        {"and loses it", [](State& s) { s.filled[8] = false; }},
        {"the tall glyphs are overwritten", [](State& s) { s.rows.assign(8, 0); }},
        {"and come back scrolled",
         [&](State& s) {
             // Goes back to the starting rows and then shows texts 3 to 9 and 0, so that the tall
             // glyphs return in other rows than before.
             s = State{};
             scroll(s, 3);
         }},
        {"the rows scroll down one", [&](State& s) { scroll(s, 9); }},
    };
    for (const Change& change : changes) {
        change.apply(*state);
        const QImage before = kept.copy();
        const QImage whole = draw_both(*kept_window, kept, *whole_window);
        EXPECT_TRUE(kept == whole) << change.what;
        EXPECT_FALSE(kept == before) << change.what;
        moved += kept_window->last_scrolled().has_value() ? 1 : 0;
    }
    // Rows that scroll by whole device pixels are moved, tall ink and all.
    const qreal scale = kept_window->scale_factor();
    // Holds where a row is a whole number of device pixels: 27 at a scale of 1.5, but 22.5 at
    // 1.25, where rows cannot be moved without blurring and no move is demanded.
    if (std::abs(line * scale - std::round(line * scale)) < 1e-3) {
        EXPECT_GT(moved, 0);
    }
}

// A layer over the whole window hides what lies under it only where it is opaque, square and
// unclipped: under every other kind the root's red still shows.
TEST_F(Render, WhatLiesUnderAWholeWindowLayerShowsWhereTheLayerDoesNotHideIt) {
    const QColor red(255, 0, 0);
    const QColor green(0, 255, 0);
    const QColor half(127, 128, 0);
    struct Case {
        const char* what;
        // A function and not an element, because an element is moved into its tree and the scene
        // needs a new one for each frame.
        std::function<AnyElement()> layer;
        int x;
        int y;
        QColor expected;
    };
    // The rounded layer is sampled at 1, 1, about 21 px from the centre of its 16 px corner and so
    // outside the arc. The clipped one is sampled at x 75, inside the 100 px child but beyond its
    // parent's 50 px. "translucent" and "faded" reach the same half green by two routes, the
    // colour's alpha and the element's opacity.
    const std::vector<Case> cases = {
        {"opaque", [] { return div().size_full().bg(rgb(0x00ff00)); }, 50, 30, green},
        {"rounded", [] { return div().size_full().bg(rgb(0x00ff00)).rounded(16); }, 1, 1, red},
        {"translucent", [] { return div().size_full().bg(rgba(0x00ff00, 0.5f)); }, 50, 30, half},
        {"faded", [] { return div().size_full().bg(rgb(0x00ff00)).opacity(0.5f); }, 50, 30, half},
        {"clipped",
         [] {
             return div().w(px(50)).h(px(60)).overflow_hidden().child(
                 div().w(px(100)).h(px(60)).bg(rgb(0x00ff00)));
         },
         75, 30, red},
    };
    for (const Case& c : cases) {
        // The builder refers to this round's case, which is fine because the window is closed
        // before the round ends.
        open(
            [&](Window&, Context<Scene>&) -> AnyElement {
                return div().size_full().bg(rgb(0xff0000)).child(c.layer());
            },
            {100, 60});
        const QImage image = frame();
        const qreal scale = image.devicePixelRatio();
        // The points are given in window units and the image is in device pixels, so they are
        // scaled first.
        expect_colour(image, static_cast<int>(c.x * scale), static_cast<int>(c.y * scale),
                      c.expected, c.what);
        window->close();
    }
}

// Grid text is blended into the image by the window's own glyph path; text laid out by Qt's text
// layout is drawn by Qt. In a monospace font the two place the same glyphs at the same x, so
// they must give the same pixels, at whole and fractional positions and in a translucent colour.
TEST_F(Render, GridTextLooksAsQtDrawsTheSameGlyphs) {
    const std::string text = "Wo-rld{}|gq@M_";
    const float cell = *app.text_system().advance(testing::mono(), 14, U'M');
    std::vector<GridCluster> clusters;
    for (std::uint32_t i = 0; i < text.size(); ++i) {
        // The text is plain ASCII with one byte a character, so the index serves as byte offset
        // and as column alike.
        clusters.push_back({i, 1, i, 1});
    }
    const std::vector<std::pair<Hsla, float>> cases = {
        {rgb(0xe6e2f2), 10.0f}, {rgb(0xe88a8a), 13.3f}, {rgba(0x60a5fa, 0.5f), 7.6f}};
    constexpr float line = 20;
    open([&](Window&, Context<Scene>&) -> AnyElement {
        return div()
            .size_full()
            .bg(rgb(0x0b0716))
            .child(canvas(nullptr, [&](Bounds, const std::shared_ptr<void>&, Window& w, App& a) {
                // Each case takes two lines of 20 px, grid text above and Qt's layout below: y 0
                // and 20, then 40 and 60, then 80 and 100. Both start at the same x, so pixels one
                // line apart can be compared.
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    TextRun style;
                    style.len = text.size();
                    style.font = testing::mono();
                    style.color = cases[i].first;
                    const ShapedLine grid =
                        a.text_system().shape_grid(text, clusters, cell, 14, style);
                    const ShapedLine laid = a.text_system().shape_line(text, 14, {&style, 1});
                    const float y = static_cast<float>(i) * 2 * line;
                    (void)w.paint_shaped_line(grid, {cases[i].second, y}, line);
                    (void)w.paint_shaped_line(laid, {cases[i].second, y + line}, line);
                }
            }));
    });
    const QImage image = frame();
    const qreal scale = image.devicePixelRatio();
    const auto line_pixels = static_cast<int>(std::lround(line * scale));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        int worst = 0;
        int lit = 0;
        for (int y = 0; y < line_pixels; ++y) {
            // Fourteen characters of 8.4 px from x 13.3 at most end near 131, so 160 covers the
            // text in all three cases.
            for (int x = 0; x < static_cast<int>(160 * scale); ++x) {
                const int top = static_cast<int>(i) * 2 * line_pixels + y;
                const QColor a = image.pixelColor(x, top);
                const QColor b = image.pixelColor(x, top + line_pixels);
                const int d =
                    std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                              std::abs(a.blue() - b.blue())});
                // Keeps the largest difference in one channel over the whole line, so a single bad
                // pixel is enough to fail.
                worst = std::max(worst, d);
                // The background is far darker than 60, so this counts pixels of text. Without it
                // two empty lines would pass as equal.
                lit += a.lightness() > 60 ? 1 : 0;
            }
        }
        EXPECT_GT(lit, 100) << "case " << i;
        // Leaves room for small differences in rounding between the two ways of drawing, but not
        // for a glyph shifted by part of a pixel.
        EXPECT_LE(worst, 4) << "case " << i;
    }
}

// A row shaped as one line in several styles draws the pixels its runs draw shaped and painted
// one by one: the same glyphs at the same places, the decorations where each run has them, and a
// character from a fallback font among the grid font's own glyphs.
TEST_F(Render, AGridLineInSeveralStylesDrawsAsItsRunsApart) {
    const float cell = *app.text_system().advance(testing::mono(), 14, U'M');
    struct Part {
        std::string text;
        Hsla colour;
        bool bold;
        bool underline;
        bool strikethrough;
    };
    // The parts join at changes of weight, decoration, colour and alpha. The fourth one starts
    // with a character of three bytes and two cells, after which byte offsets and columns no
    // longer agree.
    const std::vector<Part> parts = {{"ls -la", rgb(0xe6e2f2), false, false, false},
                                     {"  ", rgb(0xe6e2f2), false, false, false},
                                     {"main.cpp", rgb(0x60a5fa), true, true, false},
                                     {"\xE6\x97\xA5x", rgb(0xe88a8a), false, false, true},
                                     {"{}|gq", rgba(0xe8c468, 0.6f), true, false, false}};
    // The same style serves the part shaped alone and its run in the joined row, so a difference
    // in pixels cannot come from the styles.
    const auto style_of = [&](const Part& part) {
        TextRun style;
        style.len = part.text.size();
        style.font = testing::mono();
        if (part.bold) {
            style.font.weight = font_weight::bold;
        }
        style.color = part.colour;
        if (part.underline) {
            style.underline = UnderlineStyle{part.colour, 1, false};
        }
        if (part.strikethrough) {
            style.strikethrough = StrikethroughStyle{part.colour, 1};
        }
        return style;
    };
    // Clusters of one part from `column`; a wide character takes two cells.
    const auto clusters_of = [](const std::string& text, std::uint32_t offset,
                                std::uint32_t column) {
        std::vector<GridCluster> out;
        for (std::uint32_t i = 0; i < text.size();) {
            // A lead byte of 0xE0 or more is taken as a wide character of three bytes. That is
            // enough for these parts, which hold ASCII and one such character. From offset 16 and
            // column 16 the fourth part gives 16, 3, 16, 2 and then 19, 1, 18, 1.
            const bool wide = static_cast<unsigned char>(text[i]) >= 0xE0;
            const std::uint32_t length = wide ? 3 : 1;
            out.push_back({offset + i, length, column, wide ? std::uint8_t{2} : std::uint8_t{1}});
            column += wide ? 2 : 1;
            i += length;
        }
        return out;
    };
    constexpr float line = 20;
    open(
        [&](Window&, Context<Scene>&) -> AnyElement {
            return div()
                .size_full()
                .bg(rgb(0x0b0716))
                .child(canvas(nullptr, [&](Bounds, const std::shared_ptr<void>&, Window& w,
                                           App& a) {
                    std::string row;
                    std::vector<GridCluster> clusters;
                    std::vector<TextRun> styles;
                    std::uint32_t column = 0;
                    for (const Part& part : parts) {
                        // Shaped alone, a part counts its bytes and columns from zero; its place
                        // in the row comes in through the x it is painted at.
                        const std::vector<GridCluster> own = clusters_of(part.text, 0, 0);
                        const ShapedLine apart =
                            a.text_system().shape_grid(part.text, own, cell, 14, style_of(part));
                        (void)w.paint_shaped_line(
                            apart, {3 + static_cast<float>(column) * cell, line}, line);
                        // The same clusters once more, now with offsets into the joined row. It
                        // uses the row's size and the column as they were before this part, so
                        // both are advanced only afterwards.
                        for (const GridCluster& c : clusters_of(
                                 part.text, static_cast<std::uint32_t>(row.size()), column)) {
                            clusters.push_back(c);
                        }
                        // The clusters in `own` start at column 0, so the last one's column plus
                        // its width is the part's width in cells: for the fourth part 2 + 1 = 3.
                        column += own.back().column + own.back().columns;
                        row += part.text;
                        styles.push_back(style_of(part));
                    }
                    // Painted one line above the separate parts and from the same x of 3, so
                    // matching pixels lie exactly one line apart.
                    const ShapedLine together = a.text_system().shape_grid(
                        std::move(row), std::move(clusters), cell, 14, styles);
                    (void)w.paint_shaped_line(together, {3, 0}, line);
                }));
        },
        {300, 60});
    // Shaped twice: the first frame may leave new clusters for later.
    (void)frame();
    // Ends the first frame, so that the second can complete what the first put off.
    app.text_system().finish_frame();
    const QImage image = frame();
    const qreal scale = image.devicePixelRatio();
    const auto line_pixels = static_cast<int>(std::lround(line * scale));
    int worst = 0;
    int lit = 0;
    for (int y = 0; y < line_pixels; ++y) {
        // Runs over the full width, so stray ink past the end of the text counts too.
        for (int x = 0; x < image.width(); ++x) {
            const QColor a = image.pixelColor(x, y);
            const QColor b = image.pixelColor(x, y + line_pixels);
            worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                              std::abs(a.blue() - b.blue())});
            lit += a.lightness() > 60 ? 1 : 0;
        }
    }
    EXPECT_GT(lit, 200);
    // No difference is allowed, unlike in the comparison with Qt's layout, since both lines come
    // from grid shaping and are painted by the same call.
    EXPECT_EQ(worst, 0);
}

// Glyphs blended straight into an image are, to the unit, the ink at each pixel's coverage over
// what lay there, with Qt's rounding: over plain backgrounds (the common case, which has a path
// of its own) and over one that changes from pixel to pixel, in opaque and translucent inks; in
// a run of glyphs, and one glyph at a time in inks never used before (a screen where every cell
// has its own colour, blended without the plain background's path).
TEST_F(Render, BlendedGlyphsAreTheInkAtTheirCoverageOverWhatLayThere) {
    const std::span<const std::byte> file = testing::mono_font_files()[0];
    // Built from the font's bytes at 14 px, so the blitter is tested on a raw font without the
    // text system in between.
    const QRawFont font(
        QByteArray(reinterpret_cast<const char*>(file.data()), static_cast<qsizetype>(file.size())),
        14);
    ASSERT_TRUE(font.isValid());
    const QList<quint32> glyphs = font.glyphIndexesForString(QString::fromUtf8("Wo@gq{M_|x\u2588"));
    QList<QPointF> positions;
    // With the origin at x 6.3 the first glyphs start at 6.3, 14.7, 23.1 and 31.5, each with a
    // different fraction of a pixel.
    for (qsizetype i = 0; i < glyphs.size(); ++i) {
        // A step that is no whole number of pixels: the glyphs fall on every quarter phase.
        positions.append(QPointF(static_cast<qreal>(i) * 8.4, 0));
    }
    // Glyphs [first, first + count) in one call.
    const auto draw = [&](QImage& image, QColor colour, qsizetype first, qsizetype count) {
        // A painter for this call alone. It ends with the lambda, so the image can be read or
        // compared as soon as the call returns.
        QPainter painter(&image);
        std::optional<GlyphBlitter> blitter = GlyphBlitter::for_painter(painter, nullptr);
        // On failure this leaves the lambda and not the test. The image then stays unpainted, and
        // the checks on its pixels fail as well.
        ASSERT_TRUE(blitter.has_value());
        blitter->draw(font, glyphs.constData() + first, positions.constData() + first,
                      static_cast<std::size_t>(count), QPointF(6.3, 20), colour);
    };
    // The eleventh glyph starts at 6.3 + 84 = 90.3 and is one cell wide, so 112 holds the whole
    // run.
    constexpr int width = 112;
    constexpr int height = 32;
    // Opaque white over nothing is each pixel's coverage, in every channel: of all the glyphs,
    // and of each alone.
    const auto coverage_of = [&](qsizetype first, qsizetype count) {
        QImage coverage(width, height, QImage::Format_ARGB32_Premultiplied);
        // Zero is fully transparent in this format, so what is found after drawing comes from the
        // ink alone.
        coverage.fill(0);
        draw(coverage, QColor(255, 255, 255), first, count);
        return coverage;
    };
    const QImage coverage = coverage_of(0, glyphs.size());
    // A glyph needs a coverage image of its own: in the combined one, pixels near its edge may
    // also hold ink of its neighbours.
    std::vector<QImage> alone;
    for (qsizetype i = 0; i < glyphs.size(); ++i) {
        alone.push_back(coverage_of(i, 1));
    }
    int lit = 0;
    int partial = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const QRgb c = coverage.pixel(x, y);
            // Confirms what the rest builds on: white ink leaves the same value in all four
            // channels, so alpha can be read as the coverage.
            ASSERT_TRUE(qRed(c) == qAlpha(c) && qGreen(c) == qAlpha(c) && qBlue(c) == qAlpha(c));
            lit += qAlpha(c) == 255 ? 1 : 0;
            partial += qAlpha(c) > 0 && qAlpha(c) < 255 ? 1 : 0;
        }
    }
    // The full block covers whole groups of pixels, which have a path of their own.
    EXPECT_GT(lit, 50);
    // Partly covered pixels are where the blending arithmetic matters. With full and empty ones
    // alone, a rounding mistake would go unseen.
    EXPECT_GT(partial, 100);

    // Qt's product of an 8-bit channel and an alpha, over 255.
    const auto times = [](QRgb pixel, int alpha) {
        const auto channel = [&](int shift) {
            // Divides by 255 with rounding, using shifts. For 230 at alpha 128, t is 29440 and
            // (29440 + 115 + 128) >> 8 gives 115, where the exact value is 115.45. Alpha 255 gives
            // the channel back unchanged.
            const int t = static_cast<int>((pixel >> shift) & 0xff) * alpha;
            return static_cast<QRgb>(((t + (t >> 8) + 0x80) >> 8) & 0xff) << shift;
        };
        return channel(0) | channel(8) | channel(16) | channel(24);
    };
    // A background given as a function of the pixel, so the same rule both lays it down and tells
    // what should still be there.
    struct Ground {
        const char* what;
        std::function<QRgb(int, int)> pixel;
    };
    const std::vector<Ground> grounds = {
        {"dark", [](int, int) { return qRgb(0x0b, 0x07, 0x16); }},
        {"light", [](int, int) { return qRgb(0xfa, 0xf8, 0xf0); }},
        {"translucent", [](int, int) { return qPremultiply(qRgba(0x20, 0x80, 0x40, 0x90)); }},
        {"changing",
         [](int x, int y) {
             // Alpha is 255 on every third diagonal and between 128 and 239 elsewhere, and the
             // colours change with x and y. Neighbouring pixels thus differ, so a result worked
             // out for one of them cannot be reused for the next.
             return qPremultiply(qRgba(x * 37 % 256, y * 53 % 256, (x ^ y) * 11 % 256,
                                       (x + y) % 3 == 0 ? 255 : 128 + x % 128));
         }},
    };
    const std::vector<QColor> inks = {QColor(0xe6, 0xe2, 0xf2), QColor(0x60, 0xa5, 0xfa),
                                      QColor(0xe8, 0x8a, 0x8a, 0x80), QColor(0, 0, 0, 0x33)};
    // Pixels of `image`, drawn over `ground`, that are not `ink` at `covered`'s coverage over it.
    const auto wrong_pixels = [&](const QImage& image, const Ground& ground, const QColor& ink,
                                  const QImage& covered) {
        // Premultiplied before it is scaled by the coverage. The other order would round
        // differently and be off by a unit in places.
        const QRgb source = qPremultiply(ink.rgba());
        int wrong = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int c = qAlpha(covered.pixel(x, y));
                // The ink's colour and alpha are both scaled by the coverage. An ink of alpha 128
                // at coverage 128 keeps an alpha of 64, which leaves 255 - 64 = 191 parts of the
                // ground.
                const QRgb inked = times(source, c);
                // The pixels are added as whole words. No channel can carry into the next, because
                // a premultiplied channel is at most its alpha and the ground's share is at most
                // 255 less that alpha.
                const QRgb expected = c == 0
                                          ? ground.pixel(x, y)
                                          : inked + times(ground.pixel(x, y), 255 - qAlpha(inked));
                wrong += image.pixel(x, y) == expected ? 0 : 1;
            }
        }
        return wrong;
    };
    const auto laid = [&](const Ground& ground) {
        QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The grounds are premultiplied already, which is the form this image format
                // stores.
                image.setPixel(x, y, ground.pixel(x, y));
            }
        }
        return image;
    };
    // Counts through all grounds, inks and glyphs and is not reset, so the colours made from it
    // keep changing.
    int fresh = 0;
    for (const Ground& ground : grounds) {
        for (const QColor& ink : inks) {
            QImage image = laid(ground);
            // The whole run in one call and one ink, checked against the combined coverage.
            draw(image, ink, 0, glyphs.size());
            EXPECT_EQ(wrong_pixels(image, ground, ink, coverage), 0)
                << ground.what << " ground, ink " << ink.name(QColor::HexArgb).toStdString();
            for (qsizetype i = 0; i < glyphs.size(); ++i) {
                ++fresh;
                // Shifts red and green by a new amount for each glyph. The first ink, with red 230
                // and green 226, becomes 237 and 239 at step 1. Red comes round again only after
                // 256 steps, more than the 4 * 4 * 11 = 176 taken here, so a base ink does not
                // yield the same colour twice. Alpha stays as it was, so opaque and translucent
                // inks are both covered.
                const QColor own((ink.red() + 7 * fresh) % 256, (ink.green() + 13 * fresh) % 256,
                                 ink.blue(), ink.alpha());
                // A new ground for each glyph, or the ink of the one before would count as wrong
                // pixels.
                QImage one = laid(ground);
                draw(one, own, i, 1);
                EXPECT_EQ(wrong_pixels(one, ground, own, alone[static_cast<std::size_t>(i)]), 0)
                    << ground.what << " ground, glyph " << i << " alone, ink "
                    << own.name(QColor::HexArgb).toStdString();
            }
        }
    }
}

} // namespace
} // namespace korvan::ui
