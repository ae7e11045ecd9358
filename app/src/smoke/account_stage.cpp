/*
 * Signs in against a core that cannot reach its service and checks that the account flow fails in
 * an orderly way. run_account_stage makes a temporary folder, and run_account_flows drives one
 * account flow through a refresh and then a login, keeping the state after each. Commands and
 * answers go round between the flow and the core in smoke_account_flow until the queue is empty.
 * The verdict comes last, from the two kept states alone, when the core and its folder are already
 * gone.
 */
#include "offline_stages.hpp"
#include "stages.hpp"

#include <korvan/app/ui/screens/account_service.hpp>
#include <korvan/base/secret.hpp>
#include <korvan/core/core_service.hpp>
#include <korvan/model/ui_text.hpp>
#include <korvan/os/environment.hpp>
#include <korvan/os/system_info.hpp>

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <system_error>
#include <utility>

namespace korvan::app::smoke {

namespace {

// An address under a top-level domain that never resolves.
constexpr std::string_view test_email = "smoke@korvan.invalid";

// Made at run time so no password sits in the binary as one text.
base::SecretString test_password() {
    base::SecretString password;
    password.append("smoke-");
    password.append("pass");
    password.append("1234");
    return password;
}

} // namespace

// The provider owns copies of the folder and device, so it can outlive the caller's variables.
// Each call builds a fresh configuration from them, and the error side of the result is not used.
model::CoreConfigProvider smoke_offline_settings(std::filesystem::path folder,
                                                 DeviceDetails device) {
    return
        [folder = std::move(folder),
         device = std::move(device)]() -> std::expected<model::CoreClientConfig, model::CoreErr> {
            return model::CoreClientConfig{
                .api_base = std::string(closed_port_api_base),
                .state_dir = folder.string(),
                .app_version = std::string(model::app_version),
                .os_version = device.os_version,
                .device_name = device.device_name,
            };
        };
}

void smoke_account_flow(model::CoreApi& core, const DeviceDetails& device, model::AccountFlow& flow,
                        model::AccountEvent event) {
    // First in, first out: commands that an answer leads to wait behind those already queued. If A
    // and B are queued and A's answer yields C, the order run is A, B, C.
    std::deque<model::AccountCommand> queue;
    for (model::AccountCommand& command : flow.update(std::move(event), 0)) {
        queue.push_back(std::move(command));
    }
    while (!queue.empty()) {
        model::AccountCommand command = std::move(queue.front());
        queue.pop_front();
        auto answer =
            run_account_command(core, device.os_version, device.device_name, std::move(command));
        if (!answer) {
            continue; // a wake-up: the clock stays at 0, so it never fires
        }
        for (model::AccountCommand& next : flow.update(std::move(*answer), 0)) {
            queue.push_back(std::move(next));
        }
    }
}

AccountRun run_account_flows(model::CoreApi& core, const DeviceDetails& device) {
    model::AccountFlow flow;
    smoke_account_flow(core, device, flow, model::AccountEvent::Refresh{});
    // This has to be a copy, because the login below goes on changing the same flow and would
    // overwrite the state reached at the start.
    model::AccountState after_start = flow.state;
    // The login continues from the state the refresh left, on the same flow, as it would in a
    // session where the user signs in after the start.
    smoke_account_flow(core, device, flow,
                       model::AccountEvent::Login{std::string(test_email), test_password()});
    return AccountRun{std::move(after_start), flow.state};
}

SmokeResult judge_account_run(const AccountRun& run, SmokeOutput output) {
    if (!run.after_start.is<model::AccountState::LoggedOut>()) {
        return std::unexpected(
            SmokeError{fmt::format("account start without a session: {}, want LoggedOut",
                                   run.after_start.debug_string()),
                       {}});
    }
    // Here a failed login is the passing case: with nothing listening on the port, any state other
    // than Error means the failure was not carried through to the flow.
    const auto* failed = run.after_login.get<model::AccountState::Error>();
    if (failed == nullptr) {
        return std::unexpected(SmokeError{fmt::format("login against a closed port: {}, want Error",
                                                      run.after_login.debug_string()),
                                          {}});
    }
    // The code is checked apart from the message, so an error that has a text but no code still
    // fails the stage.
    if (failed->error.code.empty()) {
        return std::unexpected(SmokeError{"login error without a code", {}});
    }
    output.out
        << fmt::format(
               "smoke-account: start -> LoggedOut (sign-in card); login offline -> {} ({})\n",
               failed->error.code,
               model::login_failed_message(model::Language::Vi, failed->error.message))
        << std::flush;
    return {};
}

SmokeResult run_account_stage(SmokeOutput output) {
    auto folder = make_stage_folder("korvan-smoke-account");
    if (!folder) {
        return std::unexpected(folder.error());
    }
    DeviceDetails device{os::os_version(), os::computer_name()};
    // The core goes before the folder does.
    const AccountRun run = [&] {
        // The core lives inside the lambda, so it is destroyed when the lambda returns. The result
        // holds states by value and stays usable afterwards.
        model::ConfiguredCore core(std::make_unique<core::CoreService>(),
                                   smoke_offline_settings(*folder, device));
        return run_account_flows(core, device);
    }();
    // Removal comes before the verdict, so a failed verdict leaves no folder behind either. An
    // error while removing is dropped and does not change the result.
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
    return judge_account_run(run, output);
}

} // namespace korvan::app::smoke
