/*
 * Draws the settings side panel with its account, updates, language and about sections. Two free
 * functions first turn the account service's state into plain texts, and render lays those out.
 * The panel keeps no copy of account data: it observes the service entity and redraws when that
 * changes. Logout and update checks are passed to the service, while signing in and closing are
 * announced as events for the owner. Web addresses are opened only through a check for https.
 */
#include <korvan/app/ui/popup_menu.hpp>
#include <korvan/app/ui/screens/screen_style.hpp>
#include <korvan/app/ui/screens/settings_panel.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/model/core_client.hpp>
#include <korvan/ui/div.hpp>

#include <utf8proc.h>

#include <cstdlib>
#include <utility>

namespace korvan::app {
namespace {

using model::AccountState;
using model::TextKey;
using model::UpdateStatus;

// Full Unicode upper-case mapping, so "Tài khoản" reads "TÀI KHOẢN".
std::string upper_case(std::string_view text) {
    // utf8proc allocates the output buffer, and this function has to free it on each path. The
    // length is used because the options don't ask for a terminating zero.
    utf8proc_uint8_t* mapped = nullptr;
    const auto length = utf8proc_map_custom(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
        static_cast<utf8proc_ssize_t>(text.size()), &mapped, UTF8PROC_STABLE,
        [](utf8proc_int32_t code_point, void*) { return utf8proc_toupper(code_point); }, nullptr);
    // A negative length is an error code, for example for invalid UTF-8. The text is then returned
    // unchanged, so a heading never disappears over a failed mapping. Freeing a null pointer does
    // nothing.
    if (length < 0 || mapped == nullptr) {
        std::free(mapped);
        return std::string(text);
    }
    // Copied out before the buffer is freed.
    std::string result(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
    std::free(mapped);
    return result;
}

// Addresses that fail the check are ignored without a message. Both links in this panel go through
// here at click time.
void open_if_https(ui::App& app, const std::string& url) {
    if (model::is_https_url(url)) {
        (void)app.open_url(url);
    }
}

ui::AnyElement note_line(ui::SharedString text) {
    return ui::div().text_size(11).text_color(ui::rgb(screen::muted)).child(ui::text(text));
}

// One block of the panel: a small upper-case title, then the given rows, closed off by a line at
// the bottom. The title is upper-cased after translation, so the text tables can keep normal case.
ui::AnyElement section(model::Language language, TextKey title,
                       std::vector<ui::AnyElement> children) {
    return ui::div()
        .flex_col()
        .gap(ui::px(8))
        .padding_y(ui::px(14))
        .padding_x(ui::px(16))
        .border_b(1)
        .border_color(ui::rgb(screen::border))
        .child(ui::div()
                   .text_size(10)
                   .font_weight(ui::font_weight::semibold)
                   .text_color(ui::rgb(screen::muted))
                   .child(ui::text(upper_case(model::ui_text(language, title)))))
        .children(std::move(children));
}

} // namespace

// Works out the account texts apart from any drawing. The status is the email when signed in, or a
// general signed-in text when no email is known; in each other state, errors included, it says
// that no one is logged in.
SettingsAccountTexts settings_account_texts(const AccountService& account,
                                            model::Language language) {
    SettingsAccountTexts texts;
    texts.signed_in = account.state().is<AccountState::LoggedIn>();
    texts.status =
        texts.signed_in
            ? account.email.value_or(std::string(model::ui_text(language, TextKey::SignedIn)))
            : std::string(model::ui_text(language, TextKey::NotLoggedIn));
    // A logout error hides an account error, as only one line is shown. It is displayed alone,
    // without the leading word for an error.
    if (account.flow.logout_error) {
        texts.error = account.flow.logout_error->message;
    } else if (const auto* error = account.state().get<AccountState::Error>()) {
        const std::string word(model::ui_text(language, TextKey::Error));
        // Without this test a blank message would leave the separator dangling. An account error
        // "no network" gives the word, the dot and "no network"; a message of three spaces gives
        // the word alone.
        texts.error = base::trim_white_space(error->error.message).empty()
                          ? word
                          : word + " \u00b7 " + error->error.message;
    }
    // Drops an empty text, which a logout error with no message would produce, so render doesn't
    // add a blank red line.
    if (texts.error && texts.error->empty()) {
        texts.error.reset();
    }
    return texts;
}

// Gives the line under the version number. An empty result means there is nothing to say, and
// render then leaves the line out.
std::string settings_update_text(const AccountService& account, model::Language language) {
    // Tested first because update_status can still hold the result of an earlier check while a new
    // one runs.
    if (account.update_check_in_flight) {
        return std::string(model::ui_text(language, TextKey::Checking));
    }
    const UpdateStatus& status = account.update_status;
    if (status.get<UpdateStatus::UpToDate>() != nullptr) {
        return std::string(model::ui_text(language, TextKey::UpToDate));
    }
    if (const auto* available = status.get<UpdateStatus::Available>()) {
        return model::update_state_label(language, available->version);
    }
    if (status.get<UpdateStatus::Required>() != nullptr) {
        return std::string(model::ui_text(language, TextKey::UpdateRequired));
    }
    // Reached when the status is none of the known outcomes. update_checked tells the two cases
    // apart: after a check it means failure, before the first one it means no news yet.
    return account.update_checked ? std::string(model::ui_text(language, TextKey::CheckFailed))
                                  : std::string();
}

SettingsPanel SettingsPanel::create(ui::Context<SettingsPanel>& cx,
                                    const ui::Entity<AccountService>& account) {
    SettingsPanel panel;
    panel.account = account;
    // The observer only asks for a redraw; render reads the current values from the entity itself.
    // The result of observe is stored in the panel, so it lives as long as the panel does.
    panel.account_observation =
        cx.observe(account, [](SettingsPanel&, const ui::Entity<AccountService>&,
                               ui::Context<SettingsPanel>& panel_cx) { panel_cx.notify(); });
    return panel;
}

// Takes the focus along with opening, because Escape arrives through the focus handle that render
// attaches to the panel.
void SettingsPanel::show(ui::Window& window, ui::Context<SettingsPanel>& cx) {
    open = true;
    window.focus(focus_handle);
    cx.notify();
}

// Does nothing when already closed, so each opening leads to at most one closed event, whether it
// ends by Escape, the close button or close_settings_panel.
void SettingsPanel::close(ui::Context<SettingsPanel>& cx) {
    if (!open) {
        return;
    }
    open = false;
    cx.emit(SettingsPanelEvent{SettingsPanelEvent::closed});
    cx.notify();
}

void SettingsPanel::on_key_down(const ui::KeyDownEvent& event, ui::Window& window,
                                ui::Context<SettingsPanel>& cx) {
    if (event.keystroke.key != "escape") {
        return;
    }
    // The key press ends here, so one Escape doesn't also close something else that listens for
    // it.
    window.stop_propagation();
    close(cx);
}

// Collects the rows of each section in its own vector, then assembles the frame around them. All
// texts are computed afresh on each call, so a change of language or account state shows up at the
// next redraw. It draws the panel whether or not open is set.
ui::AnyElement SettingsPanel::render(ui::Window&, ui::Context<SettingsPanel>& cx) {
    ui::App& app = cx.app();
    const model::Language language = screen::language(app);
    const auto text_of = [language](TextKey key) { return screen::label(language, key); };
    const AccountService& service = account.read(app);
    const SettingsAccountTexts account_texts = settings_account_texts(service, language);
    const std::string update_text = settings_update_text(service, language);
    const std::optional<std::string> download = UpdateStatus(service.update_status).download_url();
    const bool checking = service.update_check_in_flight;
    const std::string version(model::app_version);

    std::vector<ui::AnyElement> account_lines;
    account_lines.emplace_back(ui::div()
                                   .id("settings-account-status")
                                   .overflow_hidden()
                                   .text_ellipsis()
                                   .text_color(ui::rgb(screen::text))
                                   .child(ui::text(account_texts.status)));
    // The subtitle about signing in appears in every state but the signed-in one, also next to an
    // error.
    if (!account_texts.signed_in) {
        account_lines.push_back(note_line(text_of(TextKey::SignInSubtitle)));
    }
    if (account_texts.error) {
        account_lines.emplace_back(ui::div()
                                       .id("settings-account-error")
                                       .text_size(11)
                                       .text_color(ui::rgb(screen::error))
                                       .child(ui::text(*account_texts.error)));
    }
    // Exactly one of the two buttons is shown. Logout goes straight to the service through
    // self.account, while sign-in only emits an event and leaves both the sign-in itself and the
    // panel's visibility to whoever listens.
    account_lines.emplace_back(ui::div().flex_row().child(
        account_texts.signed_in
            ? button("settings-logout", std::nullopt, text_of(TextKey::Logout),
                     ButtonLook::Secondary)
                  .on_click(cx.listener([](SettingsPanel& self, const ui::ClickEvent&, ui::Window&,
                                           ui::Context<SettingsPanel>& panel_cx) {
                      post_logout(self.account, panel_cx.app());
                  }))
            : button("settings-sign-in", std::nullopt, text_of(TextKey::SignInEllipsis))
                  .on_click(cx.listener([](SettingsPanel&, const ui::ClickEvent&, ui::Window&,
                                           ui::Context<SettingsPanel>& panel_cx) {
                      panel_cx.emit(SettingsPanelEvent{SettingsPanelEvent::sign_in_requested});
                  }))));

    std::vector<ui::AnyElement> update_lines;
    update_lines.emplace_back(
        ui::div()
            .text_color(ui::rgb(screen::secondary))
            .child(
                ui::text(std::string(model::ui_text(language, TextKey::Version)) + " " + version)));
    if (!update_text.empty()) {
        update_lines.push_back(note_line(update_text));
    }
    std::vector<ui::AnyElement> update_buttons;
    // Depends on the last known status and not on a running check, so the button stays available
    // while a new check is under way. The click handler keeps its own copy of the address, since
    // it runs after render has returned.
    if (download) {
        update_buttons.emplace_back(
            button("settings-download", std::nullopt, text_of(TextKey::Download))
                .on_click(
                    [url = *download](const ui::ClickEvent&, ui::Window&, ui::App& click_app) {
                        open_if_https(click_app, url);
                    }));
    }
    // While a check is running, the button is drawn disabled and gets no click handler at all, so
    // a second check can't be started from here. The change comes back through the observer: the
    // service's in-flight flag decides the state on the next render.
    update_buttons.emplace_back(
        button("settings-check-update", std::nullopt, text_of(TextKey::CheckUpdate),
               ButtonLook::Secondary, checking ? ButtonState::Disabled : ButtonState::Enabled)
            .when(!checking, [&cx](ui::Div d) {
                return std::move(d).on_click(
                    cx.listener([](SettingsPanel& self, const ui::ClickEvent&, ui::Window&,
                                   ui::Context<SettingsPanel>& panel_cx) {
                        // The check has to run inside the service's own update, which supplies the
                        // context that check_updates needs.
                        self.account.update(panel_cx.app(),
                                            [](AccountService& service_value,
                                               ui::Context<AccountService>& service_cx) {
                                                service_value.check_updates(service_cx);
                                            });
                    }));
            }));
    update_lines.emplace_back(
        ui::div().flex_row().gap(ui::px(8)).children(std::move(update_buttons)));

    // Two lines of text without a handler. The language in use is looked up by screen::language at
    // the start of each render.
    std::vector<ui::AnyElement> language_lines;
    language_lines.emplace_back(ui::div()
                                    .text_color(ui::rgb(screen::secondary))
                                    .child(ui::text(text_of(TextKey::LanguageName))));
    language_lines.push_back(note_line(text_of(TextKey::LanguageHint)));

    std::vector<ui::AnyElement> about_lines;
    about_lines.emplace_back(
        ui::div()
            .font_weight(ui::font_weight::semibold)
            .text_color(ui::rgb(screen::text))
            .child(
                ui::text(std::string(model::ui_text(language, TextKey::AppName)) + " " + version)));
    about_lines.push_back(note_line(text_of(TextKey::ZarnCredits)));
    about_lines.push_back(note_line(text_of(TextKey::IconCredits)));
    about_lines.push_back(note_line(text_of(TextKey::FontCredits)));
    // The source link only when the build names an address for it.
    if (const std::string_view source = source_address(); !source.empty()) {
        about_lines.emplace_back(
            ui::div()
                .id("settings-source")
                .text_size(11)
                .text_color(ui::rgb(screen::link))
                .cursor_pointer()
                .on_click([](const ui::ClickEvent&, ui::Window&, ui::App& click_app) {
                    // Asks for the address again at click time, so the handler needs to capture
                    // nothing. An address that isn't https leaves the click without effect.
                    open_if_https(click_app, std::string(source_address()));
                })
                .child(ui::text(ui::SharedString::from_static(source))));
    }

    // Anchored to the right edge from 40 px below the top down to the bottom, 360 px wide. occlude
    // marks the area as covering what lies behind it.
    return ui::div()
        .id("settings-panel")
        .track_focus(focus_handle)
        .on_key_down(cx.listener([](SettingsPanel& self, const ui::KeyDownEvent& event,
                                    ui::Window& window, ui::Context<SettingsPanel>& panel_cx) {
            self.on_key_down(event, window, panel_cx);
        }))
        .occlude()
        .absolute()
        .top(ui::px(40))
        .right(ui::px(0))
        .bottom(ui::px(0))
        .w(ui::px(360))
        .flex_col()
        .bg(ui::rgb(screen::panel))
        .with_style([](ui::Style& style) {
            // Sets just the left width, so the line appears only on the side that faces the rest
            // of the window.
            style.border_widths.left = 1;
            style.border_color = ui::rgb(screen::border);
        })
        .child(
            ui::div()
                .flex_row()
                .items_center()
                .justify_between()
                .flex_none()
                .h(ui::px(40))
                .padding_x(ui::px(16))
                .border_b(1)
                .border_color(ui::rgb(screen::border))
                .child(ui::div()
                           .font_weight(ui::font_weight::semibold)
                           .text_color(ui::rgb(screen::text))
                           .child(ui::text(text_of(TextKey::Settings))))
                .child(ui::div()
                           .id("settings-close")
                           .padding_x(ui::px(8))
                           .text_color(ui::rgb(screen::muted))
                           .hover([](ui::Style& style) {
                               style.text.color = ui::rgb(screen::secondary);
                           })
                           .cursor_pointer()
                           .on_click(cx.listener(
                               [](SettingsPanel& self, const ui::ClickEvent&, ui::Window&,
                                  ui::Context<SettingsPanel>& panel_cx) { self.close(panel_cx); }))
                           .child(ui::text("\u00d7"))))
        .child(ui::div()
                   .id("settings-body")
                   .flex_1()
                   .min_h(ui::px(0))
                   .overflow_y_scroll()
                   .flex_col()
                   .child(section(language, TextKey::Account, std::move(account_lines)))
                   .child(section(language, TextKey::Updates, std::move(update_lines)))
                   .child(section(language, TextKey::Language, std::move(language_lines)))
                   .child(section(language, TextKey::About, std::move(about_lines))));
}

// Entry point for code that holds only the entity. Calling it while the panel is open just takes
// the focus back and redraws.
void open_settings_panel(const ui::Entity<SettingsPanel>& panel, ui::Window& window, ui::App& app) {
    panel.update(app, [&window](SettingsPanel& self, ui::Context<SettingsPanel>& cx) {
        self.show(window, cx);
    });
}

// Can be called at any time, as close returns early and emits nothing if the panel isn't open.
void close_settings_panel(const ui::Entity<SettingsPanel>& panel, ui::App& app) {
    panel.update(app, [](SettingsPanel& self, ui::Context<SettingsPanel>& cx) { self.close(cx); });
}

} // namespace korvan::app
