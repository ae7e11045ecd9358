#pragma once

#include <korvan/vt/terminal_host.hpp>

#include <string>

namespace korvan::app {

// An error of this module with another layer's error underneath it.
template <class Cause>
vt::TerminalError caused_by(std::string message, const Cause& cause) {
    return vt::TerminalError{std::move(message), std::string(cause.to_string()),
                             cause.debug_string()};
}

} // namespace korvan::app
