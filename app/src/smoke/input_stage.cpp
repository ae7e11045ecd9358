#include "offline_stages.hpp"
#include "shell_io.hpp"

#include <korvan/base/debug_text.hpp>
#include <korvan/vt/paste.hpp>
#include <korvan/vt/terminal_core.hpp>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace korvan::app::smoke {

namespace {

// Private mode 2004: the program asks for pastes between ESC [200~ and ESC [201~.
constexpr std::uint16_t bracketed_paste_mode = 2004;

// A paste that carries the end marker itself and ends in a line feed.
constexpr std::string_view pasted = "echo a\x1b[201~b\n";
// The marker inside is gone, the line feed is a carriage return, and the whole is bracketed.
constexpr std::string_view pasted_sent = "\x1b[200~echo ab\r\x1b[201~";
// What an input method commits at once: 14 bytes of UTF-8.
constexpr std::string_view committed = "ti\xe1\xba\xbfng Vi\xe1\xbb\x87t";
// Two double-width characters on the first row, a line break, and a second row.
constexpr std::string_view copied_output = "ab\xe6\xbc\xa2\xe5\xad\x97"
                                           "c\r\nok";

} // namespace

void FakePtyWriter::write(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes);
}

std::expected<void, vt::TerminalError> FakePtyWriter::resize(std::uint16_t, std::uint16_t,
                                                             std::uint32_t, std::uint32_t) {
    return {};
}

bool FakePtyWriter::is_closed() {
    return false;
}

std::vector<std::string> FakePtyWriter::writes() const {
    const std::lock_guard lock(mutex_);
    return writes_;
}

std::string debug_writes(const std::vector<std::string>& writes) {
    std::string text = "[";
    for (std::size_t index = 0; index < writes.size(); ++index) {
        text += index == 0 ? "[" : ", [";
        for (std::size_t offset = 0; offset < writes[index].size(); ++offset) {
            if (offset != 0) {
                text += ", ";
            }
            text += std::to_string(static_cast<unsigned char>(writes[index][offset]));
        }
        text += ']';
    }
    text += ']';
    return text;
}

SmokeResult judge_bracketed_paste(const std::vector<std::string>& writes) {
    if (writes.size() != 1 || writes[0] != pasted_sent) {
        return std::unexpected(
            SmokeError{fmt::format("bracketed paste: {}", debug_writes(writes)), {}});
    }
    return {};
}

SmokeResult judge_ime_commit(const std::vector<std::string>& writes) {
    if (writes.size() != 2 || writes[1] != committed) {
        return std::unexpected(SmokeError{fmt::format("IME commit: {}", debug_writes(writes)), {}});
    }
    return {};
}

SmokeResult judge_copy(const std::optional<std::string>& copied) {
    if (!copied || *copied != copied_output) {
        const std::string shown = copied ? "Some(" + base::debug_quoted(*copied) + ")" : "None";
        return std::unexpected(SmokeError{fmt::format("copy: {}", shown), {}});
    }
    return {};
}

SmokeResult run_input_smoke(SmokeOutput output) {
    auto writer = std::make_shared<FakePtyWriter>();
    auto terminal = vt::TerminalCore::create(writer, 80, 24, true);
    if (!terminal) {
        return std::unexpected(from_terminal_error(terminal.error()));
    }

    terminal->terminal().write("\x1b[?2004h");
    if (!terminal->terminal().mode(bracketed_paste_mode, false)) {
        return std::unexpected(SmokeError{"mode 2004 not set", {}});
    }
    terminal->paste(pasted);
    if (auto judged = judge_bracketed_paste(writer->writes()); !judged) {
        return judged;
    }

    // The terminal view hands a commit to the host as it came, after scrolling to the bottom.
    terminal->terminal().scroll_to_bottom();
    terminal->host()->write(committed);
    if (auto judged = judge_ime_commit(writer->writes()); !judged) {
        return judged;
    }

    terminal->terminal().write(copied_output);
    const auto selected = terminal->terminal().selection_text(0, 0, 1, 1);
    const std::optional<std::string> copied =
        selected ? std::optional<std::string>(vt::to_crlf(*selected)) : std::nullopt;
    if (auto judged = judge_copy(copied); !judged) {
        return judged;
    }

    output.out << "smoke-input: bracketed paste, IME commit (one UTF-8 write), copy ok\n"
               << std::flush;
    return {};
}

} // namespace korvan::app::smoke
