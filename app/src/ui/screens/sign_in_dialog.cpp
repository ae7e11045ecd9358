/*
 * Runs the sign-in form: two text fields, a submit and a cancel button, and a line for a failed
 * login. Buttons and key events from the fields lead to `submit` or `close`. `submit` hands copies
 * of the fields to `post_login` and returns; the outcome comes back through the observer on the
 * account, which closes the dialog once the state is LoggedIn and keeps the fields disabled during
 * a login. `open` decides whether a `closed` event is due, and `show_error` whether an Error state
 * in the account is drawn.
 */
#include <korvan/app/ui/screens/screen_style.hpp>
#include <korvan/app/ui/screens/sign_in_dialog.hpp>
#include <korvan/app/ui/widgets.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/ui/div.hpp>

#include <string>
#include <utility>

namespace korvan::app {
namespace {

using model::AccountState;
using model::TextKey;

void reset_field(const ui::Entity<TextField>& field, ui::App& app) {
    field.update(app, [](TextField& value, ui::Context<TextField>& cx) { value.clear(cx); });
}

// The view points into the field's own text, so it holds only until that text is edited or
// cleared. A caller that needs it longer has to copy it.
std::string_view trimmed_email(const SignInDialog& dialog, const ui::App& app) {
    return base::trim_white_space(dialog.email_field.read(app).edit.text());
}

ui::AnyElement field_row(ui::SharedString label, const ui::Entity<TextField>& field) {
    return ui::div()
        .flex_col()
        .gap(ui::px(4))
        .child(ui::div().text_size(11).text_color(ui::rgb(screen::muted)).child(ui::text(label)))
        .child(field);
}

// Runs on a change of the account. Both facts are read out first, before the updates below run
// other code through the same app. A login that succeeds ends the dialog with the same steps as
// `close`; if `open` is already false, as after a cancel during the login, no second `closed`
// event goes out.
void sign_in_account_observer(SignInDialog& dialog, ui::Context<SignInDialog>& cx) {
    const AccountService& account = dialog.account.read(cx.app());
    const bool signed_in = account.state().is<AccountState::LoggedIn>();
    const bool in_flight = account.flow.login_in_flight;
    if (signed_in && dialog.open) {
        reset_field(dialog.password_field, cx.app());
        dialog.open = false;
        dialog.show_error = false;
        cx.emit(SignInDialogEvent{SignInDialogEvent::closed});
    }
    // Set on each change of the account, so the fields come back after a failure as well as after
    // a success.
    for (const auto* field : {&dialog.email_field, &dialog.password_field}) {
        field->update(cx.app(), [in_flight](TextField& value, ui::Context<TextField>& field_cx) {
            value.set_disabled(in_flight, field_cx);
        });
    }
    cx.notify();
}

} // namespace

// The handlers get the dialog as a parameter instead of capturing the local `dialog`, which is
// returned by value and would leave a captured reference dangling. The subscription handles are
// kept in the dialog, so they live as long as it does.
SignInDialog SignInDialog::create(ui::Context<SignInDialog>& cx,
                                  const ui::Entity<AccountService>& account, ui::Window& window) {
    SignInDialog dialog;
    dialog.account = account;
    dialog.email_field = cx.new_entity<TextField>(
        [](ui::Context<TextField>&) { return TextField(model::TextMasking::Plain); });
    dialog.password_field = cx.new_entity<TextField>(
        [](ui::Context<TextField>&) { return TextField(model::TextMasking::Masked); });
    // Each keystroke can change whether the form may be submitted.
    const auto redraw = [](SignInDialog&, const ui::Entity<TextField>&,
                           ui::Context<SignInDialog>& dialog_cx) { dialog_cx.notify(); };
    dialog.subscriptions.push_back(cx.observe(dialog.email_field, redraw));
    dialog.subscriptions.push_back(cx.observe(dialog.password_field, redraw));
    const auto on_event = [](SignInDialog& self, const ui::Entity<TextField>&,
                             const TextFieldEvent& event, ui::Window& event_window,
                             ui::Context<SignInDialog>& dialog_cx) {
        self.on_field_event(event, event_window, dialog_cx);
    };
    dialog.subscriptions.push_back(
        cx.subscribe_in<TextFieldEvent>(dialog.email_field, window, on_event));
    dialog.subscriptions.push_back(
        cx.subscribe_in<TextFieldEvent>(dialog.password_field, window, on_event));
    dialog.subscriptions.push_back(
        cx.observe(account, [](SignInDialog& self, const ui::Entity<AccountService>&,
                               ui::Context<SignInDialog>& dialog_cx) {
            sign_in_account_observer(self, dialog_cx);
        }));
    return dialog;
}

// An address of nothing but spaces counts as empty and takes the focus. With an address left from
// an earlier opening, the password is next.
const ui::FocusHandle& SignInDialog::focus_target(const ui::App& app) const {
    return sign_in_email_empty(*this, app) ? email_field.read(app).focus_handle
                                           : password_field.read(app).focus_handle;
}

// The email stays from the last opening; the password does not. `show_error` is reset because the
// account may still hold the Error of an earlier attempt, which `render` would otherwise draw at
// once. `opened` is emitted on each call, even if the dialog is open already.
void SignInDialog::show(ui::Window& window, ui::Context<SignInDialog>& cx) {
    reset_field(password_field, cx.app());
    open = true;
    show_error = false;
    window.focus(focus_target(cx.app()));
    cx.emit(SignInDialogEvent{SignInDialogEvent::opened});
    cx.notify();
}

// May be called on a closed dialog: the password is cleared again, but `closed` goes out only on
// the change from open to closed. The account is not touched here.
void SignInDialog::close(ui::Context<SignInDialog>& cx) {
    reset_field(password_field, cx.app());
    if (open) {
        open = false;
        show_error = false;
        cx.emit(SignInDialogEvent{SignInDialogEvent::closed});
    }
    cx.notify();
}

// Enter in a field comes here without passing the button, so what enables the button is checked
// again. If both fields are empty, the email gets the focus, as it is tested first.
void SignInDialog::submit(ui::Window& window, ui::Context<SignInDialog>& cx) {
    ui::App& app = cx.app();
    if (!model::account_not_logging_in(account.read(app).flow)) {
        return;
    }
    const std::string_view email = trimmed_email(*this, app);
    if (email.empty()) {
        window.focus(email_field.read(app).focus_handle);
        return;
    }
    std::string email_copy(email);
    // Not trimmed, unlike the email: spaces can be part of a password, so a single space passes
    // the check below.
    const std::string_view password = password_field.read(app).edit.text();
    if (password.empty()) {
        window.focus(password_field.read(app).focus_handle);
        return;
    }
    // Copied before the reset, because `password` is a view into the text that the reset clears.
    base::SecretString password_copy(password);
    reset_field(password_field, app);
    window.focus(password_field.read(app).focus_handle);
    // Set before the login starts, so that an error is drawn even if the account reports it during
    // the call below.
    show_error = true;
    post_login(account, app, std::move(email_copy), std::move(password_copy));
    cx.notify();
}

void SignInDialog::on_field_event(TextFieldEvent event, ui::Window& window,
                                  ui::Context<SignInDialog>& cx) {
    switch (event) {
    case TextFieldEvent::Enter:
        submit(window, cx);
        break;
    // With two fields, forward and backward are the same move: from the email to the password, and
    // from anywhere else to the email.
    case TextFieldEvent::Tab:
    case TextFieldEvent::ShiftTab: {
        const ui::FocusHandle& email = email_field.read(cx.app()).focus_handle;
        window.focus(email.is_focused(window) ? password_field.read(cx.app()).focus_handle : email);
        break;
    }
    case TextFieldEvent::Escape:
        close(cx);
        break;
    }
}

// Does not look at `open`: leaving out a closed dialog is up to whoever places it.
ui::AnyElement SignInDialog::render(ui::Window&, ui::Context<SignInDialog>& cx) {
    ui::App& app = cx.app();
    const model::Language language = screen::language(app);
    const AccountService& service = account.read(app);
    std::optional<std::string> failure;
    if (const auto* error = service.state().get<AccountState::Error>(); error && show_error) {
        failure = model::login_failed_message(language, error->error.message);
    }
    const bool in_flight = service.flow.login_in_flight;
    // The same tests as in `submit`: an email of two spaces keeps the button disabled, a password
    // of one space does not.
    const bool can_submit = !trimmed_email(*this, app).empty() &&
                            !password_field.read(app).edit.text().empty() && !in_flight;

    ui::Div submit_button =
        button("sign-in-submit", std::nullopt,
               screen::label(language, in_flight ? TextKey::SigningIn : TextKey::Login),
               ButtonLook::Primary, can_submit ? ButtonState::Enabled : ButtonState::Disabled)
            .when(can_submit, [&cx](ui::Div d) {
                // A disabled button gets no listener at all, so a click on it cannot reach
                // `submit`.
                return std::move(d).on_click(cx.listener(
                    [](SignInDialog& self, const ui::ClickEvent&, ui::Window& window,
                       ui::Context<SignInDialog>& dialog_cx) { self.submit(window, dialog_cx); }));
            });

    // Gathered in a vector because the error line is there only after a failure; the order of the
    // pushes is the order from top to bottom.
    std::vector<ui::AnyElement> card;
    card.emplace_back(ui::div()
                          .text_size(15)
                          .font_weight(ui::font_weight::semibold)
                          .text_color(ui::rgb(screen::text))
                          .child(ui::text(screen::label(language, TextKey::SignInTitle))));
    card.push_back(field_row(screen::label(language, TextKey::EmailAddress), email_field));
    card.push_back(field_row(screen::label(language, TextKey::Password), password_field));
    if (failure) {
        card.emplace_back(ui::div()
                              .id("sign-in-error")
                              .text_size(11)
                              .text_color(ui::rgb(screen::error))
                              .child(ui::text(std::move(*failure))));
    }
    card.emplace_back(
        ui::div()
            .flex_row()
            .justify_end()
            .gap(ui::px(8))
            .child(button("sign-in-cancel", std::nullopt, screen::label(language, TextKey::Cancel),
                          ButtonLook::Secondary)
                       .on_click(cx.listener(
                           [](SignInDialog& self, const ui::ClickEvent&, ui::Window&,
                              ui::Context<SignInDialog>& dialog_cx) { self.close(dialog_cx); })))
            .child(std::move(submit_button)));

    // The backdrop starts 40 px from the top and reaches the other three edges, so the strip above
    // it stays uncovered. The card is centred in what it covers, not in the whole parent.
    return ui::div()
        .id("sign-in-dialog")
        .absolute()
        .top(ui::px(40))
        .right(ui::px(0))
        .bottom(ui::px(0))
        .left(ui::px(0))
        .flex_row()
        .items_center()
        .justify_center()
        .bg(ui::rgba(screen::backdrop, screen::backdrop_alpha))
        .occlude()
        .child(ui::div()
                   .flex_col()
                   .gap(ui::px(12))
                   .w(ui::px(340))
                   .p(ui::px(20))
                   .border(1)
                   .border_color(ui::rgb(screen::border))
                   .rounded(10)
                   .bg(ui::rgb(screen::panel))
                   .children(std::move(card)));
}

void open_sign_in_dialog(const ui::Entity<SignInDialog>& dialog, ui::Window& window, ui::App& app) {
    dialog.update(app, [&window](SignInDialog& self, ui::Context<SignInDialog>& cx) {
        self.show(window, cx);
    });
}

// Takes the same path as Escape and the cancel button. It needs no window, since closing moves no
// focus.
void cancel_sign_in(const ui::Entity<SignInDialog>& dialog, ui::App& app) {
    dialog.update(app, [](SignInDialog& self, ui::Context<SignInDialog>& cx) { self.close(cx); });
}

bool sign_in_email_empty(const SignInDialog& dialog, const ui::App& app) {
    return trimmed_email(dialog, app).empty();
}

} // namespace korvan::app
