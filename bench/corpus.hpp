#pragma once

// The generated corpora of the throughput benchmarks, one generator for the engine's figures and
// the whole window's alike, so that both measure the same bytes. A seed changes the bytes, not
// their kind.

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace korvan::bench {

// A small deterministic generator, so every run with one seed measures the same bytes.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// `bytes` (or a line more) of the corpus `kind`: "ascii", "sgr", "unicode", "region_scroll" or
// "long_osc"; an unknown kind gives nothing.
inline std::string corpus(const std::string& kind, std::size_t bytes, std::uint32_t seed) {
    std::string out;
    out.reserve(bytes + 4096);
    Lcg rng{seed};
    if (kind == "ascii") {
        while (out.size() < bytes) {
            const std::size_t length = 20 + rng.next() % 100;
            for (std::size_t i = 0; i < length; ++i) {
                out.push_back(static_cast<char>(0x20 + rng.next() % 95));
            }
            out += "\r\n";
        }
    } else if (kind == "sgr") {
        std::size_t column = 0;
        while (out.size() < bytes) {
            if (rng.next() % 2 == 0) {
                out += fmt::format("\x1b[38;5;{}m", rng.next() % 256);
            } else {
                out += fmt::format("\x1b[38;2;{};{};{}m", rng.next() % 256, rng.next() % 256,
                                   rng.next() % 256);
            }
            out.push_back(static_cast<char>('a' + rng.next() % 26));
            if (++column == 100) {
                out += "\x1b[0m\r\n";
                column = 0;
            }
        }
    } else if (kind == "unicode") {
        // CJK (wide), accented Latin (precomposed and combining) and emoji.
        const char* const words[] = {"\xe4\xbd\xa0\xe5\xa5\xbd",
                                     "\xe4\xb8\x96\xe7\x95\x8c",
                                     "caf\xc3\xa9",
                                     "cafe\xcc\x81",
                                     "\xc3\xa0\xc3\xa7\xc3\xb1",
                                     "\xf0\x9f\x98\x80",
                                     "\xf0\x9f\x9a\x80",
                                     "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"};
        std::size_t words_on_line = 0;
        while (out.size() < bytes) {
            out += words[rng.next() % std::size(words)];
            out.push_back(' ');
            if (++words_on_line == 12) {
                out += "\r\n";
                words_on_line = 0;
            }
        }
    } else if (kind == "region_scroll") {
        out = "\x1b[5;35r\x1b[35;1H";
        while (out.size() < bytes) {
            const std::size_t length = 20 + rng.next() % 90;
            for (std::size_t i = 0; i < length; ++i) {
                out.push_back(static_cast<char>('a' + rng.next() % 26));
            }
            out += "\r\n";
        }
        // Leaves the screen as it found it, for a pane that goes on after the corpus.
        out += "\x1b[r";
    } else if (kind == "long_osc") {
        while (out.size() < bytes) {
            std::string title(1000 + rng.next() % 3000, 'x');
            for (char& c : title) {
                c = static_cast<char>('a' + rng.next() % 26);
            }
            out += "\x1b]2;" + title + "\x07";
            out += "\x1b]8;;https://example.invalid/" + title.substr(0, 200) +
                   "\x1b\\link\x1b]8;;\x1b\\\r\n";
        }
    }
    return out;
}

} // namespace korvan::bench
