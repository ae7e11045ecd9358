#pragma once

// The bilingual text table every view takes its labels from, and the builders of the messages
// that combine a table text with a value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::model {

enum class Language : std::uint8_t { Vi = 0, En = 1 };

enum class TextKey : std::uint8_t {
    AppName = 0,
    MachinesHeader = 1,
    ThisMachine = 2,
    Offline = 3,
    Online = 4,
    Connecting = 5,
    Reconnecting = 6,
    SearchPlaceholder = 7,
    Login = 8,
    Logout = 9,
    Email = 10,
    Password = 11,
    LoginFailed = 12,
    NotLoggedIn = 13,
    SigningIn = 14,
    RequestAccess = 15,
    PairingCodeHint = 16,
    WaitingApproval = 17,
    Approved = 18,
    Denied = 19,
    Expired = 20,
    Open = 21,
    Cancel = 22,
    Retry = 23,
    UpdateAvailable = 24,
    UpdateRequired = 25,
    UpToDate = 26,
    Download = 27,
    Settings = 28,
    About = 29,
    Version = 30,
    IconCredits = 31,
    ZarnCredits = 32,
    NewWorkspace = 33,
    NewWorkspaceOptions = 34,
    NewTerminalTab = 35,
    ClosePane = 36,
    SplitRight = 37,
    SplitDown = 38,
    NewTerminal = 39,
    CloseTab = 40,
    FocusBack = 41,
    FocusForward = 42,
    ShowHideSidebar = 43,
    ShowNotifications = 44,
    Copy = 45,
    Paste = 46,
    ToggleSidebar = 47,
    StatusWaiting = 48,
    StatusRunning = 49,
    StatusDone = 50,
    StatusError = 51,
    LocalShell = 52,
    RemoteEnded = 53,
    InputPaused = 54,
    PasteTooLarge = 55,
    NoTerminalOnMachine = 56,
    Error = 57,
    Account = 58,
    Updates = 59,
    Language = 60,
    LanguageHint = 61,
    LanguageName = 62,
    CheckUpdate = 63,
    Checking = 64,
    SignedIn = 65,
    Close = 66,
    FontCredits = 67,
    CheckFailed = 68,
    ComingSoon = 69,
    YourDeviceCode = 70,
    SaveLinkFailed = 71,
    SendingRequest = 72,
    NoOtherMachines = 73,
    AddMachine = 74,
    FingerprintMismatch = 75,
    NeedsPairing = 76,
    RemoteAttachFailed = 77,
    ShellExitsAtStart = 78,
    PressAnyKeyToRetry = 79,
    SignInTitle = 80,
    EmailAddress = 81,
    SignInEllipsis = 82,
    SignInSubtitle = 83,
    Help = 84,
    SettingsEllipsis = 85,
    CheckForUpdates = 86,
    Docs = 87,
    GitHub = 88,
    // A paste into a remote pane refused while the Mac has not taken the input before it.
    PasteBusy = 89,
};

inline constexpr std::size_t text_key_count = 90;

// The key's text in the language; static and never empty.
std::string_view ui_text(Language language, TextKey key);

// `value`: KORVAN_LANG when set ("vi" or "en" after trimming, ASCII case ignored; anything else
// is ignored). `ui_language_id`: the system's user-interface language id (a Windows LANGID;
// primary language 0x2A is Vietnamese).
Language resolve_language(std::optional<std::string_view> value,
                          std::optional<std::uint16_t> ui_language_id);

// "Sign-in failed: <detail>", or the label alone when the trimmed detail is empty.
std::string login_failed_message(Language language, std::string_view detail);
// "Could not save the access: <detail>", or the label alone when the trimmed detail is empty.
std::string save_access_failed_message(Language language, std::string_view detail);
std::string version_required_message(Language language, std::string_view version);
std::string update_state_label(Language language, std::string_view version);
// "Your device code: ABCD EFGH IJ": the trimmed code in groups of four characters.
std::string device_code_message(Language language, std::string_view code);
// A six-character code as "ABC DEF"; any other code trimmed and otherwise unchanged.
std::string format_device_code(std::string_view code);
std::string request_access_to_message(Language language, std::string_view machine_name);

} // namespace korvan::model
