#include <korvan/app/smoke/smoke.hpp>
#include <korvan/app/ui/root_entry.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace korvan::app {
namespace {

// Which mode ran for a command line, with what it wrote and the exit status.
struct Outcome {
    // Stays empty when no callback was called, as with --version, which is answered without
    // starting a mode.
    std::string ran;
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the entry once. The same `result` is handed to all three self-tests, so a failure shows up
// whichever switch is given.
Outcome run(std::vector<std::string> args, SelfTestResult result = {}) {
    Outcome outcome;
    // The returned callback copies the name and the result, since `name` ends with this call, but
    // keeps a reference to `outcome`, which it fills in later from inside run_command_line.
    auto mode = [&](std::string name) {
        return [&outcome, name, result]() {
            outcome.ran = name;
            return result;
        };
    };
    const SelfTests tests{mode("ui-assets"), mode("panes"), mode("smoke")};
    std::ostringstream out;
    std::ostringstream err;
    outcome.status = run_command_line(
        args, tests, [&] { outcome.ran = "window"; }, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

TEST(ProgramEntry, SwitchesAreTestedInTheirFixedOrderAsWholeArguments) {
    struct Case {
        std::vector<std::string> args;
        const char* ran;
    };
    // The place of a switch on the line does not matter, only the fixed order of the checks:
    // --version, then --smoke-ui-assets, then --smoke-panes, then --smoke. So "--smoke
    // --smoke-panes" runs the panes test. Other spellings, case changes and prefixes such as
    // --smoke-ui are not errors; they open the window with status 0.
    const Case cases[] = {
        {{"korvan"}, "window"},
        {{}, "window"},
        {{"korvan", "--smoke", "--version"}, ""},
        {{"--version"}, ""}, // argument 0 is looked at too
        {{"korvan", "--smoke", "--smoke-panes"}, "panes"},
        {{"korvan", "--smoke", "--smoke-ui-assets"}, "ui-assets"},
        {{"korvan", "--smoke"}, "smoke"},
        {{"korvan", "--Version"}, "window"},
        {{"korvan", "-version"}, "window"},
        {{"korvan", "--version=1"}, "window"},
        {{"korvan", "--smoke-ui"}, "window"},
        {{"korvan", "--SMOKE"}, "window"},
        {{"korvan", "smoke"}, "window"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.args);
        EXPECT_EQ(outcome.ran, c.ran) << testing::PrintToString(c.args);
        EXPECT_EQ(outcome.status, 0) << testing::PrintToString(c.args);
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(ProgramEntry, VersionLineGoesToStandardOutput) {
    // --smoke is on the line as well, so this also shows that the version is printed in place of a
    // smoke run.
    const Outcome outcome = run({"korvan", "--smoke", "--version"});
    EXPECT_EQ(outcome.out, "korvan-desktop 1.7.0\n");
}

TEST(ProgramEntry, FailedSelfTestWritesOneLineWithItsCausesAndExitsOne) {
    // The message and its causes are joined with ": " in the order given, after the switch's name
    // without its dashes.
    const SelfTestResult failure =
        std::unexpected(SelfTestError{"pane 2 did not start", {"shell failed", "no such file"}});
    struct Case {
        const char* flag;
        const char* line;
    };
    const Case cases[] = {
        {"--smoke-ui-assets",
         "smoke-ui-assets: FAIL: pane 2 did not start: shell failed: no such file\n"},
        {"--smoke-panes", "smoke-panes: FAIL: pane 2 did not start: shell failed: no such file\n"},
        {"--smoke", "smoke: FAIL: pane 2 did not start: shell failed: no such file\n"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run({"korvan", c.flag}, failure);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.line);
        EXPECT_EQ(outcome.out, "");
    }
    // Without causes there is no trailing separator, just the message and the line end.
    EXPECT_EQ(self_test_failure_line("smoke: FAIL: ", SelfTestError{"boom", {}}),
              "smoke: FAIL: boom\n");
}

// The --smoke run with the fakes of one remote stage made to fail: its FAIL line, exit code 1, no
// PASS line, and no stage after it. (The waits are shortened from 10 s to keep the test quick.)
TEST(ProgramEntry, ARemoteStageThatFailsEndsTheSmokeRunWithItsFailLine) {
    using smoke::RemoteFaults;
    struct Case {
        const char* what;
        smoke::SmokeFaults faults;
        const char* line;
        bool session_passed;
    };
    constexpr std::chrono::milliseconds wait{1000};
    // The first set of faults belongs to the session stage and the second to the tabs stage; an
    // empty set leaves that stage working. A fault in the tabs stage therefore lets the session
    // stage print its line first.
    const Case cases[] = {
        {"the session stage's mint fails",
         {RemoteFaults{.mint_fails = true}, {}, wait},
         "smoke: FAIL: remote smoke: timed out waiting for the first attach\n",
         false},
        {"the session stage's Mac refuses",
         {RemoteFaults{.mac_refuses = true}, {}, wait},
         "smoke: FAIL: remote smoke: timed out waiting for the first attach\n",
         false},
        {"the tabs stage's mint fails",
         {{}, RemoteFaults{.mint_fails = true}, wait},
         "smoke: FAIL: remote tabs smoke: timed out waiting for the first pane's terminal\n",
         true},
        {"the tabs stage's Mac refuses",
         {{}, RemoteFaults{.mac_refuses = true}, wait},
         "smoke: FAIL: remote tabs smoke: timed out waiting for the first pane's terminal\n",
         true},
    };
    for (const Case& c : cases) {
        std::ostringstream lines;
        std::ostringstream dumps;
        // Turns the smoke run's own error into the type the entry expects, moving the message and
        // causes across so that the FAIL line can show them.
        const SelfTest smoke_run = [&]() -> SelfTestResult {
            auto result = smoke::run_smoke(smoke::SmokeOutput{lines, dumps}, c.faults);
            if (!result) {
                return std::unexpected(SelfTestError{std::move(result.error().message),
                                                     std::move(result.error().causes)});
            }
            return {};
        };
        // Only the third self-test matters for --smoke; the other two are fillers that would pass.
        const SelfTests tests{[] { return SelfTestResult{}; }, [] { return SelfTestResult{}; },
                              smoke_run};
        std::ostringstream out;
        std::ostringstream err;
        const int status = run_command_line(
            {"korvan", "--smoke"}, tests, [] {}, out, err);
        EXPECT_EQ(status, 1) << c.what;
        EXPECT_EQ(err.str(), c.line) << c.what;
        const std::string printed = lines.str();
        // The stage's own lines go to `lines`, apart from the entry's streams. The session line
        // must be there exactly when the fault was in the later stage.
        EXPECT_EQ(printed.find("smoke-remote: ") != std::string::npos, c.session_passed)
            << c.what << "\n"
            << printed;
        EXPECT_EQ(printed.find("smoke-remote-tabs: "), std::string::npos) << c.what;
        EXPECT_EQ(printed.find("PASS in"), std::string::npos) << c.what;
    }
}

TEST(ProgramEntry, BuiltInUiAssetsSelfTestPassesWithoutAFailureLine) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_command_line(
        {"korvan", "--smoke-ui-assets"}, built_in_self_tests(), [] {}, out, err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err.str(), "");
}

} // namespace
} // namespace korvan::app
