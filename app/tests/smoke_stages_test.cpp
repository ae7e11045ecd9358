/*
 * Checks the helpers behind the smoke run: the shell output pump, the wait for text on the grid,
 * the grid dump, typed input, and the stage that starts a real core. Text travels from a channel's
 * sender through ShellOutput into a TerminalCore, and the tests read it back as screen rows. Input
 * goes the other way, out of the terminal into a host that records it. The core stage is checked
 * twice, first through its verdict function with made-up results and then by a real run whose
 * temporary folder must be gone afterwards.
 */
#include "smoke/shell_io.hpp"
#include "smoke/stages.hpp"

#include <korvan/app/output_channel.hpp>
#include <korvan/vt/terminal_core.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvan::app::smoke {
namespace {

// Stands in for the shell's side of the terminal. Each write is kept as its own entry, so a test
// can check how input was split as well as its bytes. It accepts any resize and never reports
// itself closed.
class RecordingHost final : public vt::TerminalHost {
public:
    void write(std::string_view bytes) override { writes.emplace_back(bytes); }
    std::expected<void, vt::TerminalError> resize(std::uint16_t, std::uint16_t, std::uint32_t,
                                                  std::uint32_t) override {
        return {};
    }
    bool is_closed() override { return false; }
    std::vector<std::string> writes;
};

vt::TerminalCore make_terminal(std::shared_ptr<RecordingHost> host) {
    auto terminal = vt::TerminalCore::create(std::move(host), 40, 5, true);
    EXPECT_TRUE(terminal);
    return std::move(*terminal);
}

// Matches a whole row, not a part of one. Rows come without their trailing blanks: a prompt
// written as "PS /tmp> " is found as "PS /tmp>".
bool has_row(const std::vector<std::string>& rows, std::string_view text) {
    return std::ranges::find(rows, std::string(text)) != rows.end();
}

TEST(SmokeShellOutput, OnePumpMovesEveryWaitingChunkAndNoticesTheEnd) {
    auto host = std::make_shared<RecordingHost>();
    vt::TerminalCore terminal = make_terminal(host);
    auto [sender, receiver] = make_output_channel();
    ShellOutput output{std::move(receiver)};
    ASSERT_TRUE(sender.send("one\r\n"));
    ASSERT_TRUE(sender.send("two\r\n"));
    ASSERT_TRUE(sender.send("three"));

    pump_smoke_terminal(output, terminal);
    auto rows = terminal.screen_lines();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(has_row(*rows, "one") && has_row(*rows, "two") && has_row(*rows, "three"));
    // An empty queue is not the end of the output. The sender still exists here, so more could
    // come.
    EXPECT_FALSE(output.closed);

    { auto gone = std::move(sender); }
    // The sender was moved into an inner scope and destroyed there. With nothing left to read,
    // this pump can only find the end of the channel.
    pump_smoke_terminal(output, terminal);
    EXPECT_TRUE(output.closed);
}

TEST(SmokeShellOutput, TextAlreadyOnTheGridCountsBeforeAnyPump) {
    auto host = std::make_shared<RecordingHost>();
    vt::TerminalCore terminal = make_terminal(host);
    // Written straight to the grid, past the channel, so no pump is needed for it to show.
    terminal.terminal().write("PS /tmp> ");
    auto [sender, receiver] = make_output_channel();
    ShellOutput output{std::move(receiver)};
    // Queued output is not needed: the prompt is there already.
    ASSERT_TRUE(sender.send("\x1b[2Jcleared"));
    std::ostringstream err;
    // The order matters: a wait that pumped first would run the queued clear-screen sequence and
    // lose the prompt it looks for.
    auto rows = wait_for_grid_text(output, terminal, "the PowerShell prompt", is_prompt_row, err);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(has_row(*rows, "PS /tmp>"));
    EXPECT_EQ(err.str(), "");
}

TEST(SmokeShellOutput, GridDumpSkipsEmptyRowsBetweenRulers) {
    std::ostringstream err;
    dump_grid({"", "PS ~> echo hi", "", "hi", ""}, err);
    EXPECT_EQ(err.str(), "---- grid ----\nPS ~> echo hi\nhi\n--------------\n");
}

TEST(SmokeShellOutput, TypedTextGoesToTheHostAsItIs) {
    auto host = std::make_shared<RecordingHost>();
    vt::TerminalCore terminal = make_terminal(host);
    write_text(terminal, "exit");
    ASSERT_TRUE(terminal.send_key("enter"));
    // The text and the key arrive as two writes, and Enter is sent as a carriage return alone.
    EXPECT_EQ(host->writes, (std::vector<std::string>{"exit", "\r"}));
}

TEST(SmokeCoreStage, OnlyTheRefusalsOfACoreWithoutSessionPass) {
    using Result = std::expected<std::vector<model::MachineInfo>, model::CoreErr>;
    struct Case {
        Result result;
        std::string verdict; // the code, or the failure's text
        bool passes;
    };
    // An empty list counts as a failure here: a core without a session has to refuse. Only two
    // refusal codes pass, and not_configured fails because the stage sets the configuration before
    // it asks.
    const Case cases[] = {
        {Result{}, "machines.list succeeded without a session", false},
        {std::unexpected(model::CoreErr{"not_logged_in", "auth.login has not been called"}),
         "not_logged_in", true},
        {std::unexpected(model::CoreErr{"unknown_method", "unknown method: machines.list"}),
         "unknown_method", true},
        {std::unexpected(model::CoreErr{"not_configured", "config.set has not been called"}),
         "machines.list: unexpected error not_configured: config.set has not been called", false},
    };
    for (const Case& c : cases) {
        const auto verdict = judge_machines_list(c.result);
        ASSERT_EQ(verdict.has_value(), c.passes) << c.verdict;
        EXPECT_EQ(verdict ? *verdict : verdict.error().alternate(), c.verdict);
    }
}

TEST(SmokeCoreStage, RealCoreRefusesLocallyAndItsFolderIsGone) {
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_TRUE(run_core_stage(SmokeOutput{out, err}));
    EXPECT_EQ(out.str(), "smoke-core: config.set OK, machines.list -> not_logged_in\n");
    // The process id in the prefix keeps folders left by other runs from failing this test.
    const std::string prefix = "korvan-smoke-core-" + std::to_string(::getpid()) + "-";
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(prefix)) << entry.path();
    }
}

} // namespace
} // namespace korvan::app::smoke
