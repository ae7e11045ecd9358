#pragma once

// The X clipboard read on a connection and a thread of our own, so that a large selection that
// another program sends a chunk at a time never holds up the UI thread.

#include <korvan/base/pending_bytes.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace korvan::ui {

struct XClipboardLimits {
    // No answer and no chunk from the owner for this long: the fetch gives up.
    std::chrono::milliseconds idle{5000};
    // The whole fetch, however steadily the chunks come.
    std::chrono::milliseconds total{120000};
    // A larger text is not taken.
    std::size_t max_bytes = std::size_t{1} << 30;
};

// Starts fetching CLIPBOARD from the display in DISPLAY, as UTF8_STRING, else STRING or TEXT,
// on a "clipboard-fetch" thread that the result owns. take() hands over the text as UTF-8, or
// none when nobody owns the selection, it offers no text, or a limit was reached; dropping the
// result cancels the fetch and waits for the thread, which then ends at once.
std::unique_ptr<base::PendingBytes> fetch_x_clipboard(XClipboardLimits limits = {});

} // namespace korvan::ui
