#pragma once

// The error of the remote client: a message and the texts of the errors it wraps, outermost
// first (an operating-system error, a JSON reader's error, a decoding error).

#include <string>
#include <utility>
#include <vector>

namespace korvan::remote {

struct RemoteError {
    std::string message;
    std::vector<std::string> causes;

    static RemoteError of(std::string message) { return {std::move(message), {}}; }
    static RemoteError caused_by(std::string message, std::string cause) {
        return {std::move(message), {std::move(cause)}};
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
