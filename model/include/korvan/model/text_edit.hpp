#pragma once

// The model behind every single-line text field: the text, a selection with a caret side, and the
// range an input method is composing. Offsets are UTF-8 byte offsets on character boundaries;
// towards the input method they are UTF-16 code units. Offsets from outside are clamped to the
// text and moved down to a character boundary, so no operation fails.
//
// A masked field (a password) shows one bullet per character and never hands its text out
// through selection, copy, cut or the input method's read-back. Every buffer that ever holds its
// text, the sanitised copies of inserted text included, comes from the zeroing allocator, so a
// text that outgrows its reserved room leaves no unwiped copy behind when its buffer grows.

#include <korvan/base/secret.hpp>
#include <korvan/model/text_units.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::model {

enum class TextMasking : bool { Plain, Masked };

// The text made fit for a single line: TAB, LF and CR become a space, every other control
// character is dropped, and ill-formed UTF-8 becomes U+FFFD.
base::SecretString sanitize_input(std::string_view text);

class TextEdit {
public:
    // A masked field reserves this much room up front.
    static constexpr std::size_t masked_reserve = 128;

    explicit TextEdit(TextMasking masking);
    TextEdit(TextEdit&&) noexcept = default;
    TextEdit& operator=(TextEdit&&) noexcept = default;
    TextEdit(const TextEdit&) = delete;
    TextEdit& operator=(const TextEdit&) = delete;
    ~TextEdit() { wipe_if_masked(); }

    // The text itself, for the field's owner (the sign-in dialog reads the password to submit
    // it; copy a masked text only into a SecretString).
    std::string_view text() const { return {text_.data(), text_.size()}; }
    bool masked() const { return masked_; }
    // True when the caret is at the selection's start.
    bool reversed() const { return reversed_; }
    ByteRange selection() const { return {start_, end_}; }
    std::optional<ByteRange> marked_range() const;

    // The text, or one "•" per character when masked.
    std::string display_text() const;
    std::size_t display_offset(std::size_t offset) const;
    ByteRange display_range(ByteRange range) const;
    std::size_t text_offset_from_display(std::size_t display_offset) const;

    std::size_t offset_to_utf16(std::size_t offset) const;
    Utf16Range range_to_utf16(ByteRange range) const;
    // Each end on its own; an offset inside a surrogate pair rounds up to the character's end.
    ByteRange offset_from_utf16(Utf16Range range) const;
    // None when masked; else the text from the smaller end to the second end (empty for a
    // reversed range) and the UTF-16 range it covers.
    std::optional<std::pair<std::string, Utf16Range>> text_for_utf16_range(Utf16Range range) const;

    // Ends the composition and keeps its text (an input method that leaves without committing).
    void unmark() { marked_.reset(); }
    // Input-method commit: replaces `range`, else the marked range, else the selection, and
    // ends the composition.
    void replace_utf16_range(std::optional<Utf16Range> range, std::string_view input);
    // Input-method composition: replaces the target as above and marks what was inserted;
    // `selection` (UTF-16, within the inserted text) places the selection, else the caret goes
    // after the inserted text.
    void replace_and_mark_utf16_range(std::optional<Utf16Range> range, std::string_view input,
                                      std::optional<Utf16Range> selection);

    // Replaces the selection and ends the composition.
    void insert(std::string_view input);
    // Replaces the range (sanitised) and puts the caret after the new text; the marked range is
    // left as it is.
    void replace_range(ByteRange range, std::string_view input);
    void backspace();
    void delete_forward();

    void move_left();
    void move_right();
    void move_to_start();
    void move_to_end();
    void select_left();
    void select_right();
    void select_to(std::size_t offset);
    void select_all();
    void set_caret(std::size_t offset);

    // A copy of the selection; none when masked or empty.
    std::optional<std::string> selected_text() const;
    // The selection, removed from the text; none (and no change) when masked or empty.
    std::optional<std::string> cut();

    // Wipes the text and resets everything but the masking.
    void clear();
    // Overwrites the whole storage, spare capacity included, with zeros and leaves the text
    // empty (the caret and the marked range go with it).
    void wipe_text();
    void wipe_if_masked();

private:
    using Storage = std::vector<char, base::ZeroingAllocator<char>>;

    std::size_t clamp(std::size_t offset) const;
    ByteRange clamp(ByteRange range) const;
    std::size_t previous_position(std::size_t offset) const;
    std::size_t next_position(std::size_t offset) const;
    // Replaces a range whose ends lie on character boundaries; returns the inserted length.
    std::size_t splice(ByteRange range, std::string_view replacement);
    void collapse_to(std::size_t offset);
    void move_caret_side(std::size_t caret);
    ByteRange target_of(std::optional<Utf16Range> range) const;

    std::optional<ByteRange> marked_;
    Storage text_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool reversed_ = false;
    bool masked_ = false;
};

} // namespace korvan::model
