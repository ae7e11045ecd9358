#pragma once

// The error of the remote client: a message and the texts of the errors it wraps, outermost
// first (an operating-system error, a JSON reader's error, a decoding error).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvan::remote {

struct RemoteError {
    // A refusal of the client's own that callers act on. They decide on this, never on the
    // text, which can carry the Mac's own words (as in "the Mac refused: {}").
    enum class Refusal : std::uint8_t {
        None,
        // This PC must ask the Mac for access again: it is not enrolled on the link's slot, or
        // its invitation has expired.
        NeedsPairing,
        // The Mac presented a key other than the link's; nothing of that key was pinned.
        KeyMismatch,
        // An attachment's input budget is spent: the Mac has not taken the input queued before.
        InputBacklog,
    };

    std::string message;
    std::vector<std::string> causes;
    Refusal refusal = Refusal::None;
    // With `KeyMismatch`: the fingerprint of the key the Mac presented.
    std::string presented_fingerprint;

    static RemoteError of(std::string message) {
        RemoteError error;
        error.message = std::move(message);
        return error;
    }
    static RemoteError caused_by(std::string message, std::string cause) {
        RemoteError error = of(std::move(message));
        error.causes.push_back(std::move(cause));
        return error;
    }
    static RemoteError refused(Refusal refusal, RemoteError error) {
        error.refusal = refusal;
        return error;
    }

    // The message alone.
    const std::string& to_string() const noexcept { return message; }
    // The message followed, for each cause in turn, by ": " and the cause's text.
    std::string full_text() const {
        std::string text = message;
        for (const std::string& cause : causes) {
            text += ": ";
            text += cause;
        }
        return text;
    }

    bool operator==(const RemoteError&) const = default;
};

} // namespace korvan::remote
