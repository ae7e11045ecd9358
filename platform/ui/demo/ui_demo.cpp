// A small window drawn with the UI layer: its own title bar with caption buttons, a button whose
// menu is anchored under it and drawn above the rest, a line of styled runs in JetBrains Mono and
// tinted icons. `--screenshot FILE` saves what the screen shows once the first frames are drawn,
// then quits; run it under Xvfb (xvfb-run -a ui_demo --screenshot demo.png).

#include "font_files.hpp"

#include <korvan/ui/assets.hpp>
#include <korvan/ui/div.hpp>
#include <korvan/ui/window.hpp>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace korvan::ui;

namespace {

// Serves the icons from memory. The keys are whole paths and must be spelled exactly as in the
// calls to icon. The map is filled in the constructor and not changed afterwards, so the views
// that load hands out stay valid as long as this object lives.
class DemoAssets final : public AssetSource {
public:
    DemoAssets() {
        // Simple drawings in black; the layer tints them with the text colour.
        icons_["icons/terminal.svg"] =
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="black")"
            R"( stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)"
            R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7 9l3 3-3 3M13 15h4"/></svg>)";
        icons_["icons/chevron_down.svg"] =
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="black")"
            R"( stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"><path d="M6 9l6 6 6-6"/></svg>)";
        icons_["icons/bell.svg"] =
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="black")"
            R"( stroke-width="2" stroke-linecap="round" stroke-linejoin="round">)"
            R"(<path d="M6 10a6 6 0 0 1 12 0c0 5 2 6 2 6H4s2-1 2-6"/><path d="M10 20a2 2 0 0 0 4 0"/></svg>)";
    }
    std::optional<std::span<const std::byte>> load(std::string_view path) const override {
        // The map compares std::string keys only, so the view has to be copied into a string for
        // the lookup.
        const auto it = icons_.find(std::string(path));
        if (it == icons_.end()) {
            // An unknown path gives nullopt and not an empty span, which keeps a missing icon
            // apart from an empty one.
            return std::nullopt;
        }
        // The span points into the map's own string; nothing is copied.
        return std::as_bytes(std::span(it->second.data(), it->second.size()));
    }
    // Paths come out sorted, as the map keeps them: "icons/" gives bell, chevron_down, then
    // terminal. An empty prefix matches them all.
    std::vector<std::string> list(std::string_view prefix) const override {
        std::vector<std::string> paths;
        for (const auto& entry : icons_) {
            if (entry.first.starts_with(prefix)) {
                paths.push_back(entry.first);
            }
        }
        return paths;
    }

private:
    std::map<std::string, std::string> icons_;
};

// DejaVu Sans Mono is named as the fallback family for when JetBrains Mono cannot serve.
Font mono() {
    return Font{"JetBrains Mono", {"DejaVu Sans Mono"}, font_weight::normal, FontStyle::Normal};
}
Font ui_font() {
    return font_with_fallback("DejaVu Sans", "sans-serif");
}

// Holds the view's state and builds its elements. Each render makes the whole tree anew from
// menu_open and status; the event handlers change these fields and then call notify, so that the
// window is drawn again with the new values. A change without notify could stay invisible until
// something else causes a redraw.
struct Demo {
    // Open from the start, so the first frames, and with them a screenshot, show the menu without
    // a click.
    bool menu_open = true;
    std::string status = "Ready";

    static AnyElement icon(const char* path, float size, Hsla colour) {
        // flex_none keeps the icon at its size when its row runs short of room. The drawing itself
        // is black; the text colour set here is what appears.
        return svg().path(path).size(px(size)).flex_none().text_color(colour);
    }

    // There is no click handler: the area tells the window what the button is for. The close flag
    // only selects the reddish hover colour and does not close anything itself.
    AnyElement caption_button(const char* id, const char* glyph, WindowControlArea area,
                              bool close) {
        return div()
            .id(id)
            .w(px(46))
            .h_full()
            .flex()
            .center()
            .flex_none()
            .text_size(12)
            .text_color(rgb(0xcdc7e0))
            .window_control_area(area)
            .hover(
                [close](Style& s) { s.background = close ? rgba(0xe88a8a, 0.9f) : rgb(0x171128); })
            .child(glyph);
    }

    // Called by render only while menu_open is set, so a closed menu has no elements at all. The
    // rows are collected first and then moved into the panel.
    AnyElement menu(Context<Demo>& cx) {
        std::vector<AnyElement> rows;
        const std::pair<const char*, const char*> items[] = {
            {"New Workspace", "Ctrl+Shift+N"}, {"New Tab (Terminal)", "Ctrl+Shift+T"}};
        // The index goes into each row's ElementId, so rows that share the name "menu-item" stay
        // distinct: 0 for the workspace, 1 for the tab.
        for (std::size_t i = 0; i < std::size(items); ++i) {
            rows.push_back(div()
                               .id(ElementId("menu-item", i))
                               .flex()
                               .items_center()
                               .gap(px(24))
                               .mx(px(4))
                               .padding_x(px(8))
                               .padding_y(px(5))
                               .rounded(4)
                               .cursor_pointer()
                               .hover([](Style& s) { s.background = rgb(0x161026); })
                               .on_click(cx.listener(
                                   [label = std::string(items[i].first)](
                                       Demo& self, const ClickEvent&, Window&, Context<Demo>& cx) {
                                       // The label was copied into the listener, which runs after
                                       // this call has returned and its items array is gone. The
                                       // parameters self and cx are the ones passed at the click,
                                       // not those of the render that built the row.
                                       self.status = "Chose " + label;
                                       // Choosing an item also closes the menu, as the next render
                                       // then leaves it out.
                                       self.menu_open = false;
                                       cx.notify();
                                   }))
                               .child(div()
                                          .flex_1()
                                          .min_w(px(0))
                                          .overflow_hidden()
                                          .text_ellipsis()
                                          .text_color(rgb(0xe6e2f2))
                                          .child(items[i].first))
                               .child(div()
                                          .flex_none()
                                          .text_size(11)
                                          .text_color(rgb(0x8a83a6))
                                          .child(items[i].second)));
        }
        // The menu sits inside the title bar in the tree, yet has to cover the content below it;
        // deferred, with its priority, draws it after the ordinary elements. Anchored ties its top
        // left corner to the place where it is laid out, 4 px lower, and moves it if needed to
        // keep 8 px from the window's edges.
        return deferred(anchored()
                            .anchor(Corner::TopLeft)
                            .offset({0, 4})
                            .snap_to_window_with_margin(8)
                            .child(div()
                                       .id("menu")
                                       .occlude()
                                       .flex_col()
                                       .min_w(px(220))
                                       .padding_y(px(4))
                                       .bg(rgb(0x171128))
                                       .border(1)
                                       .border_color(rgb(0x2a2145))
                                       .rounded(8)
                                       .font(ui_font())
                                       .text_size(13)
                                       .on_mouse_down_out(
                                           cx.listener([](Demo& self, const MouseDownEvent&,
                                                          Window&, Context<Demo>& cx) {
                                               // Runs for a press outside the panel. Like the
                                               // choice of an item, it only clears the flag and
                                               // leaves the removal to the next render.
                                               self.menu_open = false;
                                               cx.notify();
                                           }))
                                       .children(std::move(rows))))
            .with_priority(1);
    }

    // Lays out a column: the title bar with its fixed height of 40 px, and a body that takes the
    // rest. The bar and the canvas line are built first as locals and moved into the tree at the
    // end.
    AnyElement render(Window& window, Context<Demo>& cx) {
        // From left to right the bar holds the New button, a title that grows, and the caption
        // buttons. Both outer groups are flex_none, so in a narrow window only the title gives
        // way; its min_w of 0 lets it shrink below the width of its text and end in an ellipsis.
        // The bar as a whole is the drag area, and the caption buttons name areas of their own
        // within it.
        auto title_bar =
            div()
                .id("titlebar")
                .flex()
                .items_center()
                .flex_none()
                .w_full()
                .h(px(40))
                .bg(rgb(0x100b1d))
                .border_b(1)
                .border_color(rgb(0x211a37))
                .window_control_area(WindowControlArea::Drag)
                .child(div().flex().items_center().gap(px(6)).pl(px(8)).flex_none().child(
                    div()
                        .id("titlebar-new")
                        .relative_position()
                        .flex()
                        .items_center()
                        .gap(px(4))
                        .padding_x(px(8))
                        .h(px(26))
                        .rounded(6)
                        .cursor_pointer()
                        .bg(rgba(0x60a5fa, 0.12f))
                        .border(1)
                        .border_color(rgba(0x60a5fa, 0.45f))
                        .text_color(rgb(0x93c5fd))
                        .hover([](Style& s) { s.background = rgba(0x60a5fa, 0.2f); })
                        .on_click(cx.listener(
                            [](Demo& self, const ClickEvent&, Window&, Context<Demo>& cx) {
                                // Works on self, handed in by the listener, and not on a captured
                                // this, because the click comes after render has returned.
                                self.menu_open = !self.menu_open;
                                cx.notify();
                            }))
                        .child(icon("icons/terminal.svg", 14, rgb(0x93c5fd)))
                        .child(div()
                                   .font(ui_font())
                                   .text_size(13)
                                   .font_weight(font_weight::semibold)
                                   .child("New"))
                        .child(icon("icons/chevron_down.svg", 10, rgb(0x93c5fd)))
                        .when(
                            menu_open,
                            [&](Div d) {
                                // The button is the positioned parent, so relative(1) puts the
                                // menu's top at the button's full height and left 0 lines up their
                                // left edges; the offset of 4 set in menu adds the gap. Being
                                // absolute, the menu takes no room in the button's row, so opening
                                // it does not widen the button.
                                return std::move(d).child(
                                    div().absolute().top(relative(1)).left(px(0)).child(menu(cx)));
                            })))
                .child(div()
                           .flex_1()
                           .min_w(px(0))
                           .flex()
                           .items_center()
                           .gap(px(6))
                           .ml(px(10))
                           .child(icon("icons/bell.svg", 16, rgb(0x8a83a6)))
                           .child(div()
                                      .min_w(px(0))
                                      .overflow_hidden()
                                      .text_ellipsis()
                                      .font(ui_font())
                                      .text_size(13)
                                      .font_weight(font_weight::semibold)
                                      .text_color(rgb(0xe6e2f2))
                                      .child("Korvan UI layer demo")))
                .child(div()
                           .flex()
                           .flex_none()
                           .h_full()
                           .child(caption_button("caption-min", "\xE2\x80\x94",
                                                 WindowControlArea::Minimize, false))
                           .child(caption_button("caption-max",
                                                 window.is_maximized() ? "\xE2\x9D\x90"
                                                                       : "\xE2\x96\xA1",
                                                 WindowControlArea::Maximize, false))
                           .child(caption_button("caption-close", "\xE2\x9C\x95",
                                                 WindowControlArea::Close, true)));

        // A terminal-like line of styled runs, shaped and painted by a canvas.
        auto styled_line = canvas(nullptr, [](Bounds bounds, const std::shared_ptr<void>&,
                                              Window& w, App& app) {
            // This lambda runs when the canvas is painted, after render has returned. It captures
            // nothing and works from its arguments and its own locals.
            const std::string text = "PS ~/src> git status --short  M main.cpp  ?? notes.txt";
            auto run = [](std::size_t len, std::uint32_t colour) {
                TextRun r;
                r.len = len;
                r.font = mono();
                r.color = rgb(colour);
                return r;
            };
            // Each run starts where the one before it stopped: 10 characters for the prompt "PS
            // ~/src> ", the next 20 for the command and the two spaces after it, then 2 for "M ".
            // A change to the text means counting these lengths again.
            std::vector<TextRun> runs = {run(10, 0x60a5fa), run(20, 0xe6e2f2), run(2, 0xe8c468),
                                         run(10, 0xcdc7e0), run(2, 0xe88a8a),  run(9, 0xcdc7e0)};
            // The indexes refer to the list above: 1 is the command, 3 is main.cpp. Run 3 is 10
            // long for a name of 8 characters, so its background also covers the two spaces that
            // follow.
            runs[1].font.weight = font_weight::bold;
            runs[3].underline = UnderlineStyle{rgb(0xe8c468), 1, true};
            runs[3].background = rgba(0xe8c468, 0.15f);
            runs[5].strikethrough = StrikethroughStyle{rgb(0xe88a8a), 1};
            // The line height of 18 used for painting equals the height of the box that render
            // gives this canvas; change the two together.
            const ShapedLine line = app.text_system().shape_line(text, 14, runs);
            (void)w.paint_shaped_line(line, bounds.origin, 18);
        });

        // The colour, font and size set on the root serve for text that sets none of its own, such
        // as the status line at the bottom. The body's min_h of 0 lets it become smaller than its
        // content, so the title bar keeps its height.
        return div()
            .size_full()
            .flex()
            .flex_col()
            .bg(rgb(0x0b0716))
            .text_color(rgb(0xcdc7e0))
            .font(ui_font())
            .text_size(13)
            .child(std::move(title_bar))
            .child(div()
                       .flex_1()
                       .min_h(px(0))
                       .flex()
                       .flex_col()
                       .gap(px(14))
                       .p(px(20))
                       .child(div().h(px(18)).w_full().child(std::move(styled_line)))
                       .child(div()
                                  .font(mono())
                                  .text_size(14)
                                  .text_color(rgb(0xe6e2f2))
                                  .child("JetBrains Mono: 0O oO il1| -> => != === <= >="))
                       .child(div()
                                  .flex()
                                  .items_center()
                                  .gap(px(10))
                                  .child(icon("icons/terminal.svg", 20, rgb(0x60a5fa)))
                                  .child(icon("icons/bell.svg", 20, rgb(0xe8c468)))
                                  .child(icon("icons/terminal.svg", 20, rgb(0xe88a8a)))
                                  .child(div()
                                             .text_color(rgb(0x8a83a6))
                                             .child("icons tinted by the text colour")))
                       .child(div()
                                  .flex()
                                  .items_center()
                                  .gap(px(8))
                                  .p(px(10))
                                  .rounded(6)
                                  .bg(rgb(0x171128))
                                  .border(1)
                                  .border_color(rgb(0x2a2145))
                                  .child(div().size(px(8)).rounded(4).bg(rgb(0xe8c468)))
                                  .child(status)));
    }
};

// Has to succeed before the window opens, so that the first frame can already use these fonts. On
// failure the reason goes to stderr, and false makes the caller quit without showing a window.
bool register_fonts(App& app) {
    const auto fonts = testing::mono_font_files();
    const auto result = app.text_system().add_fonts(fonts);
    if (!result) {
        std::fprintf(stderr, "korvan: failed to register the fonts: %s\n",
                     result.error().to_string().c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Stays empty when no screenshot was asked for, and the demo then runs until it is closed.
    std::string screenshot;
    // Stops one short of the end, so that argv[i + 1] exists: with argc 3 only i = 1 is looked at
    // and argv[2] is the file. An option in last place, without a file, is ignored, as are unknown
    // arguments; if it is given twice, the last file wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--screenshot") == 0) {
            screenshot = argv[i + 1];
        }
    }
    // The icon paths named in render are looked up in these assets, which the app shares through
    // the pointer.
    App app(App::Options{std::make_shared<DemoAssets>(), true});
    return app.run([&](App& a) {
        if (!register_fonts(a)) {
            a.quit();
            return;
        }
        WindowOptions options;
        options.title = "Korvan UI demo";
        options.size = {720, 420};
        // Equal to the opening size, so the window may grow but is not meant to shrink below what
        // the layout was made for.
        options.min_size = Size{720, 420};
        Window& window = Window::open(a, options, [](Window&, App& app) {
            // The app creates the Demo entity and the window shows it through the view; this
            // entity is the self that the listeners receive.
            return AnyView(app.new_entity<Demo>([](Context<Demo>&) { return Demo{}; }));
        });
        if (!screenshot.empty()) {
            // Give the X server time to map and draw the window, then read it back from the screen.
            QTimer::singleShot(1500, [&window, screenshot] {
                // Stays null unless the grab below succeeds, which is what the check after it
                // relies on.
                QImage image;
                if (QScreen* screen = window.native()->screen()) {
                    // Reads the pixels from the screen by the window's native id, so the picture
                    // shows what was really displayed and not a fresh drawing.
                    image = screen->grabWindow(window.native()->winId()).toImage();
                }
                if (image.isNull() || image.size().isEmpty()) {
                    // A screen grab can come back empty, as under Wayland, where clients may not
                    // read the screen. The window then draws its content into an image instead.
                    image = window.render_to_image();
                }
                // The format is fixed, whatever the file's name: a path ending in .jpg would still
                // receive PNG data.
                if (!image.save(QString::fromStdString(screenshot), "PNG")) {
                    std::fprintf(stderr, "korvan: could not write %s\n", screenshot.c_str());
                }
                // Quits after a failed write too, so a scripted run ends either way; the message
                // on stderr tells the two apart.
                QGuiApplication::quit();
            });
        }
    });
}
