#pragma once

// The application-wide value every view reads: the core client and the language of the run.
// Installed once as a global of the UI application before the first window opens.

#include <korvan/model/core_api.hpp>
#include <korvan/model/ui_text.hpp>
#include <korvan/ui/app.hpp>

#include <memory>

namespace korvan::app {

struct Services {
    std::shared_ptr<model::CoreApi> core;
    model::Language language = model::Language::En;

    // The installed value; the program stops when none was installed.
    static const Services& global(ui::App& app) { return app.global<Services>(); }
};

} // namespace korvan::app
