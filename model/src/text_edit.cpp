/*
 * Edits a single line of UTF-8 text with a selection, an input-method marked range and an optional
 * masked mode. Input passes through sanitize_input and then splice, which changes the bytes but
 * not the selection or mark, so each caller resets those afterwards. Offsets are bytes internally;
 * conversions to UTF-16 and to displayed text happen at the edges, and incoming offsets are
 * clamped to character boundaries. In masked mode the text is shown as bullets and is not handed
 * out by the copy, cut or UTF-16 text queries.
 */
#include <korvan/base/result.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/model/text_edit.hpp>

#include <algorithm>

namespace korvan::model {

namespace {

constexpr std::string_view bullet = "\u2022";
constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

} // namespace

// Makes input fit one line: tabs and line breaks become spaces, other control characters vanish,
// and invalid bytes become the replacement character. Each break counts separately, so "a\r\nb"
// gives two spaces between the letters.
base::SecretString sanitize_input(std::string_view text) {
    base::SecretString out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const auto decoded = base::decode_utf8_at(text, offset);
        const std::string_view bytes = text.substr(offset, decoded.length);
        offset += decoded.length;
        // Tested before is_control, which would otherwise drop these characters and join the words
        // around them.
        if (decoded.code_point == '\t' || decoded.code_point == '\n' ||
            decoded.code_point == '\r') {
            out.push_back(' ');
        } else if (base::is_control(decoded.code_point)) {
            continue;
        } else if (!decoded.valid) {
            out.append(replacement_utf8);
        } else {
            out.append(bytes);
        }
    }
    return out;
}

TextEdit::TextEdit(TextMasking masking) : masked_(masking == TextMasking::Masked) {
    if (masked_) {
        // Room reserved up front lets typing within it proceed without moving the text to a new
        // buffer.
        text_.reserve(masked_reserve);
    }
}

std::size_t TextEdit::clamp(std::size_t offset) const {
    return base::floor_char_boundary(text(), offset);
}

// Also puts the ends in order, which splice requires.
ByteRange TextEdit::clamp(ByteRange range) const {
    const std::size_t start = clamp(range.start);
    const std::size_t end = clamp(range.end);
    return {std::min(start, end), std::max(start, end)};
}

std::optional<ByteRange> TextEdit::marked_range() const {
    if (!marked_) {
        return std::nullopt;
    }
    return clamp(*marked_);
}

std::string TextEdit::display_text() const {
    if (!masked_) {
        return std::string(text());
    }
    std::string out;
    // One bullet per code point, so the display has the same character count as the text but none
    // of its content.
    const std::size_t count = base::count_characters(text());
    out.reserve(count * bullet.size());
    for (std::size_t index = 0; index < count; ++index) {
        out += bullet;
    }
    return out;
}

std::size_t TextEdit::display_offset(std::size_t offset) const {
    offset = clamp(offset);
    if (!masked_) {
        return offset;
    }
    // Masked offsets count whole bullets: after two characters the display offset is twice the
    // bullet's byte length, however long those characters are in the text.
    return bullet.size() * base::count_characters(text().substr(0, offset));
}

ByteRange TextEdit::display_range(ByteRange range) const {
    return {display_offset(range.start), display_offset(range.end)};
}

std::size_t TextEdit::text_offset_from_display(std::size_t display_offset) const {
    if (!masked_) {
        return clamp(display_offset);
    }
    // Division rounds down, so an offset inside a bullet maps to the start of its character. With
    // 3-byte bullets, 7 / 3 gives 2 characters, which the loop then walks in the real text.
    const std::size_t chars = display_offset / bullet.size();
    std::size_t offset = 0;
    for (std::size_t index = 0; index < chars && offset < text_.size(); ++index) {
        offset += base::decode_utf8_at(text(), offset).length;
    }
    return offset;
}

std::size_t TextEdit::offset_to_utf16(std::size_t offset) const {
    return base::utf16_offset_from_utf8(text(), clamp(offset));
}

Utf16Range TextEdit::range_to_utf16(ByteRange range) const {
    return {offset_to_utf16(range.start), offset_to_utf16(range.end)};
}

ByteRange TextEdit::offset_from_utf16(Utf16Range range) const {
    return {base::utf8_offset_from_utf16(text(), range.start),
            base::utf8_offset_from_utf16(text(), range.end)};
}

std::optional<std::pair<std::string, Utf16Range>>
TextEdit::text_for_utf16_range(Utf16Range range) const {
    if (masked_) {
        return std::nullopt;
    }
    const ByteRange bytes = offset_from_utf16(range);
    // A reversed range collapses to its end, which gives empty text and keeps the length
    // subtraction from wrapping around.
    const std::size_t start = std::min(bytes.start, bytes.end);
    return std::pair{std::string(text().substr(start, bytes.end - start)),
                     range_to_utf16({start, bytes.end})};
}

// Picks the range to replace: the explicit one, else the marked text, else the selection.
ByteRange TextEdit::target_of(std::optional<Utf16Range> range) const {
    if (range) {
        return clamp(offset_from_utf16(*range));
    }
    if (marked_) {
        return clamp(*marked_);
    }
    return selection();
}

void TextEdit::replace_utf16_range(std::optional<Utf16Range> range, std::string_view input) {
    // Without this an empty commit with nothing marked would delete the selection.
    if (input.empty() && !range && !marked_) {
        return;
    }
    replace_range(target_of(range), input);
    marked_.reset();
}

// Replaces the target and marks what was inserted as still being composed, so the next call
// without a range replaces it. `selection` is relative to the inserted text, not to the whole
// text.
void TextEdit::replace_and_mark_utf16_range(std::optional<Utf16Range> range, std::string_view input,
                                            std::optional<Utf16Range> selection) {
    const ByteRange target = target_of(range);
    const base::SecretString sanitized = sanitize_input(input);
    const std::size_t inserted = splice(target, sanitized.view());
    if (inserted == 0) {
        marked_.reset();
    } else {
        marked_ = ByteRange{target.start, target.start + inserted};
    }
    if (selection) {
        // Measured on the text as stored, after sanitizing, because that may differ in length from
        // `input`.
        const std::string_view placed = text().substr(target.start, inserted);
        const std::size_t first = base::utf8_offset_from_utf16(placed, selection->start);
        const std::size_t second = base::utf8_offset_from_utf16(placed, selection->end);
        start_ = target.start + std::min(first, second);
        end_ = target.start + std::max(first, second);
    } else {
        start_ = end_ = target.start + inserted;
    }
    reversed_ = false;
}

void TextEdit::insert(std::string_view input) {
    replace_range(selection(), input);
    marked_.reset();
}

void TextEdit::replace_range(ByteRange range, std::string_view input) {
    const ByteRange target = clamp(range);
    const base::SecretString sanitized = sanitize_input(input);
    collapse_to(target.start + splice(target, sanitized.view()));
}

// Callers must pass an ordered range on character boundaries, and `replacement` must not point
// into text_, which is changed before it is read.
std::size_t TextEdit::splice(ByteRange range, std::string_view replacement) {
    base::invariant(range.start <= range.end && range.end <= text_.size() &&
                        base::is_char_boundary(text(), range.start) &&
                        base::is_char_boundary(text(), range.end),
                    "a text edit range lies on character boundaries");
    const auto first = text_.begin() + static_cast<std::ptrdiff_t>(range.start);
    text_.erase(first, text_.begin() + static_cast<std::ptrdiff_t>(range.end));
    // Growing the storage goes through the zeroing allocator, which wipes the old buffer.
    text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(range.start), replacement.begin(),
                 replacement.end());
    return replacement.size();
}

// Steps back over zero-width characters to the one they attach to. For "e" followed by U+0301 (2
// bytes), offset 3 first reaches 1, then 0, so the caret does not stop between them.
std::size_t TextEdit::previous_position(std::size_t offset) const {
    offset = clamp(offset);
    while (offset > 0) {
        std::size_t before = offset - 1;
        while (!base::is_char_boundary(text(), before)) {
            --before;
        }
        if (!is_zero_width(base::decode_utf8_at(text(), before).code_point)) {
            return before;
        }
        offset = before;
    }
    return 0;
}

// Counterpart of previous_position: one character plus the zero-width ones that follow it.
std::size_t TextEdit::next_position(std::size_t offset) const {
    offset = clamp(offset);
    if (offset == text_.size()) {
        return offset;
    }
    offset += base::decode_utf8_at(text(), offset).length;
    while (offset < text_.size()) {
        const auto decoded = base::decode_utf8_at(text(), offset);
        if (!is_zero_width(decoded.code_point)) {
            break;
        }
        offset += decoded.length;
    }
    return offset;
}

void TextEdit::collapse_to(std::size_t offset) {
    start_ = end_ = offset;
    reversed_ = false;
}

// reversed_ tells which end is the caret. If the caret crosses the fixed end, the ends swap and
// the flag flips: 2..5 with the caret moved from 5 to 1 becomes 1..2, reversed.
void TextEdit::move_caret_side(std::size_t caret) {
    (reversed_ ? start_ : end_) = caret;
    if (start_ > end_) {
        std::swap(start_, end_);
        reversed_ = !reversed_;
    }
}

void TextEdit::backspace() {
    if (start_ == end_) {
        // Extends the selection over the previous character, so one replace_range covers both
        // cases. At the start of the text it stays empty and nothing is removed.
        select_left();
    }
    replace_range(selection(), "");
    marked_.reset();
}

void TextEdit::delete_forward() {
    if (start_ == end_) {
        select_right();
    }
    replace_range(selection(), "");
    marked_.reset();
}

void TextEdit::move_left() {
    // With a selection, the caret goes to its near edge without moving a further character.
    collapse_to(start_ != end_ ? start_ : previous_position(start_));
}

void TextEdit::move_right() {
    collapse_to(start_ != end_ ? end_ : next_position(end_));
}

void TextEdit::move_to_start() {
    collapse_to(0);
}

void TextEdit::move_to_end() {
    collapse_to(text_.size());
}

void TextEdit::select_left() {
    move_caret_side(previous_position(reversed_ ? start_ : end_));
}

void TextEdit::select_right() {
    move_caret_side(next_position(reversed_ ? start_ : end_));
}

void TextEdit::select_to(std::size_t offset) {
    move_caret_side(clamp(offset));
}

void TextEdit::select_all() {
    start_ = 0;
    end_ = text_.size();
    reversed_ = false;
}

void TextEdit::set_caret(std::size_t offset) {
    collapse_to(clamp(offset));
}

std::optional<std::string> TextEdit::selected_text() const {
    if (masked_ || start_ == end_) {
        return std::nullopt;
    }
    return std::string(text().substr(start_, end_ - start_));
}

std::optional<std::string> TextEdit::cut() {
    // Empty for masked text, so cutting there neither returns nor removes anything.
    auto taken = selected_text();
    if (taken) {
        replace_range(selection(), "");
        marked_.reset();
    }
    return taken;
}

void TextEdit::clear() {
    wipe_text();
    reversed_ = false;
}

void TextEdit::wipe_text() {
    // Wipes the full capacity, not just the size, since earlier deletions can leave old bytes
    // behind the current end. It must come before clear().
    base::secure_wipe(text_.data(), text_.capacity());
    text_.clear();
    // Offsets into the old text would point past the empty one.
    marked_.reset();
    start_ = end_ = 0;
}

void TextEdit::wipe_if_masked() {
    if (masked_) {
        wipe_text();
    }
}

} // namespace korvan::model
