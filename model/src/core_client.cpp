#include <korvan/base/utf8.hpp>
#include <korvan/model/core_calls.hpp>
#include <korvan/model/core_client.hpp>
#include <korvan/os/state_folders.hpp>

#include <fmt/format.h>

namespace korvan::model {

std::expected<CoreClientConfig, CoreErr> load_client_config(std::string_view os_version,
                                                            std::string_view device_name) {
    std::expected<std::filesystem::path, std::string> folder = os::state_subfolder("core");
    if (!folder) {
        return std::unexpected(
            CoreErr("state_dir", fmt::format("Korvan state folder: {}", folder.error())));
    }
    std::string state_dir = folder->string();
    // A folder name that is not valid UTF-8 cannot travel as JSON text unchanged; a repaired copy
    // would send the core to another folder than the one just made.
    if (!base::is_valid_utf8(state_dir)) {
        return std::unexpected(
            CoreErr("state_dir", fmt::format("Korvan state folder: the path is not valid UTF-8: {}",
                                             base::to_valid_utf8(state_dir))));
    }
    return CoreClientConfig{std::string(web_service_base_url), std::move(state_dir),
                            std::string(app_version), std::string(os_version),
                            std::string(device_name)};
}

ConfiguredCore::ConfiguredCore(std::unique_ptr<CoreApi> inner, CoreConfigProvider provider)
    : inner_(std::move(inner)), provider_(std::move(provider)) {}

std::shared_ptr<ConfiguredCore> ConfiguredCore::create(std::unique_ptr<CoreApi> inner,
                                                       std::string os_version,
                                                       std::string device_name) {
    return std::make_shared<ConfiguredCore>(
        std::move(inner),
        [os_version = std::move(os_version), device_name = std::move(device_name)] {
            return load_client_config(os_version, device_name);
        });
}

std::expected<Json, CoreErr> ConfiguredCore::call(std::string_view method, Json params) {
    if (method == "config.set") {
        return inner_->call(method, std::move(params));
    }
    {
        // Held across the provider and the blocking `config.set`, so threads making their first
        // call together configure once; after a failure each waiting thread tries in turn.
        std::lock_guard lock(configure_mutex_);
        if (!configured_) {
            std::expected<CoreClientConfig, CoreErr> config = provider_();
            if (!config) {
                return std::unexpected(std::move(config).error());
            }
            if (std::expected<void, CoreErr> set = config_set(*inner_, *config); !set) {
                return std::unexpected(std::move(set).error());
            }
            configured_ = true;
        }
    }
    return inner_->call(method, std::move(params));
}

} // namespace korvan::model
