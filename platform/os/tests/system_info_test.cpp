/*
 * Checks the kernel release text, the mapping of single locale tags and the order in which locale
 * variables are asked.
 */
#include "scoped_environment.hpp"

#include <korvan/os/system_info.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvan::os {
namespace {

TEST(SystemInfo, OsVersionIsTheKernelRelease) {
    const std::string version = os_version();
    EXPECT_FALSE(version.empty());
    EXPECT_NE(version, "unknown");
}

TEST(SystemInfo, LocaleTagsGiveTheirLanguage) {
    struct Case {
        const char* tag;
        std::optional<std::uint16_t> id;
    };
    // "video" proves that the whole language part is compared, not its first two letters; ":vi"
    // proves that an empty first entry gives none and the second is not tried.
    const Case cases[] = {
        {"vi_VN.UTF-8", 0x042A}, {"vi", 0x042A},     {"vi:en", 0x042A},     {"en_US.UTF-8", 0x0409},
        {"de_DE@euro", 0x0409},  {"en:vi", 0x0409},  {"video", 0x0409},     {"C", std::nullopt},
        {"POSIX", std::nullopt}, {"", std::nullopt}, {":vi", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(language_id_of_locale(c.tag), c.id) << c.tag;
    }
}

TEST(SystemInfo, UiLanguageTakesTheFirstLocaleVariableThatNamesOne) {
    test::ScopedEnvironment environment;
    environment.set("LANGUAGE", std::nullopt);
    // An empty LC_ALL and a "C" in LC_MESSAGES are both passed over, each for its own reason,
    // before LANG answers.
    environment.set("LC_ALL", "");
    environment.set("LC_MESSAGES", "C");
    environment.set("LANG", "vi_VN.UTF-8");
    EXPECT_EQ(ui_language_id(), 0x042A);
    // LANGUAGE is asked first, and only its first entry counts, so the "vi" behind the colon
    // changes nothing.
    environment.set("LANGUAGE", "en_GB:vi");
    EXPECT_EQ(ui_language_id(), 0x0409);
    environment.set("LANGUAGE", std::nullopt);
    environment.set("LANG", std::nullopt);
    EXPECT_EQ(ui_language_id(), std::nullopt);
}

} // namespace
} // namespace korvan::os
