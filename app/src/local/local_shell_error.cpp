/*
 * Renders a shell error as debug text: a non-empty stored text is returned as is, else the message
 * with any cause's own rendering.
 */
#include <korvan/app/local_shell_error.hpp>

#include <fmt/format.h>

namespace korvan::app {

std::string LocalShellError::debug_string() const {
    if (!debug_.empty()) {
        return debug_;
    }
    if (cause_) {
        return fmt::format("LocalShellError {{ message: \"{}\", cause: {} }}", message_,
                           cause_->debug_string());
    }
    return fmt::format("LocalShellError {{ message: \"{}\" }}", message_);
}

} // namespace korvan::app
