/*
 * Drives the popup menu, buttons and tooltips in a real window and checks them by element bounds,
 * pixels and logged actions. The fixture opens a window on an Owner entity, whose render method
 * builds the menu from its flag and item factory, and mouse events go to the native window as Qt
 * events. Bounds and pixels come from the last rendered frame, so a test must render after a
 * change before it looks at either. The last two tests need no window: they call the close action
 * and the item builders directly.
 */
#include "support.hpp"

#include <korvan/app/ui/assets.hpp>
#include <korvan/app/ui/popup_menu.hpp>
#include <korvan/app/ui/text_field.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/ui/div.hpp>
#include <korvan/ui/window.hpp>

#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvan::app {
namespace {

using Log = std::vector<std::string>;

// The owner of a menu, as the root view is: an open flag, a button that sets it, and the menu
// placed under (or above) the button while the flag is set.
struct Owner {
    // Open from the start, so a test finds the rows right after the first frame.
    bool menu_open = true;
    Log log;
    ui::Corner corner = new_options_menu_corner;
    float offset = new_options_menu_offset;
    // Where the button sits.
    float button_left = 10;
    float button_top = 10;
    // Must be set whenever a rendered owner has menu_open true, because render calls it without a
    // check and an empty std::function throws. Tests that leave it empty clear the flag first.
    std::function<std::vector<MenuItem>(ui::WeakEntity<Owner>)> items;
    // Optional further content, built anew on every render; when it is empty an empty div takes
    // its place.
    std::function<ui::AnyElement(ui::Window&, ui::Context<Owner>&)> extra;

    ui::AnyElement render(ui::Window& window, ui::Context<Owner>& cx) {
        // The two bottom corners mean that the menu's lower edge is pinned, so it grows upwards
        // and has to hang from the button's top edge.
        const bool above = corner == ui::Corner::BottomLeft || corner == ui::Corner::BottomRight;
        // Runs on each render, so the rows are rebuilt from the owner's current state. With the
        // flag clear, an empty div stands in and no row is laid out.
        auto menu = [&] {
            return menu_open ? popup_menu(items(cx.weak_entity()), cx.weak_entity(),
                                          &Owner::menu_open, corner, offset)
                             : ui::AnyElement(ui::div());
        };
        // The menu hangs from a zero-sized box at the button's bottom edge, or at its top edge
        // for a menu that opens upwards.
        return ui::div()
            .size_full()
            .relative_position()
            .bg(ui::rgb(palette::field_background))
            .text_color(ui::rgb(palette::text))
            .text_size(13)
            .child(ui::div()
                       .absolute()
                       .left(ui::px(button_left))
                       .top(ui::px(button_top))
                       .child(button("open-menu", Icon::AddPlus, "New"))
                       .child(ui::div()
                                  .absolute()
                                  .left(ui::px(0))
                                  .top(above ? ui::px(0) : ui::relative(1))
                                  .child(menu())))
            .child(extra ? extra(window, cx) : ui::AnyElement(ui::div()));
    }
};

// Holds the App, the open window and its root entity for one test. A test fills in an Owner,
// passes it to open, sends input, and then reads the result through state() or bounds_of().
class Elements : public ::testing::Test {
protected:
    // The fonts are registered before any window exists, so the first layout already measures text
    // with them.
    Elements() : app(ui::App::Options{std::make_shared<Assets>(), true}) {
        const auto registered = app.text_system().add_fonts(embedded_fonts());
        EXPECT_TRUE(registered.has_value());
    }

    // Takes the owner by value, so a test can keep its own copy, change a few settings, close the
    // window and open again with a fresh state. The closing frame() lays the elements out; without
    // it bounds_of would have nothing to report.
    void open(Owner owner, ui::Size size = {300, 200}) {
        ui::WindowOptions options;
        options.size = size;
        window = &ui::Window::open(app, options, [&](ui::Window&, ui::App& a) {
            root = a.new_entity<Owner>([&](ui::Context<Owner>&) { return std::move(owner); });
            observed = std::make_shared<int>(0);
            return ui::AnyView(root);
        });
        frame();
    }

    // Rendering also performs the layout, so this is called even where the image is thrown away.
    QImage frame() { return window->render_to_image(); }
    // Reads the live entity, so what it shows changes as actions run. A write through this
    // reference would not notify observers, which is why the tests change state through
    // root.update.
    Owner& state() { return const_cast<Owner&>(root.read(app)); }
    // An unknown id fails the test but yields empty bounds, so the remaining checks still run.
    ui::Bounds bounds_of(const ui::ElementId& id) {
        const auto bounds = window->element_bounds(id);
        EXPECT_TRUE(bounds.has_value()) << id.to_string();
        return bounds.value_or(ui::Bounds{});
    }
    // sendEvent delivers synchronously, so the event can live on the caller's stack and its
    // effects are visible when this returns.
    void send(QEvent& event) { QCoreApplication::sendEvent(window->native(), &event); }
    void move_mouse(ui::Point to) {
        const QPointF at(to.x, to.y);
        QMouseEvent event(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        send(event);
    }
    // Press and release go to the same point with no frame between them, so both act on the layout
    // that was last rendered. The frame afterwards brings element bounds up to date with whatever
    // the click changed.
    void click(ui::Point point) {
        const QPointF at(point.x, point.y);
        QMouseEvent down(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        send(down);
        // In Qt the buttons argument is the state after the event, so a release of the only
        // pressed button passes NoButton there, while the press above passes LeftButton.
        QMouseEvent up(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton,
                       Qt::NoModifier);
        send(up);
        frame();
    }
    static ui::Point centre(ui::Bounds b) {
        return {b.left() + b.size.width / 2, b.top() + b.size.height / 2};
    }

    ui::App app;
    ui::Window* window = nullptr;
    ui::Entity<Owner> root;
    std::shared_ptr<int> observed;
};

// Items that write what ran into the owner's log, and whether the menu was still open then.
std::vector<MenuItem> logging_items(ui::WeakEntity<Owner> owner, std::vector<std::string> labels) {
    std::vector<MenuItem> items;
    for (const std::string& label : labels) {
        // The action is stored and runs long after this function has returned, so it captures the
        // label and the weak handle by value.
        items.push_back({label,
                         [owner, label](ui::Window&, ui::App& app) {
                             (void)owner.update(app, [&](Owner& o, ui::Context<Owner>&) {
                                 // The flag is read at the moment the action runs, which is how a
                                 // test can tell whether the action came before or after the
                                 // close.
                                 o.log.push_back(label + (o.menu_open ? " (open)" : " (closed)"));
                             });
                         },
                         "Ctrl+Shift+N"});
    }
    return items;
}

// For a 300 by 200 window and a margin of 13, the box must lie within 13 to 287 across and 13 to
// 187 down.
void expect_inside(ui::Bounds inner, ui::Size window, float margin) {
    EXPECT_GE(inner.left(), margin);
    EXPECT_GE(inner.top(), margin);
    EXPECT_LE(inner.right(), window.width - margin);
    EXPECT_LE(inner.bottom(), window.height - margin);
}

// Opens the same owner four times with different button positions and menu corners, and compares
// row bounds with the button or the window edges.
TEST_F(Elements, AMenuAnchoredToAButtonHangsBelowItAndStaysInsideASmallWindow) {
    Owner owner;
    owner.items = [](ui::WeakEntity<Owner> o) { return logging_items(o, {"One", "Two"}); };
    open(owner);
    const ui::Bounds button_box = bounds_of("open-menu");
    const ui::Bounds first = bounds_of(ui::ElementId("menu-item", 0));
    const ui::Bounds second = bounds_of(ui::ElementId("menu-item", 1));
    // Row 0 starts 4 px of padding and 1 px of border below the menu's top, which is 4 px below
    // the button; rows keep 4 px from the menu's sides.
    EXPECT_FLOAT_EQ(first.top(), button_box.bottom() + 4 + 1 + 4);
    EXPECT_FLOAT_EQ(first.left(), button_box.left() + 1 + 4);
    // The menu is at least 220 px wide; taking off 1 px of border and 4 px of padding on both
    // sides leaves 210 px for a row.
    EXPECT_GE(first.size.width, 220 - 2 - 8);
    EXPECT_FLOAT_EQ(second.top(), first.bottom());

    // Near the right edge the menu is pushed back inside with 8 px to spare, and a label too
    // long for the window is cut rather than widening the menu past it.
    window->close();
    // From x = 250 a menu 220 px wide would reach 470 in a window of 300, so it has to be moved
    // left.
    owner.button_left = 250;
    owner.items = [](ui::WeakEntity<Owner> o) {
        return logging_items(o, {"One", std::string(80, 'W')});
    };
    open(owner);
    // The rows sit inside the menu, so their margin is the menu's 8 px plus 1 px of border and 4
    // px of padding, 13 px in all.
    expect_inside(bounds_of(ui::ElementId("menu-item", 0)), {300, 200}, 8 + 1 + 4);
    expect_inside(bounds_of(ui::ElementId("menu-item", 1)), {300, 200}, 8 + 1 + 4);
    // Setting this variable saves the rendered frame for viewing. The suffix keeps this picture
    // apart from the one that a later test saves under the bare path.
    if (const char* path = std::getenv("KORVAN_WIDGETS_PNG")) {
        EXPECT_TRUE(frame().save(QString(path) + ".long.png"));
    }

    // The help menu opens upwards from a button near the top and is pushed down into the window.
    window->close();
    owner.corner = help_menu_corner;
    owner.offset = help_menu_offset;
    owner.button_left = 10;
    owner.button_top = 30;
    owner.items = [](ui::WeakEntity<Owner> o) {
        // Only the fourth action is given, so a logged "github" can come from no other row.
        return help_menu_items(model::Language::En,
                               {nullptr, nullptr, nullptr, [o](ui::Window&, ui::App& app) {
                                    (void)o.update(app, [](Owner& self, ui::Context<Owner>&) {
                                        self.log.push_back("github");
                                    });
                                }});
    };
    open(owner);
    for (std::uint64_t i = 0; i < 4; ++i) {
        expect_inside(bounds_of(ui::ElementId("menu-item", i)), {300, 200}, 8);
    }
    window->close();
    owner.button_top = 170;
    open(owner);
    // Below the last row come 4 px of padding, 1 px of border and the 4 px gap. With the button's
    // top at 170, the row must end at 161 or higher up.
    EXPECT_LE(bounds_of(ui::ElementId("menu-item", 3)).bottom(),
              bounds_of("open-menu").top() - 4 - 4 - 1)
        << "with room above, it ends 4 px above the button";
    click(centre(bounds_of(ui::ElementId("menu-item", 3))));
    EXPECT_EQ(state().log, (Log{"github"}));
    EXPECT_FALSE(state().menu_open);
}

// Covers the three outcomes of a press while the menu is open: on an enabled row, outside the
// menu, and on a disabled row.
TEST_F(Elements, ARowRunsItsActionThenClosesAndAPressOutsideOnlyCloses) {
    Owner owner;
    owner.items = [](ui::WeakEntity<Owner> o) { return logging_items(o, {"One", "Two"}); };
    open(owner);
    int notified = 0;
    // The root observes itself, and the subscription is kept in a local so that the count goes on
    // for the rest of the test.
    ui::Subscription observation = app.update([&] {
        return root.update(app, [&](Owner&, ui::Context<Owner>& cx) {
            return cx.observe(cx.entity(), [&](Owner&, const ui::Entity<Owner>&,
                                               ui::Context<Owner>&) { ++notified; });
        });
    });

    click(centre(bounds_of(ui::ElementId("menu-item", 1))));
    EXPECT_EQ(state().log, (Log{"Two (open)"})) << "the action runs before the menu closes";
    EXPECT_FALSE(state().menu_open);
    // The logging action changes the owner without calling notify, so the single notification
    // belongs to the close.
    EXPECT_EQ(notified, 1);
    // Bounds of a row must not linger from an earlier frame once the menu is no longer rendered.
    EXPECT_FALSE(window->element_bounds(ui::ElementId("menu-item", 0)));

    root.update(app, [](Owner& o, ui::Context<Owner>& cx) {
        o.menu_open = true;
        o.log.clear();
        cx.notify();
    });
    // The menu has to be laid out again before the next click, or the press would meet a frame
    // that has no menu in it.
    frame();
    // The menu starts near x = 10 under the button, so this point in the far corner of the 300 by
    // 200 window lies outside it.
    click({290, 190});
    EXPECT_TRUE(state().log.empty()) << "a press outside runs no action";
    EXPECT_FALSE(state().menu_open);

    // An item without an action is disabled: a press on it neither runs anything nor closes.
    window->close();
    owner.items = [](ui::WeakEntity<Owner> o) {
        std::vector<MenuItem> items = logging_items(o, {"One"});
        items.push_back({"Nowhere", nullptr, std::nullopt});
        return items;
    };
    open(owner);
    click(centre(bounds_of(ui::ElementId("menu-item", 1))));
    EXPECT_TRUE(state().log.empty());
    EXPECT_TRUE(state().menu_open);
}

// Whether some pixel inside `box` is within `tolerance` of `colour` on every channel.
bool has_colour(const QImage& image, ui::Bounds box, QColor colour, int tolerance = 12) {
    // The box is cut to the image and its right and bottom edges are excluded, so a box wholly
    // outside finds nothing. For left 100 and width 200 in an image 300 wide, columns 100 to 299
    // are read. Layout coordinates serve directly as pixel indices, which holds at a scale factor
    // of 1.
    const int bottom = std::min(static_cast<int>(box.bottom()), image.height());
    const int right = std::min(static_cast<int>(box.right()), image.width());
    for (int y = std::max(0, static_cast<int>(box.top())); y < bottom; ++y) {
        for (int x = std::max(0, static_cast<int>(box.left())); x < right; ++x) {
            const QColor c = image.pixelColor(x, y);
            // The tolerance allows for blended glyph edges. With a red of 0x93, which is 147, and
            // a tolerance of 30, values from 117 to 177 pass.
            if (std::abs(c.red() - colour.red()) <= tolerance &&
                std::abs(c.green() - colour.green()) <= tolerance &&
                std::abs(c.blue() - colour.blue()) <= tolerance) {
                return true;
            }
        }
    }
    return false;
}

TEST_F(Elements, AHoveredButtonTakesTheAccentBorderUnlessItIsDisabled) {
    Owner owner;
    // With the menu closed, render never calls the item factory, so it can stay empty here.
    owner.menu_open = false;
    owner.extra = [](ui::Window&, ui::Context<Owner>&) -> ui::AnyElement {
        return ui::div()
            .absolute()
            .left(ui::px(10))
            .top(ui::px(100))
            .flex_row()
            .gap(ui::px(20))
            .child(button("secondary", std::nullopt, "Cancel", ButtonLook::Secondary))
            .child(button("disabled", std::nullopt, "Sign in", ButtonLook::Primary,
                          ButtonState::Disabled))
            .child(button(ui::ElementId("row-button", 3), std::nullopt, "Open"));
    };
    open(owner);
    const ui::Bounds secondary = bounds_of("secondary");
    const ui::Bounds disabled = bounds_of("disabled");
    EXPECT_TRUE(window->element_bounds(ui::ElementId("row-button", 3)));
    // Samples the leftmost pixel column halfway down, which falls on the border and away from
    // corners and label.
    auto border = [&](const QImage& image, ui::Bounds box) {
        return image.pixelColor(static_cast<int>(box.left()),
                                static_cast<int>(box.top() + box.size.height / 2));
    };
    // Taken before the pointer moves, as the reference for both buttons.
    const QImage before = frame();
    EXPECT_EQ(border(before, secondary), QColor(0x2a, 0x21, 0x45));

    move_mouse(centre(secondary));
    const QImage hovered = frame();
    // The resting border has a blue of 0x45, or 69, so the hovered one must exceed 109 and not
    // merely differ by rounding.
    EXPECT_GT(border(hovered, secondary).blue(), 0x45 + 40) << "the accent border";
    EXPECT_EQ(window->native()->cursor().shape(), Qt::PointingHandCursor);

    move_mouse(centre(disabled));
    const QImage on_disabled = frame();
    EXPECT_EQ(border(on_disabled, disabled), border(before, disabled));
    // The pointer went straight from one button to the other, so this also shows that the first
    // one drops its hover look.
    EXPECT_EQ(border(on_disabled, secondary), border(before, secondary)) << "hover has left";
    EXPECT_NE(window->native()->cursor().shape(), Qt::PointingHandCursor);
    // Half opacity: the primary border over the dark background comes out dimmer than it is.
    EXPECT_LT(border(before, disabled).blue(), 0x80);
}

TEST_F(Elements, ATooltipIsBuiltWhenThePointerRestsOnItsElement) {
    Owner owner;
    owner.menu_open = false;
    // The counter is shared because the builder that increments it is created again on every
    // render and must keep adding to the same number.
    auto built = std::make_shared<int>(0);
    owner.extra = [built](ui::Window&, ui::Context<Owner>&) -> ui::AnyElement {
        return ui::div()
            .id("bell")
            .absolute()
            .left(ui::px(200))
            .top(ui::px(100))
            .size(ui::px(20))
            .tooltip([built, build = tooltip_builder("Show notifications")](ui::Window& window,
                                                                            ui::App& app) {
                ++*built;
                return build(window, app);
            });
    };
    open(owner);
    const QImage before = frame();
    // The element covers x 200 to 220 and y 100 to 120, so this is its centre.
    move_mouse({210, 110});
    frame();
    // The tooltip is waited for instead of being expected in the frame after the move. The
    // assertion stops the test on failure, since the pixel checks below mean nothing without a
    // tooltip.
    ASSERT_TRUE(ui::testing::run_until([&] { return *built == 1; }));
    const QImage shown = frame();
    // The tooltip's box (#171128) appears below the pointer, where there was only background.
    const ui::Bounds below{{100, 112}, {200, 50}};
    // The box is nearly as dark as the background, so the tolerance is only 2, and the earlier
    // image must fail the very check that the later one passes.
    EXPECT_FALSE(has_colour(before, below, QColor(0x17, 0x11, 0x28), 2));
    EXPECT_TRUE(has_colour(shown, below, QColor(0x17, 0x11, 0x28), 2));
    // Its text is drawn in the interface font's fallback, since the Windows fonts are absent.
    EXPECT_TRUE(has_colour(shown, below, QColor(0xcd, 0xc7, 0xe0), 40));
}

TEST_F(Elements, AFrameWithAFieldAButtonAndAnOpenMenu) {
    Owner owner;
    owner.button_left = 250;
    owner.items = [](ui::WeakEntity<Owner> o) {
        return new_options_menu_items(
            model::Language::En, {[o](ui::Window&, ui::App&) {}, [](ui::Window&, ui::App&) {}});
    };
    // Creating the field needs a context, which first exists during render, while the test needs
    // the handle afterwards; the shared pointer serves both.
    auto field = std::make_shared<ui::Entity<TextField>>();
    owner.extra = [field](ui::Window&, ui::Context<Owner>& cx) -> ui::AnyElement {
        // Only the first render creates the field. Making a new one each time would lose its text
        // and focus on the next frame.
        if (!*field) {
            *field = cx.new_entity<TextField>([](ui::Context<TextField>&) {
                TextField made(model::TextMasking::Plain);
                made.edit.insert("ada@example.com");
                return made;
            });
        }
        return ui::div()
            .absolute()
            .left(ui::px(10))
            .top(ui::px(60))
            .w(ui::px(200))
            .flex_col()
            .gap(ui::px(8))
            .font(interface_font())
            .child(*field)
            .child(ui::div().flex_row().child(button("sign-in", Icon::ShieldCheck, "Sign in")));
    };
    open(owner, {400, 240});
    // Possible only after open, whose first frame created the field.
    window->focus((*field).read(app).focus_handle);
    const QImage image = frame();
    if (const char* path = std::getenv("KORVAN_WIDGETS_PNG")) {
        EXPECT_TRUE(image.save(path));
    }

    const ui::Bounds sign_in = bounds_of("sign-in");
    // A strip 14 px wide that starts 11 px inside the button covers the icon but not the label, so
    // the label's own pixels cannot satisfy the check.
    const ui::Bounds icon{{sign_in.left() + 11, sign_in.top()}, {14, sign_in.size.height}};
    EXPECT_TRUE(has_colour(image, icon, QColor(0x93, 0xc5, 0xfd), 30))
        << "the icon takes the label's colour";
    const ui::Bounds row = bounds_of(ui::ElementId("menu-item", 1));
    expect_inside(row, {400, 240}, 8);
    EXPECT_TRUE(has_colour(image, row, QColor(0xe6, 0xe2, 0xf2), 30)) << "the label is drawn";
    const ui::Bounds field_box = *(*field).read(app).last_bounds;
    EXPECT_TRUE(has_colour(image, field_box, QColor(0xe6, 0xe2, 0xf2), 30));
}

// Calls the close action three times: with the flag set, with it already clear, and after the
// owner has been released.
TEST(MenuClose, DoesNothingOnceTheOwnerIsGoneAndRedrawsOnlyWhenTheFlagWasSet) {
    ui::App app;
    // Declared outside the block so that it outlives the owner.
    MenuCloseAction close;
    {
        auto owner = app.new_entity<Owner>([](ui::Context<Owner>&) { return Owner{}; });
        // The action gets only a weak handle, so holding it does not keep the owner alive.
        close = menu_close_action(owner.downgrade(), &Owner::menu_open);
        int notified = 0;
        // A second entity does the observing, so the subscription does not belong to the entity
        // under test.
        auto observer = app.new_entity<Owner>([](ui::Context<Owner>&) { return Owner{}; });
        ui::Subscription watch = observer.update(app, [&](Owner&, ui::Context<Owner>& cx) {
            return cx.observe(
                owner, [&](Owner&, const ui::Entity<Owner>&, ui::Context<Owner>&) { ++notified; });
        });
        app.update([&] { (*close)(app); });
        // The flag is already clear, so this call must not notify again and the count below stays
        // at 1.
        app.update([&] { (*close)(app); });
        EXPECT_FALSE(owner.read(app).menu_open);
        EXPECT_EQ(notified, 1);
    }
    // The only strong handle in the test went out of scope with the block, so the action must cope
    // with a handle that no longer leads to an entity.
    app.update([&] { (*close)(app); });
}

TEST(MenuItems, TheTwoMenusFollowTheLanguage) {
    for (const model::Language language : {model::Language::En, model::Language::Vi}) {
        // Labels and shortcuts must not depend on the actions, so none are given.
        const auto items = new_options_menu_items(language, {});
        ASSERT_EQ(items.size(), 2u);
        // Labels are compared with the text table, so a changed translation needs no change here;
        // only the literal at the end pins one English wording.
        EXPECT_EQ(items[0].label.view(), model::ui_text(language, model::TextKey::NewWorkspace));
        EXPECT_EQ(items[1].label.view(), model::ui_text(language, model::TextKey::NewTerminalTab));
        EXPECT_EQ(items[0].shortcut, "Ctrl+Shift+N");
        EXPECT_EQ(items[1].shortcut, "Ctrl+Shift+T");

        const auto help = help_menu_items(language, {});
        ASSERT_EQ(help.size(), 4u);
        EXPECT_EQ(help[0].label.view(), model::ui_text(language, model::TextKey::SettingsEllipsis));
        EXPECT_EQ(help[0].shortcut, "Ctrl+,");
        EXPECT_EQ(help[3].label.view(), model::ui_text(language, model::TextKey::GitHub));
        // Of the four help rows only the first, the settings entry, has a shortcut.
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_FALSE(help[i].shortcut.has_value());
        }
    }
    EXPECT_EQ(new_options_menu_items(model::Language::En, {})[1].label.view(),
              "New Tab (Terminal)");
}

} // namespace
} // namespace korvan::app
