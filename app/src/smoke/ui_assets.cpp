/*
 * Checks that each listed icon is embedded as a usable SVG and that a fixed table of labels has
 * text in both languages. The check takes its two lookups as parameters, so it runs the same way
 * over the built-in assets or over tables a caller hands in. It stops at the first problem and
 * returns an error naming the icon or the key; the PASS line is written only after both loops have
 * ended. The SVG test is a light text scan, not an XML parse.
 */
#include <korvan/app/smoke/smoke.hpp>
#include <korvan/app/ui/assets.hpp>
#include <korvan/base/utf8.hpp>

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace korvan::app::smoke {

namespace {

using model::Language;
using model::TextKey;

// Pairs a key with its spelling, because an enumerator has no name at run time. The two are kept
// in step by hand in the table.
struct CheckedText {
    TextKey key;
    std::string_view name; // how the failure line names the key
};

// The labels a user meets on the screens; the rest (menu entries with a fallback, status words,
// texts of the sign-in screen's second form) may be empty in a language.
constexpr std::array<CheckedText, 69> checked_texts{{
    {TextKey::AppName, "AppName"},
    {TextKey::SearchPlaceholder, "SearchPlaceholder"},
    {TextKey::MachinesHeader, "MachinesHeader"},
    {TextKey::ThisMachine, "ThisMachine"},
    {TextKey::Offline, "Offline"},
    {TextKey::LocalShell, "LocalShell"},
    {TextKey::NewWorkspace, "NewWorkspace"},
    {TextKey::NewWorkspaceOptions, "NewWorkspaceOptions"},
    {TextKey::NewTerminalTab, "NewTerminalTab"},
    {TextKey::FocusBack, "FocusBack"},
    {TextKey::FocusForward, "FocusForward"},
    {TextKey::ShowHideSidebar, "ShowHideSidebar"},
    {TextKey::ShowNotifications, "ShowNotifications"},
    {TextKey::Help, "Help"},
    {TextKey::SettingsEllipsis, "SettingsEllipsis"},
    {TextKey::CheckForUpdates, "CheckForUpdates"},
    {TextKey::Docs, "Docs"},
    {TextKey::GitHub, "GitHub"},
    {TextKey::NotLoggedIn, "NotLoggedIn"},
    {TextKey::Login, "Login"},
    {TextKey::Email, "Email"},
    {TextKey::Password, "Password"},
    {TextKey::LoginFailed, "LoginFailed"},
    {TextKey::SigningIn, "SigningIn"},
    {TextKey::Cancel, "Cancel"},
    {TextKey::RequestAccess, "RequestAccess"},
    {TextKey::Error, "Error"},
    {TextKey::Settings, "Settings"},
    {TextKey::About, "About"},
    {TextKey::Version, "Version"},
    {TextKey::IconCredits, "IconCredits"},
    {TextKey::ZarnCredits, "ZarnCredits"},
    {TextKey::FontCredits, "FontCredits"},
    {TextKey::Account, "Account"},
    {TextKey::Updates, "Updates"},
    {TextKey::Language, "Language"},
    {TextKey::LanguageHint, "LanguageHint"},
    {TextKey::LanguageName, "LanguageName"},
    {TextKey::CheckUpdate, "CheckUpdate"},
    {TextKey::Checking, "Checking"},
    {TextKey::SignedIn, "SignedIn"},
    {TextKey::Close, "Close"},
    {TextKey::CheckFailed, "CheckFailed"},
    {TextKey::Logout, "Logout"},
    {TextKey::UpdateAvailable, "UpdateAvailable"},
    {TextKey::UpdateRequired, "UpdateRequired"},
    {TextKey::UpToDate, "UpToDate"},
    {TextKey::Download, "Download"},
    {TextKey::PairingCodeHint, "PairingCodeHint"},
    {TextKey::WaitingApproval, "WaitingApproval"},
    {TextKey::Approved, "Approved"},
    {TextKey::Denied, "Denied"},
    {TextKey::Expired, "Expired"},
    {TextKey::Open, "Open"},
    {TextKey::Retry, "Retry"},
    {TextKey::ComingSoon, "ComingSoon"},
    {TextKey::YourDeviceCode, "YourDeviceCode"},
    {TextKey::SaveLinkFailed, "SaveLinkFailed"},
    {TextKey::SendingRequest, "SendingRequest"},
    {TextKey::NoOtherMachines, "NoOtherMachines"},
    {TextKey::AddMachine, "AddMachine"},
    {TextKey::Connecting, "Connecting"},
    {TextKey::Reconnecting, "Reconnecting"},
    {TextKey::RemoteEnded, "RemoteEnded"},
    {TextKey::InputPaused, "InputPaused"},
    {TextKey::PasteTooLarge, "PasteTooLarge"},
    {TextKey::FingerprintMismatch, "FingerprintMismatch"},
    {TextKey::NeedsPairing, "NeedsPairing"},
    {TextKey::RemoteAttachFailed, "RemoteAttachFailed"},
}};

// U+FEFF encoded as UTF-8, which may stand before the text of a file.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

std::string_view trim_start_white_space(std::string_view text) {
    // Both ends are trimmed; keep everything from the first character that is not white space.
    const std::string_view trimmed = base::trim_white_space(text);
    // With nothing left there is no start to measure, so the pointers are not compared.
    if (trimmed.empty()) {
        return trimmed;
    }
    // The trimmed view has to point into the same buffer for this difference to hold. For "  <svg
    // " it is 2, and the result is "<svg " with its trailing space kept.
    const std::size_t start = static_cast<std::size_t>(trimmed.data() - text.data());
    return text.substr(start);
}

// Steps over a construct that starts the text with `open` and ends with `close`; none when the
// construct is not closed.
std::optional<std::string_view> skip_construct(std::string_view text, std::string_view open,
                                               std::string_view close) {
    // The search starts behind the opening, so its own characters cannot serve as part of the
    // close: "<!-->" is not taken for a closed comment.
    const std::size_t end = text.find(close, open.size());
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return text.substr(end + close.size());
}

// A language other than Vi is reported as En, which is enough for the two the check walks through.
std::string_view language_name(Language language) {
    return language == Language::Vi ? "Vi" : "En";
}

} // namespace

// Skips leading byte order marks, then white space, XML declarations and comments in any order,
// and judges the first thing left. `<?xml version="1.0"?><!-- a --><svg viewBox="0 0 24 24">`
// takes two skips and is accepted on the third pass; a DOCTYPE in front of the root is refused.
bool is_svg_with_view_box(std::string_view bytes) {
    if (!base::is_valid_utf8(bytes)) {
        return false;
    }
    std::string_view rest = bytes;
    while (rest.starts_with(byte_order_mark)) {
        rest.remove_prefix(byte_order_mark.size());
    }
    // A pass either returns or drops at least an opening and a closing mark, so the rest keeps
    // shrinking and the loop ends.
    while (true) {
        rest = trim_start_white_space(rest);
        std::optional<std::string_view> after;
        if (rest.starts_with("<?xml")) {
            after = skip_construct(rest, "<?xml", "?>");
        } else if (rest.starts_with("<!--")) {
            after = skip_construct(rest, "<!--", "-->");
        } else {
            // The match is exact in case, as XML names are case-sensitive.
            return rest.starts_with("<svg") && rest.find("viewBox") != std::string_view::npos;
        }
        // An unclosed declaration or comment runs to the end of the text, so there is no root
        // element to find.
        if (!after) {
            return false;
        }
        rest = *after;
    }
}

// Gives code outside this unit the number of checked keys, since the table itself has internal
// linkage.
std::size_t checked_text_count() {
    return checked_texts.size();
}

SmokeResult check_ui_assets(const IconLookup& icons, const TextLookup& texts, SmokeOutput output) {
    for (const Icon icon : all_icons()) {
        const std::string_view path = icon_path(icon);
        const std::optional<std::string_view> svg = icons(path);
        // A path the lookup does not know and content that is present but not an SVG get different
        // messages, so the failure tells a missing asset from a damaged one.
        if (!svg) {
            return std::unexpected(SmokeError{
                fmt::format("{}: {} is not embedded", icon_display_name(icon), path), {}});
        }
        if (!is_svg_with_view_box(*svg)) {
            return std::unexpected(SmokeError{
                fmt::format("{}: {} is not an SVG with a viewBox", icon_display_name(icon), path),
                {}});
        }
    }
    // All of Vietnamese first: a key empty in both languages is reported for Vi.
    for (const Language language : {Language::Vi, Language::En}) {
        // A label made of white space alone counts as empty, since it would show as nothing on the
        // screen.
        for (const CheckedText& text : checked_texts) {
            if (base::trim_white_space(texts(language, text.key)).empty()) {
                return std::unexpected(SmokeError{
                    fmt::format("{} is empty in {}", text.name, language_name(language)), {}});
            }
        }
    }
    // Only success is printed here; a failure goes back to the caller as an error. The string
    // count is the number of keys per language, not the product.
    output.out << fmt::format("smoke-ui-assets: {} icons, {} strings x 2 languages\n",
                              all_icons().size(), checked_texts.size())
               << "smoke-ui-assets: PASS\n"
               << std::flush;
    return {};
}

// Runs the check over the embedded icons and the built-in texts.
SmokeResult run_ui_assets_smoke(SmokeOutput output) {
    return check_ui_assets(
        [](std::string_view path) { return icon_svg(path); },
        [](Language language, TextKey key) { return model::ui_text(language, key); }, output);
}

} // namespace korvan::app::smoke
