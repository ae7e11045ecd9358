/*
 * Draws the sidebar in a window, with scripted core replies behind it, and checks what appears and
 * what its handlers ask for. SidebarHost builds a fresh input at each render from its own machines
 * and sessions plus the shared account and pairing entities; presses come back through
 * SidebarActions and end as short texts in `asked` or as a change of help_open. The Sidebar
 * fixture writes the links file and scripts the replies first, because the entities it then
 * creates depend on both. The tests press elements by id and compare drawn ids, recorded texts and
 * core call counts. The last test runs select_session_tab on plain model objects, without a
 * window.
 */
#include "screens_support.hpp"

#include <korvan/app/ui/popup_menu.hpp>
#include <korvan/app/ui/screens/sidebar.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/ui/div.hpp>

#include <cstdlib>
#include <filesystem>

namespace korvan::app {
namespace {

namespace fs = std::filesystem;
using model::AccountState;
using model::MachineInfo;
using model::UpdateStatus;
using testing::core_err;
using testing::count_calls;
using testing::Json;

// The root view's part: the sidebar at the left, a pane area, and what the handlers asked.
struct SidebarHost {
    ui::Entity<AccountService> account;
    ui::Entity<PairingPanel> pairing;
    std::vector<MachineInfo> machines;
    std::vector<SidebarSession> sessions;
    bool help_open = false;
    // One text per handled action, oldest first, such as "open m2" or "tab 3". set_help_open
    // writes nothing here, so presses on the help button leave no trace in it.
    std::vector<std::string> asked;

    ui::AnyElement render(ui::Window&, ui::Context<SidebarHost>& cx) {
        ui::App& app = cx.app();
        const PairingView& view = pairing.read(app).view;
        const model::Links links{view.links};
        const model::MachineTexts codes = view.codes;
        // The callback decides a row's state from the links and the waiting codes: m2 has a link
        // and offers to open, m4 with a code shows that code, and m3 with neither offers to
        // request access.
        const auto rows = model::sidebar_machine_rows(
            machines,
            [&links, &codes](std::string_view id) {
                return model::remote_pane_error(links, id, codes);
            },
            model::LocalClock{}, model::Language::En);
        SidebarInput input;
        input.rows = rows;
        input.sessions = sessions;
        input.this_machine_id = "pc1";
        // Entries are worked out only while the picker is open, and anew at each render, so they
        // follow the current machines and links. Otherwise input.picker keeps its default.
        if (pairing.read(app).picker_open) {
            input.picker = picker_entries(machines, view.links);
        }
        input.account = account;
        input.pairing = pairing;
        input.help_open = help_open;
        input.language = model::Language::En;

        // The handlers capture a weak handle, so by themselves they do not keep the host alive.
        const auto weak = cx.weak_entity();
        const auto note = [weak](std::string what) {
            // note(what) only builds the recorder; calling the result with the app appends the
            // text and asks for a redraw. The text is captured by copy because the parameter is
            // gone once note returns.
            return [weak, what](ui::App& a) {
                (void)weak.update(a, [&](SidebarHost& self, ui::Context<SidebarHost>& hcx) {
                    self.asked.push_back(what);
                    hcx.notify();
                });
            };
        };
        SidebarActions actions;
        actions.open_sign_in = [note](ui::Window&, ui::App& a) { note("sign-in")(a); };
        actions.focus_changed = [note](ui::Window&, ui::App& a) { note("focus")(a); };
        actions.request_access = [note](const std::string& id, const std::string& name, ui::Window&,
                                        ui::App& a) { note("request " + id + " " + name)(a); };
        actions.open_machine_tab = [note](const std::string& id, ui::Window&, ui::App& a) {
            note("open " + id)(a);
        };
        actions.select_tab = [note](model::TabId tab, ui::Window&, ui::App& a) {
            note("tab " + std::to_string(tab.value))(a);
        };
        // This action changes state instead of recording it: the next render passes help_open back
        // to the sidebar, and that is how the menu appears and goes away.
        actions.set_help_open = [weak](bool open, ui::App& a) {
            (void)weak.update(a, [open](SidebarHost& self, ui::Context<SidebarHost>& hcx) {
                self.help_open = open;
                hcx.notify();
            });
        };
        actions.open_settings = [note](ui::Window&, ui::App& a) { note("settings")(a); };
        return ui::div()
            .size_full()
            .flex_row()
            .font(interface_font())
            .text_size(13)
            .child(render_sidebar(input, actions, app))
            .child(ui::div().id("pane-area").flex_1().h_full().bg(ui::rgb(0x0b0716)));
    }
};

MachineInfo machine(std::string id, std::string name, std::string platform, bool online,
                    std::int64_t last_seen = 0, bool is_this = false) {
    return MachineInfo{std::move(id), std::move(name), std::move(platform), online, last_seen, "",
                       is_this};
}

class Sidebar : public testing::ScreensTest {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's inside `pattern` itself, so `folder` is taken from it only
        // after the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "korvan-sidebar-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        // m2 is linked already.
        ASSERT_TRUE(
            model::update_links(folder / "links.json", [](model::Links& links) {
                // The link must be on disk before PairingPanel::create below gets the same path;
                // the wait at the end of SetUp counts on finding exactly this one.
                model::Links::upsert(links, {"m2", "Studio", "r", "s", std::nullopt, "f", true});
            }).has_value());
        // The account's own list stays empty. The rows in these tests come from
        // SidebarHost::machines, which is filled by hand below.
        core->reply("machines.list", Json{{"machines", Json::array()}});
        core->reply("version.check", Json{{"status", "update_available"},
                                          {"latest_version", "1.8.0"},
                                          {"download_url", "http://korvan.dev/get"}});
        core->reply("pair.request",
                    Json{{"pairing_id", "p1"}, {"code", "ABC123"}, {"fingerprint", "f"}});
        // A pending answer leaves a started request waiting, so its code can stay on the machine's
        // row.
        core->reply("pair.poll", Json{{"status", "pending"}});
        open_window({700, 640}, [&](ui::Window&, ui::App& a) {
            host = a.new_entity<SidebarHost>([&](ui::Context<SidebarHost>& cx) {
                SidebarHost value;
                value.account =
                    cx.new_entity<AccountService>([&](ui::Context<AccountService>& acx) {
                        return AccountService::create(acx, core);
                    });
                value.pairing = cx.new_entity<PairingPanel>([&](ui::Context<PairingPanel>& pcx) {
                    return PairingPanel::create(pcx, core, fs::path(folder / "links.json"));
                });
                // This order differs from the row order: m5 is second here but last among the
                // rows. The picker follows this order without pc1 and the linked m2, which makes
                // m5 entry 0, m3 entry 1 and m4 entry 2.
                value.machines = {machine("pc1", "Desk", "windows", true, 0, true),
                                  machine("m5", "Attic", "windows", false, 3600 * 13 + 60 * 7),
                                  machine("m2", "Studio", "macos", true),
                                  machine("m3", "Air with a name far too long for the sidebar row",
                                          "macos", true),
                                  machine("m4", "Mini", "macos", true)};
                // The number in braces is the tab id, while element ids count positions in this
                // list. So sidebar-session 2 is "logs", tab 3, and it is drawn under pc1 although
                // m2's session stands before it here.
                value.sessions = {{"pc1", "bash", "~/src/korvan", "main", {1}, false},
                                  {"m2", "zsh on Studio", std::nullopt, std::nullopt, {2}, true},
                                  {"pc1", "logs", std::nullopt, std::nullopt, {3}, false}};
                return value;
            });
            return ui::AnyView(host);
        });
        // Links and the update check arrive while the event loop turns. A test that began earlier
        // could find m2 not yet linked or the update pill not yet drawn.
        ASSERT_TRUE(run_until(
            [&] { return pairing().view.links.size() == 1 && account().update_checked; }));
        frame();
    }
    void TearDown() override { fs::remove_all(folder); }

    const SidebarHost& state() const { return host.read(app); }
    const AccountService& account() const { return state().account.read(app); }
    const PairingPanel& pairing() const { return state().pairing.read(app); }
    std::vector<std::string> asked() const { return state().asked; }
    // Puts the account straight into LoggedIn without calling the core, so these tests need no
    // login reply.
    void sign_in() {
        state().account.update(app, [](AccountService& self, ui::Context<AccountService>& cx) {
            self.flow.state = AccountState::LoggedIn{"pc1"};
            cx.notify();
        });
        frame();
    }
    // No notify here: render() does not read `asked`, so clearing it changes nothing on screen.
    void clear_asked() {
        host.update(app, [](SidebarHost& self, ui::Context<SidebarHost>&) { self.asked.clear(); });
    }

    fs::path folder;
    // A member of the derived fixture, so this handle is destroyed before the `app` of the base
    // class.
    ui::Entity<SidebarHost> host;
};

TEST_F(Sidebar, TheLogoIsDrawnInItsOwnColours) {
    // The logo sits at the header's padding, 14 px in and 12 px down, 18 px square. Its mint
    // chevron shows only when the drawing keeps its colours; a tint would make it all one colour.
    const QImage image = window->render_to_image();
    // The loops count in logical pixels while the image is in device pixels. At a ratio of 2, the
    // point (14, 12) is read from pixel (28, 24).
    const qreal scale = image.devicePixelRatio();
    int mint = 0;
    for (int y = 12; y < 30; ++y) {
        for (int x = 14; x < 32; ++x) {
            const QColor c =
                image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
            // Green must lead red by more than 60 and blue by more than 20. A colour like (80,
            // 220, 180) counts; white and greys fail, since their channels are equal.
            if (c.green() > c.red() + 60 && c.green() > c.blue() + 20) {
                ++mint;
            }
        }
    }
    // At least five of the 18 × 18 = 324 samples must pass, so one or two odd edge pixels are not
    // enough.
    EXPECT_GT(mint, 4);
}

TEST_F(Sidebar, RowsOfferWhatEachMachineAllows) {
    // A request to m4 waits for approval: its row shows the code.
    ui::Window& w = *window;
    // The code comes from the scripted pair.request reply and reaches the view only after the loop
    // has turned, hence the wait on the next line.
    pairing_open_update(state().pairing, "m4", "Mini", w, app);
    ASSERT_TRUE(run_until([&] { return pairing().view.codes.contains("m4"); }));
    // Only the open flag is cleared. The code stays in view.codes, from which SidebarHost builds
    // m4's row.
    state().pairing.update(
        app, [](PairingPanel& self, ui::Context<PairingPanel>&) { self.open = false; });
    frame();
    save_png("/tmp/screens_sidebar.png");

    // Rows: this PC, then the others in row order: Air (m3), Mini (m4), Studio (m2), Attic.
    EXPECT_TRUE(drawn(ui::ElementId("sidebar-request-access", 1)));  // m3
    EXPECT_TRUE(drawn(ui::ElementId("sidebar-code", 2)));            // m4
    EXPECT_TRUE(drawn(ui::ElementId("sidebar-open", 3)));            // m2, linked
    EXPECT_FALSE(drawn(ui::ElementId("sidebar-request-access", 4))); // m5, offline
    EXPECT_FALSE(drawn(ui::ElementId("sidebar-open", 4)));
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(drawn(ui::ElementId("sidebar-session", i))) << i;
    }
    // This PC's row comes first, with its two sessions under it, then m2 with its one.
    const auto y = [&](const ui::ElementId& id) { return window->element_bounds(id)->origin.y; };
    EXPECT_LT(y(ui::ElementId("sidebar-machine", 0)), y(ui::ElementId("sidebar-session", 0)));
    EXPECT_LT(y(ui::ElementId("sidebar-session", 2)), y(ui::ElementId("sidebar-machine", 1)));
    EXPECT_LT(y(ui::ElementId("sidebar-machine", 3)), y(ui::ElementId("sidebar-session", 1)));
    EXPECT_LT(y(ui::ElementId("sidebar-session", 1)), y(ui::ElementId("sidebar-machine", 4)));
    // The long name is cut to the sidebar's width.
    EXPECT_LE(window->element_bounds(ui::ElementId("sidebar-machine", 1))->size.width,
              sidebar_width);
    // A non-https download address: the pill shows, for an available update.
    EXPECT_TRUE(drawn("sidebar-update-pill"));

    clear_asked();
    ASSERT_TRUE(click(ui::ElementId("sidebar-open", 3)));
    ASSERT_TRUE(click(ui::ElementId("sidebar-request-access", 1)));
    ASSERT_TRUE(click(ui::ElementId("sidebar-session", 2)));
    ASSERT_TRUE(click("sidebar-update-pill"));
    // Four presses give three texts: the one on the pill adds none to `asked`. Tab 3 belongs to
    // the session at position 2, and no "focus" appears because the picker was closed throughout.
    EXPECT_EQ(asked(), (std::vector<std::string>{
                           "open m2", "request m3 Air with a name far too long for the sidebar row",
                           "tab 3"}));
}

TEST_F(Sidebar, ARequiredUpdateShowsNoPill) {
    // SetUp's reply left an available update, for which the pill does show. Setting the status
    // directly replaces it without another version check.
    state().account.update(app, [](AccountService& self, ui::Context<AccountService>& cx) {
        self.update_status = UpdateStatus::Required{std::nullopt, "2.0.0"};
        cx.notify();
    });
    EXPECT_FALSE(drawn("sidebar-update-pill"));
}

TEST_F(Sidebar, AddButtonSignsInOrTogglesThePicker) {
    // sign_in() has not run yet, so the button asks for a sign-in and leaves the picker closed.
    ASSERT_TRUE(click("sidebar-add-machine"));
    EXPECT_EQ(asked(), (std::vector<std::string>{"sign-in"}));
    EXPECT_FALSE(pairing().picker_open);

    sign_in();
    clear_asked();
    ASSERT_TRUE(click("sidebar-add-machine"));
    EXPECT_TRUE(pairing().picker_open);
    EXPECT_EQ(asked(), (std::vector<std::string>{"focus"}));
    // The picker: no this PC, no linked m2; the offline m5 is dimmed and cannot be chosen.
    EXPECT_TRUE(drawn(ui::ElementId("sidebar-picker", 2)));
    EXPECT_FALSE(drawn(ui::ElementId("sidebar-picker", 3)));
    save_png("/tmp/screens_sidebar_picker.png");
    clear_asked();
    ASSERT_TRUE(click(ui::ElementId("sidebar-picker", 0))); // m5, offline
    // The picker has to stay open after this press too, or the next click would not find entry 1.
    EXPECT_TRUE(asked().empty());
    ASSERT_TRUE(click(ui::ElementId("sidebar-picker", 1)));
    EXPECT_EQ(asked().front(), "request m3 Air with a name far too long for the sidebar row");

    // A press inside the machines section keeps the picker; one outside closes it and goes on.
    clear_asked();
    // Choosing m3 left the picker open, so this press closes it and the one after opens it again.
    ASSERT_TRUE(click("sidebar-add-machine"));
    ASSERT_TRUE(pairing().picker_open == false);
    ASSERT_TRUE(click("sidebar-add-machine"));
    ASSERT_TRUE(pairing().picker_open);
    clear_asked();
    ASSERT_TRUE(click(ui::ElementId("sidebar-session", 0)));
    EXPECT_FALSE(pairing().picker_open);
    // The order matters: the picker closes and hands the focus back first, then the session's own
    // action runs with tab 1.
    EXPECT_EQ(asked(), (std::vector<std::string>{"focus", "tab 1"}));
}

TEST_F(Sidebar, EmptyPickerSaysSo) {
    sign_in();
    // With pc1 alone, which the picker leaves out, the list is still drawn but has no entry 0.
    host.update(app, [](SidebarHost& self, ui::Context<SidebarHost>& cx) {
        self.machines = {machine("pc1", "Desk", "windows", true, 0, true)};
        cx.notify();
    });
    ASSERT_TRUE(click("sidebar-add-machine"));
    EXPECT_TRUE(drawn("sidebar-picker-list"));
    EXPECT_FALSE(drawn(ui::ElementId("sidebar-picker", 0)));
}

TEST_F(Sidebar, HelpMenuOpensClosesAndChecksForUpdates) {
    ASSERT_TRUE(click("sidebar-help"));
    EXPECT_TRUE(state().help_open);
    EXPECT_TRUE(drawn(ui::ElementId("menu-item", 0)));
    save_png("/tmp/screens_sidebar_help.png");
    // Pressing the button closes the menu; the release does not open it again.
    ASSERT_TRUE(click("sidebar-help"));
    EXPECT_FALSE(state().help_open);
    EXPECT_FALSE(drawn(ui::ElementId("menu-item", 0)));

    // A baseline, since the log may already hold checks made during SetUp; only the difference
    // counts below.
    const std::size_t checks = count_calls(*core, "version.check");
    clear_asked();
    // Item 1 asks for the settings and for a version check. Pressed twice in a row it gives two
    // "settings" texts but just one more check.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(click("sidebar-help"));
        ASSERT_TRUE(click(ui::ElementId("menu-item", 1)));
        EXPECT_FALSE(state().help_open);
    }
    EXPECT_EQ(asked(), (std::vector<std::string>{"settings", "settings"}));
    ASSERT_TRUE(run_until([&] { return count_calls(*core, "version.check") == checks + 1; }));
    // run_until stops at the first new call. This extra time lets a second one arrive, if there
    // were any, before the count is compared again.
    settle();
    EXPECT_EQ(count_calls(*core, "version.check"), checks + 1);

    ASSERT_TRUE(click("sidebar-help"));
    ASSERT_TRUE(click(ui::ElementId("menu-item", 0)));
    EXPECT_EQ(asked().back(), "settings");

    // Documentation and source lead nowhere unless the build names their addresses: a press on
    // such an entry does nothing and the menu stays.
    for (const auto& [item, address] : {std::pair{2, docs_address()}, {3, source_address()}}) {
        ASSERT_TRUE(click("sidebar-help"));
        ASSERT_TRUE(click(ui::ElementId("menu-item", static_cast<std::uint64_t>(item))));
        EXPECT_EQ(state().help_open, address.empty()) << item;
        // A menu that stayed open must be closed here, or the next round's press on the help
        // button would close it instead of opening it.
        if (state().help_open) {
            ASSERT_TRUE(click("sidebar-help"));
        }
    }
}

TEST(SidebarTabSelection, ActivatesRecordsAndRespectsOverlays) {
    auto [tabs, first] = model::Tabs::create();
    const auto [second_tab, second] = tabs.new_tab(model::PaneSpec::Local{});
    const model::TabId first_tab = tabs.tabs()[0].id;
    model::FocusHistory history;
    // The second tab is active after new_tab, so its pane starts as the last focused one.
    std::optional<model::PaneId> last = second;
    int focus_moves = 0;
    const auto focus = [&] { ++focus_moves; };

    // An overlay open: only the focus moves back to it.
    EXPECT_FALSE(select_session_tab({tabs, history, last, true, false}, first_tab, focus));
    EXPECT_EQ(tabs.active_tab().id, second_tab);
    EXPECT_EQ(focus_moves, 1);

    EXPECT_TRUE(select_session_tab({tabs, history, last, false, false}, first_tab, focus));
    EXPECT_EQ(tabs.active_tab().id, first_tab);
    // Switching makes the first tab's pane the last focused one and puts the pane just left,
    // `second`, on the back list.
    EXPECT_EQ(last, first);
    EXPECT_EQ(history.back_entries(), (std::deque<model::PaneId>{second}));

    // The active tab again: nothing new is recorded.
    EXPECT_TRUE(select_session_tab({tabs, history, last, false, false}, first_tab, focus));
    EXPECT_EQ(history.back_entries().size(), 1u);

    // A tab that has closed changes nothing.
    EXPECT_FALSE(select_session_tab({tabs, history, last, false, false}, model::TabId{99}, focus));
    // One focus move for each of the first three calls and none for the unknown tab: 1 + 1 + 1 + 0
    // = 3.
    EXPECT_EQ(focus_moves, 3);
}

} // namespace
} // namespace korvan::app
