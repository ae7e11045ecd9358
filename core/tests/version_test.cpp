/*
 * Pins down which texts parse_semver accepts and how version_is_older orders them. The two meet in
 * the last rows of the order table: a side that does not parse makes the answer false, so an
 * unreadable version never counts as older.
 */
#include <korvan/core/version.hpp>

#include <gtest/gtest.h>

namespace korvan::core {
namespace {

TEST(SemVersionTest, ParsesTheStrictGrammar) {
    // The identifier 11 becomes a number while x-y stays text, and the build part leaves no trace
    // in the parsed value.
    const auto parsed = parse_semver("1.7.0-beta.11.x-y+build.5");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (SemVersion{1, 7, 0, {std::string("beta"), 11u, std::string("x-y")}}));
    // The largest 64-bit value still fits; one more is among the rejected texts below.
    EXPECT_EQ(parse_semver("18446744073709551615.0.0")->major, 18446744073709551615u);

    for (const char* text : {"01.7.0", "1.7", "1.7.0.0", "v1.7.0", "1.7.0-", "1.7.0+", "", " 1.7.0",
                             "1.7.0 ", "1.7.0-01", "1.7.0-a..b", "1.7.0+a..b", "1.7.0-a_b",
                             "18446744073709551616.0.0", "1.-7.0"}) {
        EXPECT_FALSE(parse_semver(text).has_value()) << text;
    }
}

struct OrderCase {
    const char* a;
    const char* b;
    bool older;
};

TEST(SemVersionTest, OrdersByPrecedence) {
    // Numeric identifiers compare as numbers, so beta.2 is older than beta.11 although "11" sorts
    // before "2" as text.
    const OrderCase cases[] = {
        {"1.7.0", "1.8.0", true},
        {"1.7.0", "1.7.1", true},
        {"1.9.9", "2.0.0", true},
        {"1.7.0", "1.7.0", false},
        {"1.7.0", "1.7.0+build.5", false},
        {"1.8.0", "1.7.0", false},
        {"1.7.0-beta.2", "1.7.0", true},
        {"1.7.0-beta.2", "1.7.0-beta.11", true},
        {"1.7.0-beta.2", "1.7.0-beta.2.1", true},
        {"1.7.0-1", "1.7.0-alpha", true},
        {"1.7.0-alpha", "1.7.0-beta", true},
        {"1.7.0-alpha", "1.7.0-alphabet", true},
        {"1.7.0-Beta", "1.7.0-alpha", true}, // ASCII order: capitals first
        {"1.7.0", "1.7.0-rc.1", false},
        {"1.7.0-rc.1", "1.7.0-rc.1", false},
        {"10.0.0", "9.0.0", false}, // numeric, not textual
        {"", "1.0.0", false},
        {"1.0.0", "01.7.0", false},
        {"v1.0.0", "2.0.0", false},
    };
    for (const OrderCase& test : cases) {
        EXPECT_EQ(version_is_older(test.a, std::string(test.b)), test.older)
            << test.a << " < " << test.b;
    }
    // An absent version also answers false.
    EXPECT_FALSE(version_is_older("1.0.0", std::nullopt));
}

} // namespace
} // namespace korvan::core
