#pragma once

// The stages of the `--smoke` run that live beside the driver.

#include <korvan/app/smoke/smoke.hpp>
#include <korvan/model/core_api.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::app::smoke {

// A fresh folder "<system temporary folder>/<prefix>-<process id>-XXXXXX" that only this user
// can enter: a name of the process id alone could have been made beforehand by someone else.
std::expected<std::filesystem::path, SmokeError> make_stage_folder(std::string_view prefix);

// The verdict on "machines.list" of a core without a session: the refusal's code when it is
// "not_logged_in" or "unknown_method", else the stage's failure.
std::expected<std::string, SmokeError>
judge_machines_list(const std::expected<std::vector<model::MachineInfo>, model::CoreErr>& result);

// The real core, unconfigured and then configured on a fresh folder, refuses what needs a
// session or does not exist without reaching the network.
SmokeResult run_core_stage(SmokeOutput output);

// One real shell through a pane's terminal object, from palette and keys to its exit. Elapsed
// times are measured from `clock_start`.
SmokeResult run_shell_stages(SmokeOutput output, std::chrono::steady_clock::time_point clock_start);

} // namespace korvan::app::smoke
