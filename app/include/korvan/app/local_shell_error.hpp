#pragma once

#include <memory>
#include <string>

namespace korvan::app {

// The error of opening or driving a local shell: a message, and the error underneath it.
// Displaying it shows the message; the debug form shows the whole chain.
class LocalShellError {
public:
    explicit LocalShellError(std::string message) : message_(std::move(message)) {}
    LocalShellError(std::string message, LocalShellError cause)
        : message_(std::move(message)),
          cause_(std::make_shared<const LocalShellError>(std::move(cause))) {}

    // Another layer's error (the pseudo-terminal's, the terminal object's) as it is.
    template <class Error>
    static LocalShellError from(const Error& error) {
        LocalShellError wrapped(error.to_string());
        wrapped.debug_ = error.debug_string();
        return wrapped;
    }

    const std::string& message() const { return message_; }
    const LocalShellError* cause() const { return cause_.get(); }

    std::string to_string() const { return message_; }
    // LocalShellError { message: "failed to start /nonexistent", cause: PtyError { ... } }
    std::string debug_string() const;

private:
    std::string message_;
    std::string debug_; // the debug form of another layer's error; empty for our own
    std::shared_ptr<const LocalShellError> cause_;
};

} // namespace korvan::app
