/*
 * Pins down the wording and ordering that the model hands to the interface, mostly by running a
 * table of inputs through one function and comparing whole strings or whole rows. A version check
 * goes through `UpdateStatus::from_version_check` into a status, and that status then decides on
 * the download address and banner title. Machine records go through `sidebar_machine_rows`
 * together with an access lookup and a `LocalClock` given by the test, so no service, system clock
 * or time zone takes part. The tests share constants and two record builders but no mutable state,
 * so they can run in any order.
 */
#include <korvan/model/machine_rows.hpp>
#include <korvan/model/ui_text.hpp>
#include <korvan/model/update_status.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace korvan::model {
namespace {

constexpr Language En = Language::En;
constexpr Language Vi = Language::Vi;

// Walks the keys by number, so a key added without a text in either language fails here with its
// code. This relies on the `TextKey` values running without gaps from 0 to `text_key_count` - 1.
TEST(UiText, EveryKeyHasTextInBothLanguages) {
    for (std::size_t code = 0; code < text_key_count; ++code) {
        const auto key = static_cast<TextKey>(code);
        EXPECT_FALSE(ui_text(En, key).empty()) << "key " << code;
        EXPECT_FALSE(ui_text(Vi, key).empty()) << "key " << code;
    }
    // The loop above would still pass if two texts were swapped, so a few exact strings tie keys
    // to their own text.
    EXPECT_EQ(ui_text(En, TextKey::AppName), "Korvan");
    EXPECT_EQ(ui_text(Vi, TextKey::MachinesHeader), "Máy của bạn");
    EXPECT_EQ(ui_text(En, TextKey::GitHub), "GitHub");
    // The ending is the single ellipsis character U+2026, so three full stops would not match.
    EXPECT_EQ(ui_text(En, TextKey::Connecting), "connecting\u2026");
    // The language follows the system here, not Windows.
    EXPECT_EQ(ui_text(En, TextKey::LanguageHint), "Follows the system display language");
    EXPECT_EQ(ui_text(Vi, TextKey::LanguageHint), "Theo ngôn ngữ hiển thị của hệ thống");
    // The credit lines name what they credit and its licence in both languages.
    for (const Language language : {En, Vi}) {
        const std::string_view zarn = ui_text(language, TextKey::ZarnCredits);
        EXPECT_NE(zarn.find("Zarn"), std::string_view::npos);
        EXPECT_NE(zarn.find("GPL-3.0"), std::string_view::npos);
        const std::string_view icons = ui_text(language, TextKey::IconCredits);
        EXPECT_NE(icons.find("coolicons"), std::string_view::npos);
        EXPECT_NE(icons.find("Kryston Schwarze"), std::string_view::npos);
        EXPECT_NE(icons.find("CC BY 4.0"), std::string_view::npos);
    }
    // The icon credit is the same text in both languages, while the Zarn credit must really be
    // translated.
    EXPECT_EQ(ui_text(Vi, TextKey::IconCredits), ui_text(En, TextKey::IconCredits));
    EXPECT_NE(ui_text(Vi, TextKey::ZarnCredits), ui_text(En, TextKey::ZarnCredits));
}

// A recognised value wins over the numeric system language: "\ten\n" with 0x042A gives En. Space
// around the value and its letter case do not count. A value that is absent or unknown falls
// through to the number, where 0x042A gives Vi, and other numbers or none give En.
TEST(UiText, ResolvesTheLanguage) {
    struct Case {
        std::optional<std::string_view> value;
        std::optional<std::uint16_t> ui_language;
        Language expected;
    };
    // "vi-VN" shows that only the bare code is recognised: it counts as unknown, and with no
    // system language to fall back on the result is En.
    const std::vector<Case> cases{
        {" VI ", std::nullopt, Vi},  {"\ten\n", 0x042A, En},
        {"fr", 0x040C, En},          {"fr", 0x042A, Vi}, // an unknown value is ignored
        {"vi-VN", std::nullopt, En}, {std::nullopt, 0x042A, Vi},
        {std::nullopt, 0x0409, En},  {std::nullopt, std::nullopt, En},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.value.value_or("<none>")));
        EXPECT_EQ(resolve_language(test.value, test.ui_language), test.expected);
    }
}

// Reasons from outside are trimmed, and a blank one drops the colon as well: "  " gives just
// "Sign-in failed". Names and codes have no such shortcut, so an empty one leaves the fixed text
// with its trailing space.
TEST(UiText, BuildsMessages) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    // The two code layouts differ. `device_code_message` cuts groups of four and lets the last be
    // shorter, so ten characters become "ABCD EFGH IJ". `format_device_code` splits only a code of
    // exactly six, into 3 + 3, and leaves five or seven whole. Both trim first and count
    // characters, not bytes: "ÀÁÂÃÈÉ" is 12 bytes in UTF-8 yet is split as six.
    const std::vector<Case> cases{
        {login_failed_message(En, "  "), "Sign-in failed"},
        {login_failed_message(En, " bad password\n"), "Sign-in failed: bad password"},
        {login_failed_message(Vi, "bad password"), "Đăng nhập không thành công: bad password"},
        {save_access_failed_message(En, ""), "Could not save the access"},
        {save_access_failed_message(Vi, " disk full "), "Không lưu được quyền truy cập: disk full"},
        {version_required_message(En, "1.8.0"), "Version 1.8.0 or newer is required"},
        {version_required_message(Vi, "1.8.0"), "Cần phiên bản 1.8.0 trở lên"},
        {update_state_label(En, "1.8.0"), "Update available: 1.8.0"},
        {update_state_label(Vi, "1.8.0"), "Có bản cập nhật 1.8.0"},
        {device_code_message(En, "ABCDEFGH"), "Your device code: ABCD EFGH"},
        {device_code_message(En, " ABCDEFGHIJ "), "Your device code: ABCD EFGH IJ"},
        {device_code_message(Vi, "ÀÁÂÃÈÉ"), "Mã thiết bị của bạn: ÀÁÂÃ ÈÉ"},
        {device_code_message(En, ""), "Your device code: "},
        {format_device_code(" 123456 "), "123 456"},
        {format_device_code("12345"), "12345"},
        {format_device_code("ÀÁÂÃÈÉ"), "ÀÁÂ ÃÈÉ"},
        {format_device_code(" 1234567 "), "1234567"},
        {request_access_to_message(En, "Studio"), "Request access to Studio"},
        {request_access_to_message(En, ""), "Request access to "},
        {request_access_to_message(Vi, "Studio"), "Xin quyền truy cập Studio"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(test.actual, test.expected);
    }
}

// The last three arguments have the same type, so the compiler accepts them in the wrong order.
// They follow the field order of `VersionInfo`: minimum, latest, address.
VersionInfo version(std::string status, std::optional<std::string> min,
                    std::optional<std::string> latest, std::optional<std::string> url) {
    return VersionInfo{std::move(status), std::move(min), std::move(latest), std::move(url)};
}

// Each status takes its version from a different field: an available update names the latest
// version, a required one the minimum. With minimum "1.9.0" and latest "2.0", the required case
// must therefore say "1.9.0". If that field is missing the result is `Unknown`, even when the
// other version is present; a missing address is tolerated. Status words match by exact case, so
// "OK" is unknown.
TEST(UpdateStatus, ReadsTheVersionCheck) {
    using Result = std::expected<VersionInfo, CoreErr>;
    struct Case {
        const char* name;
        Result result;
        UpdateStatus expected;
    };
    const std::string url = "https://example.com/get";
    const std::vector<Case> cases{
        {"ok", version("ok", "1.0", "2.0", url), UpdateStatus::UpToDate{}},
        {"available", version("update_available", std::nullopt, "1.8.0", url),
         UpdateStatus::Available{url, "1.8.0"}},
        {"available without address", version("update_available", "1.0", "1.8.0", std::nullopt),
         UpdateStatus::Available{std::nullopt, "1.8.0"}},
        {"available without version", version("update_available", "1.0", std::nullopt, url),
         UpdateStatus::Unknown{}},
        {"required", version("update_required", "1.9.0", "2.0", url),
         UpdateStatus::Required{url, "1.9.0"}},
        {"required without version", version("update_required", std::nullopt, "2.0", url),
         UpdateStatus::Unknown{}},
        {"upper-case status", version("OK", std::nullopt, std::nullopt, std::nullopt),
         UpdateStatus::Unknown{}},
        {"core error", std::unexpected(CoreErr("network", "down")), UpdateStatus::Unknown{}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(UpdateStatus::from_version_check(test.result), test.expected);
    }
}

// The address is filtered when it is read: an http address is withheld, not rewritten, and the
// status itself stays as it was. The scheme is compared without regard to case, but the address
// comes back as written.
TEST(UpdateStatus, OffersOnlyHttpsDownloadsAndTitlesOnlyAvailableUpdates) {
    const UpdateStatus available = UpdateStatus::Available{"https://x.io/a", "1.8.0"};
    EXPECT_EQ(available.download_url(), "https://x.io/a");
    EXPECT_EQ(UpdateStatus(UpdateStatus::Required{"HTTPS://x.io/b", "2"}).download_url(),
              "HTTPS://x.io/b");
    EXPECT_EQ(UpdateStatus(UpdateStatus::Available{"http://x.io/a", "1"}).download_url(),
              std::nullopt);
    EXPECT_EQ(UpdateStatus(UpdateStatus::Required{std::nullopt, "2"}).download_url(), std::nullopt);
    EXPECT_EQ(UpdateStatus(UpdateStatus::UpToDate{}).download_url(), std::nullopt);

    // This wording is separate from `update_state_label`: the English title has a capital A in
    // "Available", and the Vietnamese one has a colon that the label lacks.
    EXPECT_EQ(update_banner_title(available, En), "Update Available: 1.8.0");
    EXPECT_EQ(update_banner_title(available, Vi), "Có bản cập nhật: 1.8.0");
    EXPECT_EQ(update_banner_title(UpdateStatus::Required{std::nullopt, "2"}, En), std::nullopt);
    EXPECT_EQ(update_banner_title(UpdateStatus::Unknown{}, Vi), std::nullopt);
}

TEST(UpdateStatus, AcceptsOnlyCleanHttpsAddresses) {
    struct Case {
        std::string_view text;
        bool expected;
    };
    const std::vector<Case> cases{
        {"HTTPS://x", true},
        {"https://example.com/download?v=1.8.0", true},
        {"hTtPs://é.example", true},
        {"https://", false},
        {"https:/", false},
        {"http://example.com", false},
        {"https://exa mple.com", false},
        {"https://example.com\t", false},
        {"https://example.com\n", false},
        {std::string_view("https://a\0b", 11), false},
        {"https://example.com\x7f", false},
        {"https://example.com\u0085", false},  // a C1 control
        {"https://example.com\u00a0", false},  // no-break space
        {"https://example.com\u3000x", false}, // ideographic space
        {"https://\x80\x80", false},           // the 9th byte continues no character
        {"https://example.com/\xff", false},   // not UTF-8
        {" https://example.com", false},
        {"javascript:alert(1)//https://", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(is_https_url(test.text), test.expected) << test.text;
    }
}

// Builds a record with the arguments most tests vary first, so `online` comes before `platform`
// here, the reverse of `MachineInfo`. A `last_seen` of 0 stands for a machine with no known time.
MachineInfo machine(std::string id, std::string name, bool online, std::int64_t last_seen = 0,
                    std::string platform = "macos", bool is_this = false) {
    return MachineInfo{std::move(id), std::move(name), std::move(platform), online, last_seen,
                       "fp",          is_this};
}

// The sort keys are this PC, online, lower-cased name, then id. "pc" leads although it is offline,
// "z" comes last although its name is "alpha", and "m1" precedes "m2" because both names lower to
// "alpha". Names compare by their bytes: "mac 10" precedes "mac 9" since '1' is below '9', and
// "émile" follows "zed" since its first byte lies above the ASCII letters.
TEST(MachineRows, OrdersRowsThisPcFirstThenOnlineByLowerCasedName) {
    const std::vector<MachineInfo> machines{
        machine("z", "alpha", false),
        machine("m2", "Alpha", true),
        machine("m1", "alpha", true),
        machine("e", "émile", true),
        machine("d", "zed", true),
        // A final capital sigma lowers to ς (CF 82), which sorts before σ (CF 83); without the
        // final-sigma rule the names would tie and "x" would come first.
        machine("x", "οσ", true),
        machine("y", "ΟΣ", true),
        machine("n9", "mac 9", true),
        machine("n10", "mac 10", true),
        machine("blank", "", true),
        machine("pc", "This PC", false, 0, "windows", true),
    };
    const auto rows = sidebar_machine_rows(
        machines, [](std::string_view) { return std::nullopt; }, LocalClock{}, En);
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        ids.push_back(row.machine_id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"pc", "blank", "m1", "m2", "n10", "n9", "d", "e", "y",
                                             "x", "z"}));

    // Being online outweighs the name, so "zulu" precedes "alpha" here.
    EXPECT_TRUE(machine_row_less(machine("a", "zulu", true), machine("b", "alpha", false)));
    // Same id and same lowered name are equivalent, and the comparison must then answer false: a
    // standard sort requires a strict ordering.
    EXPECT_FALSE(machine_row_less(machine("a", "Alpha", true), machine("a", "alpha", true)));
}

TEST(MachineRows, FillsEachRowFromTheRecordAndTheAccessLookup) {
    const std::vector<MachineInfo> machines{
        machine("linked", "Studio", true),   machine("waiting", "Laptop", true, 0, "linux"),
        machine("unlinked", "Mini", true),   machine("gone", "Old", false, 3600),
        machine("never", "Never", false, 0), machine("pc", "Desk", false, 0, "windows", true),
    };
    // An entry holding no error means the link works and becomes `Ready` in the row. The
    // transparent comparator lets a `string_view` be looked up without building a string.
    const std::map<std::string, std::optional<RemotePaneError>, std::less<>> access{
        {"linked", std::nullopt},
        {"waiting", RemotePaneError::Failed{"ABC 123"}},
        {"unlinked", RemotePaneError::NoLink{}},
    };
    std::vector<std::string> asked;
    const auto lookup = [&](std::string_view id) -> std::optional<RemotePaneError> {
        // Copies the id, because the view may not outlive the call.
        asked.emplace_back(id);
        return access.find(id)->second;
    };
    const auto rows = sidebar_machine_rows(machines, lookup, LocalClock{}, En);
    ASSERT_EQ(rows.size(), 6U);
    // Only the online machines other than this PC are looked up.
    EXPECT_EQ(asked, (std::vector<std::string>{"waiting", "unlinked", "linked"}));

    // The four flags at the end are positional and of one type, so reordering those fields in
    // `MachineRow` would still compile and silently change what these rows mean. This PC is
    // offline in its record, yet its row carries no offline label and no access state.
    MachineRow pc{"pc", "Desk", "this PC", std::nullopt, std::nullopt, true, true, false, true};
    EXPECT_EQ(rows[0], pc);
    // The text inside the failure must reach the row unchanged.
    MachineRow waiting{
        "waiting", "Laptop", std::nullopt, std::nullopt, MachineAccess::Failed{"ABC 123"},
        true,      true,     false,        false};
    EXPECT_EQ(rows[1], waiting);
    MachineRow unlinked{"unlinked", "Mini", std::nullopt, std::nullopt, MachineAccess::NoLink{},
                        false,      true,   false,        false};
    EXPECT_EQ(rows[2], unlinked);
    MachineRow linked{"linked", "Studio", std::nullopt, std::nullopt, MachineAccess::Ready{},
                      false,    true,     false,        true};
    EXPECT_EQ(rows[3], linked);
    // With a last-seen time of 0 the label is the bare word, with no time after it.
    MachineRow never{"never", "Never", std::nullopt, "offline", std::nullopt,
                     false,   false,   true,         false};
    EXPECT_EQ(rows[4], never);
    EXPECT_EQ(rows[5].offline_label, "offline · last seen 01:00");
    // An offline machine has no access state at all, which is different from `NoLink`.
    EXPECT_FALSE(rows[5].access.has_value());
}

// The offset is added before the time of day is taken, and the result wraps at midnight both ways:
// 3600 - 7200 = -3600 reads 23:00, and 86399 + 1 reads 00:00. Whether there is a time to show
// depends on the raw value: 0 with an offset of 3600 still gives the bare label, as does -5.
TEST(MachineRows, LastSeenTimesUseTheLocalOffset) {
    struct Case {
        std::int64_t last_seen;
        std::int32_t offset;
        Language language;
        std::string expected;
    };
    const std::vector<Case> cases{
        {3600, 0, En, "offline · last seen 01:00"},
        {3600, -7200, En, "offline · last seen 23:00"},
        {32700, 0, En, "offline · last seen 09:05"},
        {86399, 1, En, "offline · last seen 00:00"},
        {3600, 25200, Vi, "ngoại tuyến · lần cuối 08:00"},
        {-5, 0, En, "offline"},
        {0, 3600, Vi, "ngoại tuyến"},
    };
    for (const auto& test : cases) {
        // The clock's present is set to the last-seen time itself, which keeps both on one local
        // day whatever the offset.
        const std::vector<MachineInfo> machines{machine("m", "M", false, test.last_seen)};
        // Seen today: the time of day alone.
        const LocalClock clock{test.last_seen, [&](std::int64_t) { return test.offset; }};
        const auto rows = sidebar_machine_rows(
            machines, [](std::string_view) { return std::nullopt; }, clock, test.language);
        EXPECT_EQ(rows.at(0).offline_label, test.expected) << test.last_seen;
    }
}

TEST(MachineRows, LastSeenOnAnotherDayShowsTheDateInTheOffsetOfThatDay) {
    // Summer time (+2 h) until 2026-10-25 01:00 UTC, then winter time (+1 h).
    const auto europe = [](std::int64_t unix_s) { return unix_s < 1792890000 ? 7200 : 3600; };
    const auto utc = [](std::int64_t) { return 0; };
    struct Case {
        std::int64_t last_seen;
        std::int64_t now;
        // The offset is a function of the moment, so a past time can be shown with the offset in
        // force then instead of today's.
        std::function<std::int32_t(std::int64_t)> offset_at;
        Language language;
        std::string expected;
    };
    // In the third case today's winter offset would give 23:30 on the 24th, so both date and time
    // depend on using the offset of that moment. In the last case the remainders within a day are
    // 55807 s for INT64_MAX and 11647 s for INT32_MAX; together 67454 s, which is 18:44:14.
    const std::vector<Case> cases{
        // 2026-12-24 09:05 UTC, three days before now.
        {1798103100, 1798365600, utc, En, "offline · last seen 2026-12-24 09:05"},
        {1798103100, 1798365600, utc, Vi, "ngoại tuyến · lần cuối 2026-12-24 09:05"},
        // 2026-10-24 22:30 UTC was 00:30 on the 25th in summer time, though winter time now.
        {1792881000, 1798365600, europe, En, "offline · last seen 2026-10-25 00:30"},
        // 2026-12-26 23:30 UTC is 00:30 on the 27th here, the same local day as 01:30 now.
        {1798327800, 1798331400, europe, En, "offline · last seen 00:30"},
        // Far-off values wrap like the exact sum would, without overflowing; a date out of the
        // calendar's years is left out.
        {INT64_MAX, 0, [](std::int64_t) { return INT32_MAX; }, En, "offline · last seen 18:44"},
    };
    for (const auto& test : cases) {
        const std::vector<MachineInfo> machines{machine("m", "M", false, test.last_seen)};
        const auto rows = sidebar_machine_rows(
            machines, [](std::string_view) { return std::nullopt; },
            LocalClock{test.now, test.offset_at}, test.language);
        EXPECT_EQ(rows.at(0).offline_label, test.expected) << test.last_seen;
    }
}

// `to_string` joins code and message as they are, including quotes and the final newline.
// `debug_string` puts both in quotes and escapes quotes, backslashes, newlines and control
// characters, so the result stays on one line.
TEST(CoreErr, DisplayAndDebugForms) {
    const CoreErr error("http_404", "/v1/x: server answered 404 \"nope\"\n");
    EXPECT_EQ(error.to_string(), "http_404: /v1/x: server answered 404 \"nope\"\n");
    EXPECT_EQ(error.debug_string(),
              R"(CoreErr { code: "http_404", message: "/v1/x: server answered 404 \"nope\"\n" })");
    EXPECT_EQ(CoreErr("a\\b", "\x01").debug_string(),
              R"(CoreErr { code: "a\\b", message: "\u{1}" })");
}

} // namespace
} // namespace korvan::model
