#pragma once

// Line-break conversions for pasted and copied text, and the bytes a paste sends.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvan::vt {

// Every CR LF pair becomes `replacement`; lone CR and lone LF are kept.
std::string replace_crlf(std::string_view text, char replacement);

// For text copied to the clipboard: every line break (CR LF or LF) becomes CR LF; a lone CR
// stays as it is.
std::string to_crlf(std::string_view text);

// The bytes to send for a paste: every line break a single CR, every bracketed-paste marker
// removed (repeatedly, since removal can join the pieces of another), and, when the terminal has
// bracketed paste on, the text wrapped in ESC [200~ ... ESC [201~. An empty text stays empty, and
// so does one made only of markers.
std::string prepare_paste(std::string_view text, bool bracketed);

// Whether prepare_paste gives nothing for `text`. Quick for any text that holds a byte no marker
// has: only a text made wholly of markers' bytes is looked at in full.
bool paste_is_empty(std::string_view text);

// The bytes of prepare_paste, made a slice at a time, so that a large paste goes out while the
// rest of it is still being read, and through no buffer of its whole size. The text is read in
// one pass; the bytes a slice gives are final. Bytes that a marker still to come could take away
// (those from an ESC on that only markers' bytes follow) wait for the next slice. The text must
// stay valid while the slices are taken.
class PasteSlices {
public:
    PasteSlices(std::string_view text, bool bracketed) noexcept
        : text_(text), bracketed_(bracketed) {}

    // Reads at most `budget` more bytes of the text and appends the bytes that became final to
    // `out`. Answers whether there is more to come; the call that answers false has appended the
    // last bytes, the end marker among them.
    bool next(std::string& out, std::size_t budget);

    // The bytes still to come: unread text, bytes held back and markers not yet given, as many as
    // the rest of the text would give if nothing more of it were removed.
    std::size_t remaining() const noexcept;

private:
    void give(std::string& out, std::string_view bytes);
    void give_held(std::string& out);

    std::string_view text_;
    std::size_t read_ = 0;
    // Bytes from an ESC on, all of them markers' bytes: a later '~' may complete a marker here.
    std::string held_;
    bool bracketed_ = false;
    bool started_ = false; // the first byte (and the start marker) has been given
    bool done_ = false;
};

} // namespace korvan::vt
