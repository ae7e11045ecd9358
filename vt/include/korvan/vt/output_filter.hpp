#pragma once

// The two rewrites program output goes through before the emulator sees it: 8-bit C1 string
// introducers outside UTF-8 sequences become their ESC forms, and empty graphics commands
// (ESC _ G ESC \) are dropped.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvan::vt {

class OutputFilter {
public:
    // The bytes to hand to the emulator: `input` itself when nothing needs rewriting (the common
    // case, no copy), otherwise a view of `scratch`, which is reused across calls.
    std::string_view apply(std::string_view input, std::string& scratch);

private:
    // `result` without its empty graphics commands, in `scratch` (`result` may view it).
    static std::string_view drop_empty_graphics(std::string_view result, std::string& scratch);

    // Continuation bytes still expected from a UTF-8 sequence cut at the end of the previous
    // input (0..3), so a character split between two writes is not taken for controls.
    std::uint8_t utf8_pending_ = 0;
};

} // namespace korvan::vt
