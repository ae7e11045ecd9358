#include <korvan/app/ui/root_entry.hpp>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace korvan::app {
namespace {

// Which mode ran for a command line, with what it wrote and the exit status.
struct Outcome {
    std::string ran;
    int status = -1;
    std::string out;
    std::string err;
};

Outcome run(std::vector<std::string> args, SelfTestResult result = {}) {
    Outcome outcome;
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
    const Outcome outcome = run({"korvan", "--smoke", "--version"});
    EXPECT_EQ(outcome.out, "korvan-desktop 1.7.0\n");
}

TEST(ProgramEntry, FailedSelfTestWritesOneLineWithItsCausesAndExitsOne) {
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
    EXPECT_EQ(self_test_failure_line("smoke: FAIL: ", SelfTestError{"boom", {}}),
              "smoke: FAIL: boom\n");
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
