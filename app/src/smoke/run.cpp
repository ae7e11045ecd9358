#include "offline_stages.hpp"
#include "remote_fakes.hpp"
#include "stages.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <string_view>

namespace korvan::app::smoke {

namespace {

// A stage of the run before the shell part.
struct EarlyStage {
    std::string_view name;
    std::function<SmokeResult(SmokeOutput)> run;
};

} // namespace

SmokeResult run_smoke(SmokeOutput output) {
    const std::array<EarlyStage, 7> stages{{
        {"ui assets", run_ui_assets_smoke},
        {"core api", run_core_stage},
        {"account", run_account_stage},
        {"pairing", run_pairing_stage},
        {"remote session", run_remote_session_stage},
        {"remote tabs", run_remote_tabs_smoke},
        {"input", run_input_smoke},
    }};
    for (const EarlyStage& stage : stages) {
        // A stage that cannot run fails the run: a PASS line must mean every stage passed.
        if (!stage.run) {
            return std::unexpected(
                SmokeError{fmt::format("the {} stage is not in this build", stage.name), {}});
        }
        if (auto passed = stage.run(output); !passed) {
            return passed;
        }
    }
    // The PASS line reports the shell part alone, from here on.
    const auto clock_start = std::chrono::steady_clock::now();
    if (auto passed = run_shell_stages(output, clock_start); !passed) {
        return passed;
    }
    if (auto passed = run_panes_smoke(output); !passed) {
        return passed;
    }
    output.out << fmt::format("smoke: PASS in {}\n",
                              format_elapsed(std::chrono::steady_clock::now() - clock_start))
               << std::flush;
    return {};
}

} // namespace korvan::app::smoke
