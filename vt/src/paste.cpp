#include <korvan/vt/paste.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

namespace korvan::vt {

namespace {

constexpr std::string_view paste_start = "\x1b[200~";
constexpr std::string_view paste_end = "\x1b[201~";
constexpr std::size_t marker_size = paste_end.size();

enum class ByteKind : std::uint8_t { Plain, CarriageReturn, LineFeed, Escape, MarkerByte };

// The bytes a paste treats apart: line breaks, and the bytes markers are made of.
constexpr std::array<ByteKind, 256> byte_kinds = [] {
    std::array<ByteKind, 256> kinds{};
    kinds['\r'] = ByteKind::CarriageReturn;
    kinds['\n'] = ByteKind::LineFeed;
    kinds['\x1b'] = ByteKind::Escape;
    for (const unsigned char byte : {'[', '0', '1', '2', '~'}) {
        kinds[byte] = ByteKind::MarkerByte;
    }
    return kinds;
}();

ByteKind kind_of(char byte) {
    return byte_kinds[static_cast<unsigned char>(byte)];
}

// Whether the six bytes at `at` are ESC [200~ or ESC [201~.
bool is_marker(const char* at) {
    return at[0] == '\x1b' && at[1] == '[' && at[2] == '2' && at[3] == '0' &&
           (at[4] == '0' || at[4] == '1') && at[5] == '~';
}

} // namespace

std::string replace_crlf(std::string_view text, char replacement) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n') {
            out.push_back(replacement);
            ++index;
        } else {
            out.push_back(text[index]);
        }
    }
    return out;
}

std::string to_crlf(std::string_view text) {
    const std::string unified = replace_crlf(text, '\n');
    std::string out;
    out.reserve(unified.size() + unified.size() / 8);
    for (const char byte : unified) {
        if (byte == '\n') {
            out += "\r\n";
        } else {
            out.push_back(byte);
        }
    }
    return out;
}

void PasteSlices::give(std::string& out, std::string_view bytes) {
    if (!started_) {
        started_ = true;
        if (bracketed_) {
            out += paste_start;
        }
    }
    out += bytes;
}

void PasteSlices::give_held(std::string& out) {
    if (!held_.empty()) {
        give(out, held_);
        held_.clear();
    }
}

bool PasteSlices::next(std::string& out, std::size_t budget) {
    if (done_) {
        return false;
    }
    // A marker inside the text would end the bracketed paste early and let the rest run as
    // typed input, so each is removed as soon as its last byte comes; a removal can join the
    // pieces of another, which goes in its turn. A marker is made of markers' bytes from an ESC
    // on, so only such a run, held back, can ever lose bytes: a byte that is not a marker's makes
    // everything before it final, and so does a marker's byte with nothing held before it.
    const std::size_t end = text_.size() - read_ > budget ? read_ + budget : text_.size();
    const char* const data = text_.data();
    std::size_t at = read_;
    while (at < end) {
        std::size_t run = at;
        if (held_.empty()) {
            while (run < end && (kind_of(data[run]) == ByteKind::Plain ||
                                 kind_of(data[run]) == ByteKind::MarkerByte)) {
                ++run;
            }
        } else {
            while (run < end && kind_of(data[run]) == ByteKind::Plain) {
                ++run;
            }
        }
        if (run != at) {
            give_held(out);
            give(out, text_.substr(at, run - at));
            at = run;
            continue;
        }
        const char byte = data[at++];
        switch (kind_of(byte)) {
        case ByteKind::CarriageReturn:
            if (at < text_.size() && data[at] == '\n') {
                ++at; // CR LF becomes one CR; the LF may lie past this slice
            }
            [[fallthrough]];
        case ByteKind::LineFeed:
            give_held(out);
            give(out, "\r");
            break;
        case ByteKind::Escape:
        case ByteKind::MarkerByte:
            held_.push_back(byte);
            if (byte == '~' && held_.size() >= marker_size &&
                is_marker(held_.data() + held_.size() - marker_size)) {
                held_.resize(held_.size() - marker_size);
            }
            break;
        case ByteKind::Plain:
            break; // taken by the run above
        }
    }
    read_ = at;
    if (read_ < text_.size()) {
        return true;
    }
    give_held(out);
    if (started_ && bracketed_) {
        out += paste_end;
    }
    done_ = true;
    return false;
}

std::size_t PasteSlices::remaining() const noexcept {
    if (done_) {
        return 0;
    }
    std::size_t markers = 0;
    if (bracketed_) {
        markers = started_ ? marker_size : 2 * marker_size;
    }
    return text_.size() - read_ + held_.size() + markers;
}

std::string prepare_paste(std::string_view text, bool bracketed) {
    std::string out;
    out.reserve(text.size() + 2 * marker_size);
    PasteSlices slices(text, bracketed);
    (void)slices.next(out, text.size());
    return out;
}

bool paste_is_empty(std::string_view text) {
    // Line breaks and every other byte go out; only markers can vanish whole.
    const bool only_marker_bytes = std::all_of(text.begin(), text.end(), [](char byte) {
        return kind_of(byte) == ByteKind::Escape || kind_of(byte) == ByteKind::MarkerByte;
    });
    return only_marker_bytes && prepare_paste(text, false).empty();
}

} // namespace korvan::vt
