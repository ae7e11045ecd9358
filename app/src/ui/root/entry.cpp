/*
 * Turns the command line into one action: print the version, run one self-test or open the window,
 * with the result as exit code. The self-tests and the window start come in as functions, so the
 * choice can be exercised without the real ones.
 */
#include <korvan/app/smoke/smoke.hpp>
#include <korvan/app/ui/root_entry.hpp>
#include <korvan/model/core_client.hpp>

#include <algorithm>
#include <iostream>

namespace korvan::app {

namespace {

// A self-test routine as the command line runs it: its lines on the standard streams.
SelfTest self_test(smoke::SmokeResult (*routine)(smoke::SmokeOutput)) {
    // The function pointer is captured by value, so the callable stays valid after this call
    // returns.
    return [routine]() -> SelfTestResult {
        smoke::SmokeResult result = routine(smoke::SmokeOutput{std::cout, std::cerr});
        if (!result) {
            return std::unexpected(
                SelfTestError{std::move(result.error().message), std::move(result.error().causes)});
        }
        return {};
    };
}

// Compares whole arguments, so "--smoke-panes" does not count as "--smoke".
bool has_switch(const std::vector<std::string>& args, std::string_view name) {
    return std::ranges::any_of(args, [name](const std::string& arg) { return arg == name; });
}

int run_self_test(const SelfTest& test, std::string_view prefix, std::ostream& err) {
    const SelfTestResult result = test();
    if (result) {
        return 0;
    }
    err << self_test_failure_line(prefix, result.error()) << std::flush;
    return 1;
}

} // namespace

SelfTests built_in_self_tests() {
    return SelfTests{self_test(smoke::run_ui_assets_smoke), self_test(smoke::run_panes_smoke),
                     self_test(smoke::run_smoke)};
}

// The prefix carries its own separator and causes are joined with ": ". Prefix "smoke: FAIL: ",
// message "no shell" and cause "denied" give "smoke: FAIL: no shell: denied".
std::string self_test_failure_line(std::string_view prefix, const SelfTestError& error) {
    std::string line(prefix);
    line += error.message;
    for (const std::string& cause : error.causes) {
        line += ": ";
        line += cause;
    }
    line += '\n';
    return line;
}

// The order of the tests below decides, not the order of the arguments: "--smoke --version" prints
// the version. Unknown arguments are ignored and the window opens.
int run_command_line(const std::vector<std::string>& args, const SelfTests& self_tests,
                     const std::function<void()>& start_window, std::ostream& out,
                     std::ostream& err) {
    if (has_switch(args, "--version")) {
        out << "korvan-desktop " << model::app_version << '\n' << std::flush;
        return 0;
    }
    if (has_switch(args, "--smoke-ui-assets")) {
        return run_self_test(self_tests.ui_assets, "smoke-ui-assets: FAIL: ", err);
    }
    if (has_switch(args, "--smoke-panes")) {
        return run_self_test(self_tests.panes, "smoke-panes: FAIL: ", err);
    }
    if (has_switch(args, "--smoke")) {
        return run_self_test(self_tests.smoke, "smoke: FAIL: ", err);
    }
    start_window();
    return 0;
}

} // namespace korvan::app
