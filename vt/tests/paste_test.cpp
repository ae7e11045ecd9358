#include <korvan/vt/paste.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::vt {
namespace {

TEST(Paste, LineBreaksAndMarkers) {
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"bracketed", prepare_paste("a\r\nb\nc", true), "\x1b[200~a\rb\rc\x1b[201~"},
        {"plain", prepare_paste("a\r\nb\nc\r", false), "a\rb\rc\r"},
        {"nested markers", prepare_paste("\x1b[20\x1b[201~0~x", false), "x"},
        {"both markers inside", prepare_paste("\x1b[200~rm -rf ~\x1b[201~\n", true),
         "\x1b[200~rm -rf ~\r\x1b[201~"},
        {"an end marker joined from pieces of a start marker",
         prepare_paste("\x1b[2\x1b[200~01~x", true), "\x1b[200~x\x1b[201~"},
        {"empty", prepare_paste("", true), ""},
        {"only markers", prepare_paste("\x1b[200~\x1b[201~", true), ""},
        {"to_crlf", to_crlf("a\nb\r\nc"), "a\r\nb\r\nc"},
        {"to_crlf keeps a lone CR", to_crlf("a\rb\n"), "a\rb\r\n"},
        {"replace_crlf", replace_crlf("a\r\n\r\r\n\n", '|'), "a|\r|\n"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(test.actual, test.expected) << test.name;
    }
}

} // namespace
} // namespace korvan::vt
