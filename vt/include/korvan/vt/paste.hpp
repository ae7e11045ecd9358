#pragma once

// Line-break conversions for pasted and copied text, and the bytes a paste sends.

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
// bracketed paste on, the text wrapped in ESC [200~ ... ESC [201~. An empty text stays empty.
std::string prepare_paste(std::string_view text, bool bracketed);

} // namespace korvan::vt
