#pragma once

// What the screens' tests share: one application per test, the services record, a scripted core
// and turning the event loop until something has happened.

#include "support.hpp"

#include <korvan/app/ui/term_services.hpp>
#include <korvan/model/scripted_core.hpp>
#include <korvan/ui/app.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace korvan::app::testing {

using model::Json;

inline model::CoreErr core_err(std::string code, std::string message) {
    return model::CoreErr(std::move(code), std::move(message));
}

// The methods the scripted core has seen, in order.
inline std::vector<std::string> methods(const model::ScriptedCore& core) {
    std::vector<std::string> names;
    for (const auto& call : core.calls()) {
        names.push_back(call.method);
    }
    return names;
}

inline std::size_t count_calls(const model::ScriptedCore& core, std::string_view method) {
    const auto calls = core.calls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const auto& call) { return call.method == method; }));
}

inline Json machine_json(std::string id, std::string name, std::string platform, bool online,
                         std::int64_t last_seen, bool is_this) {
    return Json{{"machine_id", id},
                {"name", name},
                {"platform", platform},
                {"online", online},
                {"last_seen_unix", last_seen},
                {"fingerprint", ""},
                {"is_this_machine", is_this}};
}

inline Json machines_reply(std::vector<Json> machines) {
    Json list = Json::array();
    for (auto& machine : machines) {
        list.push_back(std::move(machine));
    }
    return Json{{"machines", list}};
}

class ScreensTest : public ::testing::Test {
protected:
    ScreensTest() { app.set_global(Services{core, model::Language::En}); }

    bool run_until(const std::function<bool()>& done, int timeout_ms = 3000) {
        return ui::testing::run_until(done, timeout_ms);
    }
    // Lets queued tasks and effects run for a moment.
    void settle(int ms = 50) {
        (void)ui::testing::run_until([] { return false; }, ms);
    }

    ui::App app;
    std::shared_ptr<model::ScriptedCore> core = std::make_shared<model::ScriptedCore>();
};

} // namespace korvan::app::testing
