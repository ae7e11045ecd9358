/*
 * Checks the helpers behind the app's smoke tests: how times and error chains become text, whether
 * icons, wording and fonts are usable, which terminal rows count as a prompt and which commands a
 * shell gets. Several tests walk a table of cases and print the failing one. The asset tests pass
 * check_ui_assets lookups that spoil at most one entry and otherwise answer from the app's real
 * tables, so a failure can come only from that entry or from a real asset that is broken.
 */
#include <korvan/app/smoke/smoke.hpp>
#include <korvan/app/ui/assets.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace korvan::app::smoke {
namespace {

using namespace std::chrono_literals;
using model::Language;
using model::TextKey;

TEST(SmokeElapsed, LargestUnitWithEverySignificantDigit) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        const char* text;
    };
    // The unit is the largest that gives at least 1, with seconds at the top, so 90s stays 90s.
    // Nothing is rounded: 999'999ns is 999.999µs, not 1ms. Trailing zeros are dropped, as in
    // 1.5ms.
    const Case cases[] = {
        {4'250'133'700ns, "4.2501337s"},
        {5s, "5s"},
        {850ms, "850ms"},
        {1'000'000'001ns, "1.000000001s"},
        {1'500'000ns, "1.5ms"},
        {999'999ns, "999.999µs"},
        {1us, "1µs"},
        {999ns, "999ns"},
        {0ns, "0ns"},
        {90s, "90s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_elapsed(c.elapsed), c.text) << c.elapsed.count();
    }
}

TEST(SmokeError, AlternateFormJoinsTheWholeChain) {
    const SmokeError lower{"render update failed", {"vt: out of memory"}};
    // The new message goes in front and the lower error's message joins its causes, outermost
    // first.
    const SmokeError error = SmokeError::over("open: starting a pane shell", lower);
    EXPECT_EQ(error.alternate(),
              "open: starting a pane shell: render update failed: vt: out of memory");
    EXPECT_EQ((SmokeError{"bs", {}}).alternate(), "bs");
}

TEST(SmokeIcons, SvgStartAfterPreambleAndViewBoxAnywhereAfter) {
    struct Case {
        std::string svg;
        bool passes;
    };
    // Byte order marks, an XML declaration, comments and white space may precede the svg tag, but
    // a declaration or comment that never closes hides it. The viewBox may sit on an inner tag.
    // One byte that isn't UTF-8 fails an otherwise good icon.
    const Case cases[] = {
        {"<svg viewBox=\"0 0 24 24\"/>", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a -->\n \t<!--b-->\r\n<svg "
         "viewBox=\"0 0 1 1\"></svg>",
         true},
        {"<svg width=\"1\"><g viewBox=\"0 0 1 1\"/></svg>", true},
        {"\xE2\x80\x83<svg viewBox=\"0 0 1 1\"/>", true}, // an em space is white space too
        {"<svg width=\"24\" height=\"24\"></svg>", false},
        {"<?xml version=\"1.0\"<svg viewBox=\"0 0 1 1\"/>", false},
        {"<!-- open <svg viewBox=\"0 0 1 1\"/>", false},
        {"viewBox <svg/>", false},
        {"<html><svg viewBox=\"0 0 1 1\"/></html>", false},
        {"<svg viewBox=\"0 0 1 1\">\xFF</svg>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_svg_with_view_box(c.svg), c.passes) << c.svg;
    }
}

// The real tables, with one entry broken at a time.
struct BrokenAssets {
    // An empty path matches no icon, which is how the wording cases leave the icons whole.
    std::string broken_path;
    std::optional<std::string_view> broken_svg; // none: not embedded
    std::optional<std::pair<Language, TextKey>> empty_text;
    // Blank wording counts as empty, and the last character here is an ideographic space, so
    // trimming ASCII white space alone would not be enough.
    std::string_view empty_wording = " \t\xE3\x80\x80";

    // The caller keeps the standard output to check it; the error output is dropped when the call
    // returns.
    SmokeResult check(std::ostringstream& out) const {
        std::ostringstream err;
        return check_ui_assets(
            [this](std::string_view path) -> std::optional<std::string_view> {
                return path == broken_path ? broken_svg : icon_svg(path);
            },
            [this](Language language, TextKey key) -> std::string_view {
                if (empty_text && *empty_text == std::pair{language, key}) {
                    return empty_wording;
                }
                return model::ui_text(language, key);
            },
            SmokeOutput{out, err});
    }
};

TEST(SmokeUiAssets, FirstBrokenAssetEndsTheTestWithItsLine) {
    struct Case {
        BrokenAssets assets;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"icons/columns.svg", std::nullopt, {}}, "Columns: icons/columns.svg is not embedded"},
        {{"icons/logo.svg", "<svg width=\"1\"/>", {}},
         "Logo: icons/logo.svg is not an SVG with a viewBox"},
        {{"", std::nullopt, std::pair{Language::En, TextKey::RemoteAttachFailed}},
         "RemoteAttachFailed is empty in En"},
        {{"", std::nullopt, std::pair{Language::Vi, TextKey::AppName}}, "AppName is empty in Vi"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        const SmokeResult result = c.assets.check(out);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().alternate(), c.message);
        // Nothing is printed before a failure, so the totals can appear only after every check has
        // passed.
        EXPECT_EQ(out.str(), "") << c.message;
    }
}

TEST(SmokeUiAssets, UncheckedKeysMayBeEmptyAndTheRealTablesPass) {
    std::ostringstream out;
    // This key is blank in Vietnamese, yet the test passes because the check doesn't cover it.
    BrokenAssets assets{"", std::nullopt, std::pair{Language::Vi, TextKey::SignInSubtitle}};
    EXPECT_TRUE(assets.check(out));
    // The totals are fixed here: adding an icon or a checked string means changing this line.
    EXPECT_EQ(out.str(), "smoke-ui-assets: 28 icons, 69 strings x 2 languages\n"
                         "smoke-ui-assets: PASS\n");
}

TEST(SmokeFonts, HeaderTagsOfTrueTypeAndOpenType) {
    const auto bytes = [](std::string_view text) {
        // The span points into the text without copying it, which works because the literals live
        // as long as the program.
        return std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()),
                                          text.size());
    };
    // The length is given because the tag starts with a zero byte; without it the view would end
    // there and be empty.
    const std::string_view truetype("\x00\x01\x00\x00rest", 8);
    const std::array good{bytes(truetype), bytes("true...."), bytes("OTTO")};
    EXPECT_TRUE(check_font_header(good));
    // Three bytes can't hold the four-byte tag, and one bad font fails the set even after a good
    // one.
    const std::array short_file{bytes("OTTO"), bytes("OTT")};
    EXPECT_FALSE(check_font_header(short_file));
    const std::array other{bytes(truetype), bytes("wOFF....")};
    EXPECT_FALSE(check_font_header(other));
    EXPECT_TRUE(check_font_header(embedded_fonts()));
}

TEST(SmokePrompt, RowEndingInGreaterThanOrHoldingPs) {
    struct Case {
        const char* row;
        bool prompt;
    };
    // A ">" counts only as the last character before trailing white space. "PS" followed by a
    // space counts anywhere, even inside "xPS y", but a bare "PS" does not.
    const Case cases[] = {
        {"PS /home/me> ", true},
        {"PS>", true},
        {"user@host:~>  \t", true},
        {"xPS y", true},
        {"PS", false},
        {"   ", false},
        {"", false},
        {"a > b and more", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_prompt_row(c.row), c.prompt) << c.row;
    }
}

TEST(SmokeDialect, PowerShellCommandsOnlyForPowerShellPrograms) {
    // The program is recognised in any letter case, with a path and ".exe" around it. The shell
    // works out 6*7 itself, so korvan-ok-42 appears only in real output and not in the echo of the
    // typed command.
    EXPECT_EQ(shell_dialect("C:\\Windows\\PowerShell.exe").echo,
              "Write-Output ('korvan-ok-' + (6*7))");
    EXPECT_EQ(shell_dialect("/usr/bin/pwsh").width,
              "Write-Output ('cols-' + $Host.UI.RawUI.WindowSize.Width)");
    EXPECT_EQ(shell_dialect("/bin/bash").echo, "echo korvan-ok-$((6*7))");
    EXPECT_EQ(shell_dialect("zsh").unicode, "echo 'tiếng Việt'");
}

} // namespace
} // namespace korvan::app::smoke
