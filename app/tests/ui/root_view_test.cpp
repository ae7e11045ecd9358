#include "root_support.hpp"

#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_view.hpp>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <unistd.h>

namespace korvan::app {
namespace {

using testing::alt;
using testing::alt_shift;
using testing::ctrl_shift;
using testing::RootHarness;

// After every step the views are exactly the model's panes, each new one with a running shell.
void expect_views_match_model(RootHarness& harness, const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(harness.view_keys(), model::collect_pane_ids(harness.view().tabs));
    for (const model::PaneId pane : harness.view_keys()) {
        EXPECT_TRUE(harness.pane_runs_shell(pane)) << "pane " << pane.value;
    }
    const model::PaneId focused = harness.view().focused_pane();
    EXPECT_TRUE(harness.wait_for([&] { return harness.shows_prompt(focused); }))
        << "no prompt in pane " << focused.value;
}

TEST(RootView, OpensOneWindowWithOneShellThatHoldsTheFocus) {
    RootHarness harness;
    ui::Window& window = *harness.window;
    EXPECT_EQ(window.viewport_size(), (ui::Size{1200, 760}));
    EXPECT_EQ(window.title(), "Korvan");
    EXPECT_EQ(window.native()->minimumSize(), QSize(720, 420));
    const RootView& view = harness.view();
    ASSERT_EQ(view.tabs.tabs().size(), 1U);
    const model::PaneId first = view.focused_pane();
    EXPECT_EQ(harness.view_keys(), std::vector<model::PaneId>{first});
    EXPECT_EQ(view.last_focused, first);
    EXPECT_TRUE(view.focus_history.back_entries().empty());
    EXPECT_EQ(view.device_name, "test-pc");
    EXPECT_EQ(view.home_dir, harness.folder.text());
    EXPECT_EQ(window.focused(),
              view.term_views.at(first).view.read(*harness.app).focus_handle.id());
    expect_views_match_model(harness, "start");
}

TEST(RootStart, FontsTheTextSystemRefusesAreReportedOnOneDiagnosticLine) {
    ui::App app(ui::App::Options{nullptr, false});
    const std::array<std::byte, 16> junk{};
    const std::array<std::span<const std::byte>, 1> fonts{std::span<const std::byte>(junk)};
    ::testing::internal::CaptureStderr();
    register_fonts(app, fonts);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("korvan: failed to register the embedded fonts: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(RootView, WithoutComputerNameThisPcIsNamedByItsHostName) {
    std::array<char, 256> host{};
    ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
    ASSERT_NE(host[0], '\0');
    RootHarness harness(model::Language::En, std::nullopt, model::Json{{"status", "ok"}},
                        std::nullopt);
    EXPECT_EQ(harness.view().device_name, std::string(host.data()));
    const auto machines = machine_list({}, harness.view().device_name);
    ASSERT_EQ(machines.size(), 1U);
    EXPECT_EQ(machines[0].name, std::string(host.data()));
}

TEST(RootView, KeysAndClicksChangeTheModelAndEveryPaneGetsAShell) {
    RootHarness harness;
    const model::PaneId first = harness.view().focused_pane();

    harness.press("t", ctrl_shift);
    EXPECT_EQ(harness.view().tabs.active_tab().slots.begin()->second.panes.size(), 2U);
    const model::PaneId second = harness.view().focused_pane();
    EXPECT_NE(second, first);
    expect_views_match_model(harness, "Ctrl+Shift+T");

    harness.press("=", alt_shift);
    const model::PaneId third = harness.view().focused_pane();
    EXPECT_EQ(harness.view().tabs.active_tab().slots.size(), 2U);
    expect_views_match_model(harness, "Alt+Shift+=");

    harness.press("left", alt);
    EXPECT_EQ(harness.view().focused_pane(), second);
    harness.press("right", alt);
    EXPECT_EQ(harness.view().focused_pane(), third);
    EXPECT_EQ(harness.view().focus_history.back_entries().back(), second);

    // A click on the hidden first tab of the left slot shows and focuses it.
    harness.click(ui::ElementId("tab", first.value));
    EXPECT_EQ(harness.view().focused_pane(), first);
    expect_views_match_model(harness, "tab click");

    // The close button of a tab closes that pane, not the one on show.
    harness.click(ui::ElementId("tab-close", second.value));
    EXPECT_FALSE(harness.view().tabs.contains_pane(second));
    EXPECT_EQ(harness.view().focused_pane(), first);
    expect_views_match_model(harness, "close click");

    harness.press("n", ctrl_shift);
    EXPECT_EQ(harness.view().tabs.tabs().size(), 2U);
    expect_views_match_model(harness, "Ctrl+Shift+N");

    harness.press("w", ctrl_shift);
    EXPECT_EQ(harness.view().tabs.tabs().size(), 1U);
    expect_views_match_model(harness, "Ctrl+Shift+W on the second workspace");
    harness.press("w", ctrl_shift);
    expect_views_match_model(harness, "Ctrl+Shift+W on a split");
    ASSERT_EQ(harness.view().tabs.panes().size(), 1U);

    // The last pane's close respawns a fresh local workspace, which the guard counts.
    const model::PaneId last = harness.view().focused_pane();
    harness.press("w", ctrl_shift);
    ASSERT_EQ(harness.view().tabs.panes().size(), 1U);
    EXPECT_NE(harness.view().focused_pane(), last);
    expect_views_match_model(harness, "Ctrl+Shift+W on the last pane");
}

TEST(RootView, AShellThatDiesAtStartTripsTheGuardAndAKeyRetries) {
    RootHarness harness(model::Language::En, "/bin/true");
    // Each death respawns the workspace; the sixth quick respawn is held.
    ASSERT_TRUE(harness.wait_for(
        [&] { return harness.view().respawn_guard.held_pane().has_value(); }, 15000));
    const model::PaneId held = *harness.view().respawn_guard.held_pane();
    EXPECT_EQ(harness.view().focused_pane(), held);
    ASSERT_TRUE(harness.view().term_views.contains(held));
    EXPECT_TRUE(harness.view().term_views.at(held).view.read(*harness.app).held);
    EXPECT_EQ(harness.view().tabs.panes().size(), 1U);

    // The held pane waits; nothing respawns it by itself.
    ui::testing::run_until([] { return false; }, 800);
    EXPECT_EQ(harness.view().respawn_guard.held_pane(), held);

    harness.press("a");
    EXPECT_TRUE(harness.wait_for([&] { return !harness.view().tabs.contains_pane(held); }));
    EXPECT_FALSE(harness.view().respawn_guard.held_pane().has_value());
    EXPECT_EQ(harness.view_keys(), model::collect_pane_ids(harness.view().tabs));
}

TEST(RootView, PasteGoesToTheFocusedPanesShell) {
    RootHarness harness;
    const model::PaneId pane = harness.view().focused_pane();
    ASSERT_TRUE(harness.wait_for([&] { return harness.shows_prompt(pane); }));
    harness.app->write_clipboard_text("echo pasted-into-shell");
    harness.press("v", ctrl_shift);
    EXPECT_TRUE(harness.wait_for([&] {
        const auto& rows = harness.view().term_views.at(pane).view.read(*harness.app).row_texts;
        return std::ranges::any_of(rows, [](const std::string& row) {
            return row.find("echo pasted-into-shell") != std::string::npos;
        });
    }));
}

TEST(RootView, StripButtonsActOnTheirOwnSlotAndScrollStateFollowsTheSlots) {
    RootHarness harness;
    harness.press("=", alt_shift);
    const model::Tab& tab = harness.view().tabs.active_tab();
    ASSERT_EQ(tab.slots.size(), 2U);
    const model::SlotId left = tab.slots.begin()->first;
    const model::SlotId right = std::next(tab.slots.begin())->first;
    ASSERT_EQ(harness.view().tabs.active_tab().focused_slot(), right);

    // The left strip's new-terminal button adds to the left stack though the right one has focus.
    harness.click(fmt::format("tab-bar-{}-terminal", left.value));
    EXPECT_EQ(harness.view().tabs.active_tab().slots.at(left).panes.size(), 2U);
    EXPECT_EQ(harness.view().tabs.active_tab().focused_slot(), left);
    harness.click(fmt::format("tab-bar-{}-down", right.value));
    EXPECT_EQ(harness.view().tabs.active_tab().slots.size(), 3U);
    expect_views_match_model(harness, "strip buttons");
    EXPECT_EQ(harness.view().tab_strip_scroll.size(), 3U);

    // A new workspace's slot joins the map when it is drawn; closing it takes its entry away.
    harness.press("n", ctrl_shift);
    EXPECT_EQ(harness.view().tab_strip_scroll.size(), 4U);
    harness.press("w", ctrl_shift);
    EXPECT_EQ(harness.view().tab_strip_scroll.size(), 3U);
}

// Two workspaces, the second split, each pane at its prompt. Set KORVAN_SCREENSHOT to a file name
// to keep the frame as a PNG (under xvfb-run with QT_QPA_PLATFORM=xcb it is the real window's).
TEST(RootView, DrawsTheTitleBarTabStripsAndPanes) {
    RootHarness harness;
    harness.press("n", ctrl_shift);
    harness.press("=", alt_shift);
    for (const model::PaneId pane : harness.view_keys()) {
        if (pane != harness.view().tabs.tabs()[0].focused) {
            ASSERT_TRUE(harness.wait_for([&] { return harness.shows_prompt(pane); }));
        }
    }
    const QImage image = harness.window->render_to_image();
    if (const char* file = std::getenv("KORVAN_SCREENSHOT")) {
        if (QGuiApplication::platformName() == "offscreen") {
            image.save(file);
        } else {
            // What the display shows of the window, after it has painted itself there.
            harness.window->draw();
            ui::testing::run_until([] { return false; }, 300);
            QGuiApplication::primaryScreen()
                ->grabWindow(harness.window->native()->winId())
                .save(file);
        }
    }
    const qreal scale = image.devicePixelRatio();
    auto pixel = [&](float x, float y) {
        return image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale)).rgb() &
               0xFFFFFF;
    };
    // The title bar's background between the left buttons and the title.
    EXPECT_EQ(pixel(170, 20), 0x100b1dU);
    const model::SlotId first_slot = harness.view().tabs.active_tab().slots.begin()->first;
    const auto left = harness.window->element_bounds(ui::ElementId("tab-strip", first_slot.value));
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->origin.y, 40);
    // Two slots side by side over the 910 px wide area, with a 1 px gap between them.
    const auto right_bounds =
        harness.window->element_bounds(ui::ElementId("pane", harness.view().focused_pane().value));
    ASSERT_TRUE(right_bounds.has_value());
    EXPECT_NEAR(right_bounds->origin.x, 290 + 454.5 + 1, 0.01);
    EXPECT_NEAR(right_bounds->size.width, 454.5, 0.01);
    EXPECT_EQ(right_bounds->origin.y, 40 + 30);
    // The sidebar is open: the pane area starts after it.
    EXPECT_NEAR(left->origin.x, 290, 0.01);
}

// The labels follow the language of the run: the title bar's search box reads differently in
// Vietnamese, while the icons beside it stay as they are.
TEST(RootView, LabelsFollowTheLanguageOfTheRun) {
    auto title_bar = [](model::Language language) {
        RootHarness harness(language);
        return harness.window->render_to_image().copy(0, 0, 1200, 40);
    };
    const QImage english = title_bar(model::Language::En);
    const QImage vietnamese = title_bar(model::Language::Vi);
    const QRect search(760, 8, 240, 24);
    const QRect icons(0, 0, 150, 40);
    EXPECT_NE(english.copy(search), vietnamese.copy(search));
    EXPECT_EQ(english.copy(icons), vietnamese.copy(icons));
}

// Splits the pane in two and waits for both shells' prompts; answers the left pane.
model::PaneId split_with_prompts(RootHarness& harness) {
    harness.press("=", alt_shift);
    const model::PaneId right = harness.view().focused_pane();
    harness.press("left", alt);
    const model::PaneId left = harness.view().focused_pane();
    EXPECT_TRUE(harness.wait_for(
        [&] { return harness.shows_prompt(left) && harness.shows_prompt(right); }));
    return left;
}

TEST(RootView, AFrameWithNothingChangedLaysNoTextOut) {
    RootHarness harness;
    (void)split_with_prompts(harness);
    // Whatever the shells still had to say has been drawn.
    harness.frame();
    harness.frame();
    const ui::TextSystem& text = harness.app->text_system();
    const std::uint64_t before = text.text_layouts_made();
    harness.frame();
    harness.frame();
    EXPECT_EQ(text.text_layouts_made(), before)
        << "the sidebar, title bar and tab strips measure their texts again";
}

TEST(RootView, OutputRedrawsItsPaneAloneAndANewTitleTheTabStripToo) {
    RootHarness harness;
    const model::PaneId left = split_with_prompts(harness);
    harness.frame();
    const auto feed = [&](std::string_view bytes) {
        harness.view().term_views.at(left).view.update(
            *harness.app, [&](TermView& view, ui::Context<TermView>& cx) {
                view.feed_output(false, bytes);
                view.publish_label(cx);
                cx.notify();
            });
        // Drawn at once: nothing else gets its turn between the output and its frame.
        harness.window->render_to_image(harness.image);
    };
    const std::uint64_t alone = harness.window->frames_drawn_alone();
    feed("echo");
    EXPECT_EQ(harness.window->frames_drawn_alone(), alone + 1)
        << "the title bar, sidebar, tab strips and the other pane wait";
    feed("\x1b]0;build log\x07");
    EXPECT_EQ(harness.window->frames_drawn_alone(), alone + 1) << "the tab strip shows titles";
    EXPECT_EQ(harness.view().tab_title(left, model::Language::En, *harness.app), "build log");
    feed("more");
    EXPECT_EQ(harness.window->frames_drawn_alone(), alone + 2);
}

} // namespace
} // namespace korvan::app
