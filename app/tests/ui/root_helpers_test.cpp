/*
 * Checks the small functions the root view and program start are built on: the machine list, pane
 * titles, the pane area's size, sign-in tracking, the pane update hook, the language and the
 * window options. Most are called directly with plain values, without a window. Three of them
 * depend on state kept between calls: the layout cache, the stored machine id and the channel
 * behind the hook. Their tests are sequences in which each step builds on the one before.
 */
#include "scoped_environment.hpp"

#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_view.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace korvan::app {
namespace {

// Derives the name from the id, "a" giving "name-a", so a test can tell which machine it got back
// from either field.
model::MachineInfo machine(std::string id, bool this_machine = false, bool online = true) {
    model::MachineInfo info;
    info.machine_id = id;
    info.name = "name-" + id;
    info.platform = "macos";
    info.online = online;
    info.is_this_machine = this_machine;
    return info;
}

TEST(MachineList, AddsThisPcInFrontOnlyWhenNoMachineIsIt) {
    const std::vector<model::MachineInfo> with_this = {machine("a"), machine("b", true)};
    // Machine "b" is already marked as this one, so the list comes back unchanged and the device
    // name "pc" is not used.
    EXPECT_EQ(machine_list(with_this, "pc"), with_this);

    struct Case {
        std::optional<std::string> device;
        const char* name;
    };
    // The device name is trimmed first. A name of blanks is then empty and gets the same fallback
    // as a missing one.
    const Case cases[] = {{"  desk ", "desk"}, {"   ", "PC Windows"}, {std::nullopt, "PC Windows"}};
    for (const Case& c : cases) {
        const auto list = machine_list({machine("a")}, c.device);
        ASSERT_EQ(list.size(), 2U);
        EXPECT_EQ(list[0].machine_id, "local");
        EXPECT_EQ(list[0].name, c.name);
        EXPECT_EQ(list[0].platform, "windows");
        EXPECT_TRUE(list[0].online);
        EXPECT_TRUE(list[0].is_this_machine);
        EXPECT_EQ(list[1], machine("a"));
    }
}

TEST(MachineList, RequestableMachinesAreTheOthersWithoutALink) {
    model::Links links;
    links.links.push_back(model::RemoteLink{"linked", "Linked", "", "", std::nullopt, "", true});
    // "self" drops out as this machine and "linked" because a link names it. "free" stays although
    // it is offline: being online is not a condition.
    const auto offered = requestable_machines(
        {machine("self", true), machine("linked"), machine("free", false, false)}, links);
    ASSERT_EQ(offered.size(), 1U);
    EXPECT_EQ(offered[0].machine_id, "free");
    EXPECT_EQ(offered[0].name, "name-free");
    EXPECT_FALSE(offered[0].online);
}

TEST(PaneTitles, LocalPanesShowTheTrimmedTitleElseTheShellName) {
    EXPECT_EQ(local_pane_title("  vim  ", "bash"), "vim");
    EXPECT_EQ(local_pane_title("   ", "fish"), "fish");
    EXPECT_EQ(local_pane_title(std::nullopt, "bash"), "bash");
}

TEST(PaneArea, EstimateTakesOffTheSidebarAndTheTitleBarButNeverGoesNegative) {
    // The open sidebar takes 290 from the width and the title bar 40 from the height: 1200 - 290 =
    // 910 and 760 - 40 = 720. With the sidebar closed only the height shrinks.
    EXPECT_EQ(estimated_content_size({1200, 760}, true), (ui::Size{910, 720}));
    EXPECT_EQ(estimated_content_size({1200, 760}, false), (ui::Size{1200, 720}));
    // 200 - 290 and 30 - 40 are both below zero, so each side is held at 0.
    EXPECT_EQ(estimated_content_size({200, 30}, true), (ui::Size{0, 0}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN fails every ordered comparison, so it has to end up as 0 as well and not pass through
    // into the layout.
    EXPECT_EQ(estimated_content_size({nan, nan}, false), (ui::Size{0, 0}));
}

TEST(PaneArea, MeasurementAsksForOneMoreFrameOnlyWhenItMovedMoreThanHalfAPixel) {
    LayoutCache cache;
    const ui::Size viewport{1200, 760};
    // Nothing measured yet: the panes used the estimate, 910 x 720.
    EXPECT_EQ(pane_area_size(cache, viewport, true), (ui::Size{910, 720}));
    // 910.4 is only 0.4 away from the estimate, so no extra frame is asked for. The size is stored
    // all the same, as the next line shows.
    EXPECT_FALSE(record_pane_area(cache, viewport, {910.4F, 720}, true));
    EXPECT_EQ(pane_area_size(cache, viewport, true), (ui::Size{910.4F, 720}));
    // The same report again: nothing.
    EXPECT_FALSE(record_pane_area(cache, viewport, {910.4F, 720}, true));
    // Against the stored size now, not the estimate.
    EXPECT_TRUE(record_pane_area(cache, viewport, {911.0F, 720}, true));
    // The sidebar closed: the frame was laid out with the new estimate.
    EXPECT_EQ(pane_area_size(cache, viewport, false), (ui::Size{1200, 720}));
    // The stored size belonged to the open sidebar, so the comparison is with the estimate of
    // 1200. The 2 pixel difference asks for a frame.
    EXPECT_TRUE(record_pane_area(cache, viewport, {1198, 720}, false));
    EXPECT_EQ(cache.sidebar_open, false);
    // A new viewport also drops the stored size. The estimate, 700 - 40 = 660 high, equals the
    // measurement.
    EXPECT_FALSE(record_pane_area(cache, {1000, 700}, {1000, 660}, false));
}

TEST(SignedInMachine, OnlyAChangeOfMachineOrASignOutCounts) {
    using State = model::AccountState;
    std::optional<std::string> stored;
    struct Step {
        State state;
        bool changed;
        std::optional<std::string> stored;
    };
    // The first sign-in is not a change, since there was no machine before it. LoggingIn keeps the
    // stored id, so signing in again as m1 counts as nothing while m2 does. A sign-out counts only
    // if an id was stored.
    const Step steps[] = {
        {State::Unknown{}, false, std::nullopt},   {State::LoggedIn{"m1"}, false, "m1"},
        {State::LoggingIn{}, false, "m1"},         {State::LoggedIn{"m1"}, false, "m1"},
        {State::LoggedIn{"m2"}, true, "m2"},       {State::LoggedOut{}, true, std::nullopt},
        {State::LoggedOut{}, false, std::nullopt},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(track_signed_in_machine(stored, step.state), step.changed)
            << step.state.debug_string();
        EXPECT_EQ(stored, step.stored);
    }
}

TEST(PaneHost, TheUpdateHookDeliversUntilTheViewsEndIsGone) {
    auto [sender, receiver] = ui::channel<RemotePaneUpdate>();
    const PaneUpdateHook hook = pane_host_channel_hook(std::move(sender));
    std::thread session([hook] {
        EXPECT_TRUE((*hook)(RemotePaneUpdate{RemotePaneUpdate::Output{"a"}}));
        EXPECT_TRUE((*hook)(RemotePaneUpdate{RemotePaneUpdate::Ended{}}));
    });
    // Joined before reading: try_recv does not wait, so both updates must already be in the
    // channel.
    session.join();
    auto first = receiver.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->get<RemotePaneUpdate::Output>()->bytes, "a");
    ASSERT_TRUE(receiver.try_recv().has_value());
    { auto gone = std::move(receiver); }
    // The false result is how a session learns that its view has gone.
    EXPECT_FALSE((*hook)(RemotePaneUpdate{RemotePaneUpdate::Output{"late"}}));
}

TEST(AppStart, LanguageComesFromKorvanLangElseTheLocale) {
    korvan::test::ScopedEnvironment environment;
    // These variables can also name a locale. They are cleared so that LANG alone decides in the
    // cases below.
    environment.set("LANGUAGE", std::nullopt);
    environment.set("LC_ALL", std::nullopt);
    environment.set("LC_MESSAGES", std::nullopt);
    struct Case {
        std::optional<std::string> korvan_lang;
        std::optional<std::string> lang;
        model::Language language;
    };
    // KORVAN_LANG is trimmed and its case ignored, so " EN " beats a Vietnamese LANG. An
    // unsupported value such as "fr" counts as not set and leaves the choice to LANG. With neither
    // set the result is English.
    const Case cases[] = {
        {"vi", "en_US.UTF-8", model::Language::Vi},
        {" EN ", "vi_VN.UTF-8", model::Language::En},
        {std::nullopt, "vi_VN.UTF-8", model::Language::Vi},
        {"fr", "vi_VN", model::Language::Vi},
        {std::nullopt, std::nullopt, model::Language::En},
    };
    for (const Case& c : cases) {
        environment.set("KORVAN_LANG", c.korvan_lang);
        environment.set("LANG", c.lang);
        EXPECT_EQ(language_from_env(), c.language) << c.korvan_lang.value_or("-");
    }
}

TEST(AppStart, MainWindowOptions) {
    const ui::WindowOptions options = main_window_options();
    EXPECT_EQ(options.title, "Korvan");
    EXPECT_EQ(options.size, (ui::Size{1200, 760}));
    EXPECT_EQ(options.min_size, (ui::Size{720, 420}));
    EXPECT_TRUE(options.centered);
    EXPECT_TRUE(options.frameless);
}

} // namespace
} // namespace korvan::app
