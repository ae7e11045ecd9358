/*
 * Runs the smoke stages in a fixed order and stops at the first that fails, handing its error back
 * to the caller. The table covers the part before the shell; the shell stages and then the panes
 * test follow as plain calls. The overload without faults passes default ones.
 */
#include "offline_stages.hpp"
#include "remote_fakes.hpp"
#include "stages.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>

namespace korvan::app::smoke {

SmokeResult run_smoke(SmokeOutput output) {
    return run_smoke(output, SmokeFaults{});
}

SmokeResult run_smoke(SmokeOutput output, const SmokeFaults& faults) {
    // The stages before the shell part, in their order.
    const std::array<std::function<SmokeResult(SmokeOutput)>, 7> stages{{
        run_ui_assets_smoke,
        run_core_stage,
        run_account_stage,
        run_pairing_stage,
        [&faults](SmokeOutput out) {
            // Capturing the faults by reference holds because the table is gone before this call
            // returns.
            return run_remote_session_stage(out, faults.remote_session, faults.remote_wait);
        },
        [&faults](SmokeOutput out) {
            return run_remote_tabs_smoke(out, faults.remote_tabs, faults.remote_wait);
        },
        run_input_smoke,
    }};
    for (const auto& stage : stages) {
        if (auto passed = stage(output); !passed) {
            return passed;
        }
    }
    // The PASS line reports the shell part alone, from here on.
    const auto clock_start = std::chrono::steady_clock::now();
    // The start time goes in too, so the times printed there and in the PASS line count from one
    // moment.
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
