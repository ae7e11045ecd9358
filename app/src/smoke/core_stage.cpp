/*
 * Checks that a real core accepts its configuration and refuses calls with the expected error
 * codes when there is no session. run_core_stage configures the core on an empty temporary folder,
 * asks for the machine list, then calls a method that does not exist. The configuration has to
 * come first, and the folder must be new so that no saved session is found in it.
 * make_stage_folder is shared with the account and pairing stages.
 */
#include "stages.hpp"

#include <korvan/core/core_service.hpp>
#include <korvan/model/core_calls.hpp>
#include <korvan/model/core_client.hpp>
#include <korvan/os/environment.hpp>
#include <korvan/os/system_info.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace korvan::app::smoke {

std::expected<std::filesystem::path, SmokeError> make_stage_folder(std::string_view prefix) {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        return std::unexpected(SmokeError{"no system temporary folder", {error.message()}});
    }
    // The process id makes the name traceable to its run, and mkdtemp needs the six X at the end.
    // For process 4321 the core stage passes korvan-smoke-core-4321-XXXXXX. mkdtemp replaces the X
    // in this same string, so afterwards `pattern` holds the real folder name.
    std::string pattern =
        (temp / fmt::format("{}-{}-XXXXXX", prefix, static_cast<long>(::getpid()))).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(SmokeError{fmt::format("cannot create the test folder {}", pattern),
                                          {std::strerror(errno)}});
    }
    return std::filesystem::path(pattern);
}

// Success is the failing case here. Either of two refusals passes, and the code is handed back so
// that the stage can print which one it was.
std::expected<std::string, SmokeError>
judge_machines_list(const std::expected<std::vector<model::MachineInfo>, model::CoreErr>& result) {
    if (result) {
        return std::unexpected(SmokeError{"machines.list succeeded without a session", {}});
    }
    const model::CoreErr& refusal = result.error();
    if (refusal.code != "not_logged_in" && refusal.code != "unknown_method") {
        return std::unexpected(
            SmokeError{fmt::format("machines.list: unexpected error {}", refusal.to_string()), {}});
    }
    return refusal.code;
}

SmokeResult run_core_stage(SmokeOutput output) {
    auto folder = make_stage_folder("korvan-smoke-core");
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // Covers the early returns. It is declared before the core, so it is destroyed after it; when
    // the folder was already removed below, remove_all finds nothing and reports no error.
    struct RemoveFolder {
        std::filesystem::path path;
        ~RemoveFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } remove_folder{*folder};

    core::CoreService core;
    const model::CoreClientConfig config{
        .api_base = std::string(model::web_service_base_url),
        .state_dir = folder->string(),
        .app_version = std::string(model::app_version),
        .os_version = os::os_version(),
        .device_name = os::computer_name(),
    };
    if (auto configured = model::config_set(core, config); !configured) {
        return std::unexpected(
            SmokeError{fmt::format("config.set: {}", configured.error().to_string()), {}});
    }
    const auto machines = model::machines_list(core);
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);

    auto refusal = judge_machines_list(machines);
    if (!refusal) {
        return std::unexpected(refusal.error());
    }
    const auto unknown = core.dispatch("no.such.method", model::Json::object());
    // The success test comes first because error() may be called only on a result that holds an
    // error.
    if (unknown || unknown.error().code != "unknown_method") {
        return std::unexpected(SmokeError{"unknown method did not map to unknown_method", {}});
    }
    output.out << fmt::format("smoke-core: config.set OK, machines.list -> {}\n", *refusal)
               << std::flush;
    return {};
}

} // namespace korvan::app::smoke
