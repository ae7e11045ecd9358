#pragma once

// The account, pairing and input stages of the `--smoke` run. None of them reaches the network:
// the account stage signs in against a loopback port where nothing listens, the pairing stage
// talks to a scripted core, and the input stage's terminal only records what it would send.

#include <korvan/app/smoke/smoke.hpp>
#include <korvan/model/account_flow.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/core_client.hpp>
#include <korvan/model/pairing_flow.hpp>
#include <korvan/model/scripted_core.hpp>
#include <korvan/vt/terminal_host.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::app::smoke {

// Account stage.

// What this PC tells the core about itself.
struct DeviceDetails {
    std::string os_version;
    std::string device_name;
};

// The web service base of the account stage: loopback, on a port where nothing listens, so a
// sign-in fails at once without leaving the machine.
inline constexpr std::string_view closed_port_api_base = "http://127.0.0.1:9";

// The configuration of the account stage's core: the closed port, the stage's folder.
model::CoreConfigProvider smoke_offline_settings(std::filesystem::path folder,
                                                 DeviceDetails device);

// Applies `event` at time 0, then runs every command it leads to against the core, one at a time
// and in the order made, feeding each answer back at time 0 until nothing is left. The clock
// never moves, so no timer-driven step happens.
void smoke_account_flow(model::CoreApi& core, const DeviceDetails& device, model::AccountFlow& flow,
                        model::AccountEvent event);

// The states after the two flows of the stage: the start, then a sign-in.
struct AccountRun {
    model::AccountState after_start;
    model::AccountState after_login;
};
// Runs both flows on one fresh account flow against `core`.
AccountRun run_account_flows(model::CoreApi& core, const DeviceDetails& device);
// A start signed out and a sign-in that failed with a code pass, and print the stage's line.
SmokeResult judge_account_run(const AccountRun& run, SmokeOutput output);

SmokeResult run_account_stage(SmokeOutput output);

// Pairing stage.

// Drives a fresh pairing service over `links_file` for machine "m1" against the core, on a
// virtual clock that jumps to each wake-up, until the flow neither requests nor waits. Answers
// the flow's final state.
model::PairingFlow run_pairing_smoke(const std::filesystem::path& links_file, model::CoreApi& core);

// What the scripted core answers in the two runs of the stage.
struct PairingScript {
    model::ScriptedCore::Reply request;
    std::vector<model::ScriptedCore::Reply> first_polls;
    std::vector<model::ScriptedCore::Reply> second_polls;

    // A denial, then two pending polls and an approval.
    static PairingScript standard();
};

// A first run that must end denied without a saved link, then a second that must approve and
// save the link of "m1", both in `folder`.
SmokeResult check_pairing(const std::filesystem::path& folder, const PairingScript& script,
                          SmokeOutput output);

SmokeResult run_pairing_stage(SmokeOutput output);

// Input stage.

// A terminal backend that records each write as one entry and never closes.
class FakePtyWriter final : public vt::TerminalHost {
public:
    void write(std::string_view bytes) override;
    std::expected<void, vt::TerminalError> resize(std::uint16_t cols, std::uint16_t rows,
                                                  std::uint32_t cell_width_px,
                                                  std::uint32_t cell_height_px) override;
    bool is_closed() override;

    std::vector<std::string> writes() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> writes_;
};

// The list of writes as a debug text: "[[27, 91], [104]]".
std::string debug_writes(const std::vector<std::string>& writes);

// The verdicts on the three input paths, each given what was recorded after it.
SmokeResult judge_bracketed_paste(const std::vector<std::string>& writes);
SmokeResult judge_ime_commit(const std::vector<std::string>& writes);
SmokeResult judge_copy(const std::optional<std::string>& copied);

SmokeResult run_input_smoke(SmokeOutput output);

} // namespace korvan::app::smoke
