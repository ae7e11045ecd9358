#pragma once

// The sign-in overlay: an e-mail field and a masked password field over a dimmed backdrop. It
// hands a complete form to the account service, follows the account state ("Signing in…", the
// failure line) and closes itself once the account is signed in. The typed password lives only in
// the masked field and is wiped whenever the dialog opens, closes, submits or sees the sign-in.

#include <korvan/app/ui/screens/account_service.hpp>
#include <korvan/app/ui/text_field.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/element.hpp>
#include <korvan/ui/window.hpp>

#include <cstdint>
#include <vector>

namespace korvan::app {

// One byte: 0 closed, 1 opened.
struct SignInDialogEvent {
    static constexpr std::uint8_t closed = 0;
    static constexpr std::uint8_t opened = 1;
    std::uint8_t value = closed;
    bool operator==(const SignInDialogEvent&) const = default;
};

class SignInDialog {
public:
    // Hidden, with both fields and the observers of the fields and of the account.
    static SignInDialog create(ui::Context<SignInDialog>& cx,
                               const ui::Entity<AccountService>& account, ui::Window& window);

    // Wipes the password, shows the dialog, focuses the e-mail field when its trimmed text is
    // empty (else the password field) and emits `Opened`.
    void show(ui::Window& window, ui::Context<SignInDialog>& cx);
    // Wipes the password; an open dialog hides and emits `Closed`.
    void close(ui::Context<SignInDialog>& cx);
    void submit(ui::Window& window, ui::Context<SignInDialog>& cx);
    void on_field_event(TextFieldEvent event, ui::Window& window, ui::Context<SignInDialog>& cx);
    ui::AnyElement render(ui::Window& window, ui::Context<SignInDialog>& cx);

    // The field the keyboard goes to when the dialog is the top overlay.
    const ui::FocusHandle& focus_target(const ui::App& app) const;

    ui::Entity<AccountService> account;
    ui::Entity<TextField> email_field;
    ui::Entity<TextField> password_field;
    bool open = false;
    // A sign-in was submitted since the dialog last opened: only then is a failure shown.
    bool show_error = false;
    std::vector<ui::Subscription> subscriptions;
};

// The same operations on the entity, for the root view.
void open_sign_in_dialog(const ui::Entity<SignInDialog>& dialog, ui::Window& window, ui::App& app);
void cancel_sign_in(const ui::Entity<SignInDialog>& dialog, ui::App& app);
// Whether the e-mail field's text is empty once trimmed.
bool sign_in_email_empty(const SignInDialog& dialog, const ui::App& app);

} // namespace korvan::app
