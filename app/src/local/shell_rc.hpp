#pragma once

#include <korvan/vt/terminal_host.hpp>

#include <expected>
#include <string>

namespace korvan::app {

enum class ShellRc {
    interactive, // the user's ~/.bashrc, then the working-directory hook
    self_test,   // no user start-up files, no history, the prompt "PS \w> ", the hook
};

// The start-up file's contents.
std::string shell_rc_text(ShellRc kind);

// The path of the start-up file, written into a folder only this user can
// reach: $XDG_RUNTIME_DIR/korvan, else /tmp/korvan-<uid>.
std::expected<std::string, vt::TerminalError> shell_rc_path(ShellRc kind);

} // namespace korvan::app
