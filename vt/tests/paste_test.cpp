#include <korvan/vt/paste.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
        {"markers nested three deep", prepare_paste("a\x1b[2\x1b[20\x1b[201~0~01~b", false), "ab"},
        {"a marker split by CR LF stays apart", prepare_paste("\x1b[20\r\n0~", false),
         "\x1b[20\r0~"},
        {"to_crlf", to_crlf("a\nb\r\nc"), "a\r\nb\r\nc"},
        {"to_crlf keeps a lone CR", to_crlf("a\rb\n"), "a\rb\r\n"},
        {"replace_crlf", replace_crlf("a\r\n\r\r\n\n", '|'), "a|\r|\n"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(test.actual, test.expected) << test.name;
    }
}

// Removal was quadratic: every marker removed moved the rest of the text, and a repeat pass
// searched it all again. 8 MB of end markers from a web page froze the window for minutes.
TEST(Paste, EightMegabytesOfMarkersAreRemovedInOnePass) {
    std::string text;
    for (int i = 0; i < (8 << 20) / 6; ++i) {
        text += "\x1b[201~";
    }
    text += "x";
    const auto started = std::chrono::steady_clock::now();
    const std::string prepared = prepare_paste(text, true);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(prepared, "\x1b[200~x\x1b[201~");
    EXPECT_LT(elapsed, std::chrono::milliseconds(500));
    std::printf("8 MB of end markers removed in %.0f ms\n",
                std::chrono::duration<double, std::milli>(elapsed).count());
}

} // namespace
} // namespace korvan::vt
