// The view's pure helpers: the status panel's record, the window title, preedit substrings and
// the merging of remote output.

#include <korvan/app/ui/term_view.hpp>
#include <korvan/base/utf8.hpp>

#include <algorithm>

namespace korvan::app {

using model::TextKey;

// Picks one key by priority: a link error first, then the connected state, then the other phases.
// The texts that explain it are gathered alongside and cleaned at the end. Nothing is returned
// when the panel has nothing to show.
std::optional<TerminalStatus> terminal_status_message(const SessionStatus& status, bool attached,
                                                      model::Language language) {
    std::vector<std::string> details;
    TextKey key = TextKey::Connecting;
    if (status.error) {
        if (const auto* pairing = std::get_if<LinkCheckError::NeedsPairing>(&status.error->value)) {
            details.push_back(pairing->text);
            key = TextKey::NeedsPairing;
        } else {
            key = TextKey::FingerprintMismatch;
        }
    } else if (status.phase.is<RemoteConnectionState::Connected>()) {
        // When connected, an attach error counts only while the pane is not attached. This return
        // comes before the save error is looked at, so a save error alone does not bring up the
        // panel.
        if (attached || !status.attach_error) {
            return std::nullopt;
        }
        details.push_back(*status.attach_error);
        key = TextKey::RemoteAttachFailed;
    } else {
        // A key already chosen in `shown` takes precedence over the one derived from the phase.
        if (status.shown) {
            key = *status.shown;
        } else {
            if (status.phase.is<RemoteConnectionState::Reconnecting>()) {
                key = TextKey::Reconnecting;
            } else if (status.phase.is<RemoteConnectionState::Offline>()) {
                key = TextKey::Offline;
            } else if (status.phase.is<RemoteConnectionState::Ended>()) {
                key = TextKey::RemoteEnded;
            } else {
                key = TextKey::Connecting;
            }
        }
        // The reason belongs to reconnecting only, whether that key came from `shown` or from the
        // phase. An attach error is added for any key in this branch.
        if (key == TextKey::Reconnecting && status.reason) {
            details.push_back(*status.reason);
        }
        if (status.attach_error) {
            details.push_back(*status.attach_error);
        }
    }
    if (status.save_error) {
        details.push_back(model::save_access_failed_message(language, *status.save_error));
    }
    TerminalStatus result;
    for (const std::string& detail : details) {
        // Blank details are left out, so they make no empty lines. The others are trimmed and
        // shortened like a tab title.
        if (!base::trim_white_space(detail).empty()) {
            result.details.push_back(remote_tab_title(detail));
        }
    }
    switch (key) {
    case TextKey::Connecting:
    case TextKey::Reconnecting:
    case TextKey::RemoteAttachFailed:
        result.tone = 0;
        break;
    case TextKey::Error:
    case TextKey::FingerprintMismatch:
    case TextKey::NeedsPairing:
        result.tone = 2;
        break;
    // Covers the remaining keys, among them Offline and RemoteEnded, and whatever else `shown` may
    // hold.
    default:
        result.tone = 1;
        break;
    }
    result.key = key;
    return result;
}

namespace {

// Controls removed, trimmed, then cut to 80 characters (so it may end in a space).
std::string clean_title(std::string_view text) {
    std::string kept;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const base::DecodedChar decoded = base::decode_utf8_at(text, offset);
        if (!base::is_control(decoded.code_point)) {
            kept.append(text.substr(offset, decoded.length));
        }
        offset += decoded.length;
    }
    // Trimming follows the removal of controls, so spaces that were hidden behind a control at
    // either end go too.
    return std::string(base::first_characters(base::trim_white_space(kept), 80));
}

} // namespace

// With `accessibility` set, the row text is tried first and the title is the fallback; otherwise
// only the title is used. The test is made on the cleaned text, so a title of nothing but spaces
// or controls leaves the bare application name.
std::string window_title(const std::optional<std::string>& title, std::string_view row_text,
                         bool accessibility) {
    std::string candidate = accessibility ? clean_title(row_text) : std::string();
    if (candidate.empty() && title) {
        candidate = clean_title(*title);
    }
    if (candidate.empty()) {
        return "Korvan";
    }
    return candidate + " - Korvan";
}

namespace {

// The byte offset of the first character at which the UTF-16 count before it reaches `units`;
// inside a surrogate pair that is the end of the character, past the end the end of the text.
std::size_t byte_offset_for_utf16(std::string_view text, std::size_t units) {
    std::size_t offset = 0;
    std::size_t counted = 0;
    while (offset < text.size() && counted < units) {
        const base::DecodedChar decoded = base::decode_utf8_at(text, offset);
        // Characters from 0x10000 up take two UTF-16 units. In "a😀b", units = 1 gives byte 1,
        // while units = 2 falls inside the pair and gives byte 5, after the emoji.
        counted += decoded.code_point >= 0x10000 ? 2 : 1;
        offset += decoded.length;
    }
    return offset;
}

} // namespace

// Returns the part of the preedit between two UTF-16 offsets, together with the offsets really
// used. These can differ from the request: for "a😀b", 2 to 4 gives "b" with 3 and 4.
std::tuple<std::string, std::size_t, std::size_t>
utf16_substring(const TermView& view, std::size_t start, std::size_t end) {
    if (!view.preedit) {
        return {"", 0, 0};
    }
    const std::string& text = *view.preedit;
    const std::size_t first = byte_offset_for_utf16(text, start);
    // An end before the start becomes an empty range; without the maximum, `last - first` would
    // wrap around.
    const std::size_t last = std::max(first, byte_offset_for_utf16(text, end));
    return {text.substr(first, last - first), base::utf16_offset_from_utf8(text, first),
            base::utf16_offset_from_utf8(text, last)};
}

// Joins only neighbouring outputs, since an update of another kind between them must keep its
// place. Output "ab", Output "c", Reset, Output "d" becomes "abc", Reset, "d". A replay is not
// merged.
std::vector<RemotePaneUpdate> coalesce_output_events(std::vector<RemotePaneUpdate> updates) {
    std::vector<RemotePaneUpdate> merged;
    merged.reserve(updates.size());
    for (RemotePaneUpdate& update : updates) {
        auto* output = std::get_if<RemotePaneUpdate::Output>(&update.value);
        auto* last =
            merged.empty() ? nullptr : std::get_if<RemotePaneUpdate::Output>(&merged.back().value);
        if (output && last) {
            last->bytes += output->bytes;
        } else {
            merged.push_back(std::move(update));
        }
    }
    return merged;
}

} // namespace korvan::app
