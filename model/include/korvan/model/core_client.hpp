#pragma once

// The one core client of the program: it tells the core where its state lives and which web
// service to use (`config.set`) once, lazily, before the first call of any other method, and
// retries that after a failure.

#include <korvan/model/core_api.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace korvan::model {

// The application's version: sent to the core, registered with this PC, shown by the screens.
inline constexpr std::string_view app_version = "1.7.0";

// The product's web service. Nothing in the environment or on the command line changes it.
inline constexpr std::string_view web_service_base_url = "https://api.korvan.app";

// What the client hands to the core with `config.set` (the platform is always "windows").
struct CoreClientConfig {
    std::string api_base;
    std::string state_dir;
    std::string app_version;
    std::string os_version;
    std::string device_name;
    bool operator==(const CoreClientConfig&) const = default;
};

// Where the configuration comes from; called once per configuration attempt.
using CoreConfigProvider = std::function<std::expected<CoreClientConfig, CoreErr>()>;

// The application's provider: the built-in web service, the core state folder (created with its
// parents; "state_dir" "Korvan state folder: {}" when it cannot be found or made), the app
// version, and the two texts the application start read.
std::expected<CoreClientConfig, CoreErr> load_client_config(std::string_view os_version,
                                                            std::string_view device_name);

class ConfiguredCore final : public CoreApi {
public:
    ConfiguredCore(std::unique_ptr<CoreApi> inner, CoreConfigProvider provider);

    // The application's client around `inner` (the in-process core), configured by
    // `load_client_config` with the two texts. Nothing is called yet.
    static std::shared_ptr<ConfiguredCore> create(std::unique_ptr<CoreApi> inner,
                                                  std::string os_version, std::string device_name);

    // "config.set" itself is forwarded as it is and does not count as configuring. Any other
    // method first applies the provider's configuration unless that has succeeded before; a
    // failure there is that call's result and the method is not forwarded. Forwarded calls run
    // concurrently; only the configuration step is serialised.
    std::expected<Json, CoreErr> call(std::string_view method, Json params) override;

private:
    std::unique_ptr<CoreApi> inner_;
    CoreConfigProvider provider_;
    std::mutex configure_mutex_;
    bool configured_ = false; // guarded by configure_mutex_
};

} // namespace korvan::model
