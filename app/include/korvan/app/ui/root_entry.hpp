#pragma once

// The program entry: the command line's four switches, tested in a fixed order, and the start of
// the windowed application when none of them is given.

#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::app {

// The error of a self-test: its message and the chain of causes under it, outermost first.
struct SelfTestError {
    std::string message;
    std::vector<std::string> causes;
};

using SelfTestResult = std::expected<void, SelfTestError>;
using SelfTest = std::function<SelfTestResult()>;

// The three self-test modes the command line can start.
struct SelfTests {
    SelfTest ui_assets; // --smoke-ui-assets
    SelfTest panes;     // --smoke-panes
    SelfTest smoke;     // --smoke
};

// The self-tests of this build.
SelfTests built_in_self_tests();

// "<prefix><message>: <cause>: <cause>" followed by a line feed.
std::string self_test_failure_line(std::string_view prefix, const SelfTestError& error);

// Runs the command line: `args` holds every argument, the program path included. Each switch is
// looked for in a pass of its own over the whole list, compared byte for byte: "--version",
// then "--smoke-ui-assets", "--smoke-panes" and "--smoke". The first found acts and gives the
// exit status; with none, `start_window` runs and the status is 0.
int run_command_line(const std::vector<std::string>& args, const SelfTests& self_tests,
                     const std::function<void()>& start_window, std::ostream& out,
                     std::ostream& err);

} // namespace korvan::app
