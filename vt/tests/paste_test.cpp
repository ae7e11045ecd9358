#include <korvan/vt/paste.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace korvan::vt {
namespace {

// The paste in slices of `budget` bytes of text, each slice appended as it comes; checks on the
// way that what is still to come never exceeds what the slices said was left.
std::string in_slices(std::string_view text, bool bracketed, std::size_t budget) {
    PasteSlices slices(text, bracketed);
    std::string out;
    const std::size_t total = prepare_paste(text, bracketed).size();
    bool more = true;
    while (more) {
        more = slices.next(out, budget);
        EXPECT_LE(total - std::min(total, out.size()), slices.remaining()) << budget;
    }
    EXPECT_EQ(slices.remaining(), 0u);
    EXPECT_FALSE(slices.next(out, budget));
    return out;
}

// What a paste sends, as plainly as it can be said: the bytes go on a stack one after another, a
// line break as one CR, and a marker is popped as soon as it lies on top.
std::string plain_paste(std::string_view text, bool bracketed) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char byte = text[at];
        if (byte == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
            ++at;
        } else if (byte == '\n') {
            byte = '\r';
        }
        out.push_back(byte);
        if (out.ends_with("\x1b[200~") || out.ends_with("\x1b[201~")) {
            out.resize(out.size() - 6);
        }
    }
    if (bracketed && !out.empty()) {
        out = "\x1b[200~" + out + "\x1b[201~";
    }
    return out;
}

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

// A paste written while it is still being read gives the same bytes in slices of any size, and
// never a byte that a later marker takes back; paste_is_empty agrees with what it gives.
TEST(Paste, SlicesOfAnySizeGiveThePreparedBytes) {
    const std::vector<std::string> texts{
        "a\r\nb\nc\r",
        "\x1b[20\x1b[201~0~x",
        "\x1b[200~rm -rf ~\x1b[201~\n",
        "\x1b[2\x1b[200~01~x",
        "\x1b[200~\x1b[201~",
        "a\x1b[2\x1b[20\x1b[201~0~01~b",
        "\x1b[20\r\n0~",
        "x\x1b[20",
        "[2001~ 0~ 12 \x1b\x1b[201~~",
        "",
    };
    for (const std::string& text : texts) {
        for (const bool bracketed : {false, true}) {
            const std::string expected = prepare_paste(text, bracketed);
            EXPECT_EQ(expected, plain_paste(text, bracketed)) << text;
            for (std::size_t budget = 1; budget <= text.size() + 1; ++budget) {
                EXPECT_EQ(in_slices(text, bracketed, budget), expected) << text << " " << budget;
            }
        }
        EXPECT_EQ(paste_is_empty(text), prepare_paste(text, false).empty()) << text;
    }
}

// Texts made of markers, their pieces and line breaks, where removals join pieces in every way,
// against the plain stack, whole and in random slices.
TEST(Paste, RandomTextsOfMarkerPiecesMatchThePlainStack) {
    const std::vector<std::string_view> pieces{
        "\x1b[200~", "\x1b[201~", "\x1b[20", "\x1b[2", "\x1b[", "\x1b", "[",  "2",    "0",
        "1",         "~",         "0~",      "1~",     "01~",   "\r",   "\n", "\r\n", "a"};
    std::mt19937 random(20240601);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (std::size_t count = random() % 12; count > 0; --count) {
            text += pieces[random() % pieces.size()];
        }
        const bool bracketed = random() % 2 == 0;
        const std::string expected = plain_paste(text, bracketed);
        ASSERT_EQ(prepare_paste(text, bracketed), expected) << round;
        ASSERT_EQ(in_slices(text, bracketed, 1 + random() % 8), expected) << round;
        ASSERT_EQ(paste_is_empty(text), plain_paste(text, false).empty()) << round;
    }
}

} // namespace
} // namespace korvan::vt
