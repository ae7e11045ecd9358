// The same bytes give the same visible text here and in libvterm, for the features both have:
// captured sessions of `ls --color`, vim and htop (recorded with script(1) at 80x24), and a
// synthetic stream of editing and scrolling sequences. The text is compared after every chunk, so
// a difference shows where it starts.

#include "reference_terminal.hpp"
#include "support.hpp"

#include <fstream>
#include <sstream>

namespace korvan::vt {
namespace {

using testing::escape_bytes;
using testing::ReferenceTerminal;
using testing::TestTerminal;

std::string read_corpus(const std::string& name) {
    std::ifstream in(std::string(KORVAN_VT_CORPUS_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string synthetic_stream() {
    std::string s;
    s += "\x1b[2J\x1b[Hplain text\r\n\x1b[1;32mgreen\x1b[0m and \x1b[38;5;200mindexed\x1b[m\r\n";
    s += "\x1b[5;15r\x1b[15;1H";
    for (int i = 0; i < 40; ++i) {
        s += "scrolled line " + std::to_string(i) + "\r\n";
    }
    s += "\x1b[r\x1b[3;10H\x1b[5@INSERTED\x1b[2P\x1b[4X\x1b[K";
    s += "\x1b[10;1H\x1b[3L\x1b[12;1H\x1b[2M\x1b[1;40Hwide \xe4\xbd\xa0\xe5\xa5\xbd end";
    s += "\x1b[20;75Hwrap-around text that continues";
    s += "\x1b(0\x1b[22;1Hlqqqk\x1b(B\x1b[23;1H\ttab\tstops\x1b[3g\x1b[24;1Hcafe\xcc\x81";
    s += "\x1b[?1049h\x1b[Halternate\x1b[?1049l\x1b[1;1H\x1b[1J\x1b[2;5H\x1b[2K";
    return s;
}

void compare(const std::string& name, const std::string& bytes) {
    SCOPED_TRACE(name);
    TestTerminal ours(80, 24, 10 * 1024 * 1024);
    ReferenceTerminal reference(80, 24, 10 * 1024 * 1024);
    constexpr std::size_t kChunk = 256;
    std::size_t most_rows = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
        const std::string_view chunk = std::string_view(bytes).substr(at, kChunk);
        ours.write(chunk);
        reference.write(chunk);
        const auto expected = reference.lines();
        const auto actual = ours.lines();
        most_rows = std::max(most_rows, expected.size());
        if (actual != expected) {
            ADD_FAILURE() << "after byte " << at + chunk.size() << " (chunk \""
                          << escape_bytes(chunk) << "\")";
            EXPECT_EQ(actual, expected);
            return;
        }
    }
    EXPECT_GT(most_rows, 5u) << "the stream should show text to compare";
}

TEST(Differential, CapturedSessionsAndSyntheticStream) {
    compare("ls --color", read_corpus("ls.typescript"));
    compare("vim", read_corpus("vim.typescript"));
    compare("htop", read_corpus("htop.typescript"));
    compare("synthetic", synthetic_stream());
}

} // namespace
} // namespace korvan::vt
