#pragma once

// The backend of one terminal pane, as the terminal object sees it: something that carries bytes
// to the program in the terminal, follows the grid size, and knows when the session has ended.
// Local shells and remote terminals both implement it, so one terminal object serves both.

#include <korvan/base/pending_bytes.hpp>
#include <korvan/base/shared_bytes.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace korvan::vt {

// A failure of a terminal backend or of the terminal object: a short message for the user and,
// where there is one, the error underneath it (as it displays and in its debug form).
struct TerminalError {
    std::string message;
    std::string cause;       // display text of the underlying error; empty when there is none
    std::string cause_debug; // debug form of the underlying error; empty when there is none

    // Displaying the error shows its message alone.
    const std::string& to_string() const noexcept { return message; }
    std::string debug_string() const {
        if (cause_debug.empty()) {
            return message;
        }
        return message + " (caused by " + cause_debug + ")";
    }
};

class TerminalHost {
public:
    virtual ~TerminalHost() = default;

    // Hands bytes to the program in the terminal. A failure is recorded inside the host (a local
    // shell reports it through is_closed), never returned to the caller.
    virtual void write(std::string_view bytes) = 0;

    // Pasted text, not yet prepared: the host sends what prepare_paste makes of it (bracketed
    // when `bracketed`), as one write, in order with the writes before and after it. The host
    // holds `text` until then; one that writes from another thread can prepare and write a large
    // paste there, a slice at a time, without a copy of its own. By default the bytes are
    // prepared here and written like any other.
    virtual void write_paste(base::SharedBytes text, bool bracketed);

    // A paste whose text is still on its way (a clipboard another program sends): it takes its
    // place in the order now, and the writes after it wait for it. A host that writes from
    // another thread takes the text there, when the paste's turn comes, and cancels the wait
    // when it stops; text that does not come writes nothing. By default the text is waited for
    // here and written as write_paste writes it.
    virtual void write_paste_later(std::unique_ptr<base::PendingBytes> text, bool bracketed);

    // The emulator's reply to a query the program sent. A program that sends queries without
    // reading its input can make these without end, so a host may bound them; by default they
    // are written like any other bytes.
    virtual void write_reply(std::string_view bytes) { write(bytes); }

    // Tells the backend the new grid and cell size.
    virtual std::expected<void, TerminalError> resize(std::uint16_t cols, std::uint16_t rows,
                                                      std::uint32_t cell_width_px,
                                                      std::uint32_t cell_height_px) = 0;

    // Whether the session has ended.
    virtual bool is_closed() = 0;
};

// Hosts are shared: the terminal object holds one handle, and its write-back (the emulator's
// replies to queries) may hold a second one on the same backend. Other holders may call a host
// from their own context, so every host protects its own state.
using TerminalHostHandle = std::shared_ptr<TerminalHost>;

} // namespace korvan::vt
