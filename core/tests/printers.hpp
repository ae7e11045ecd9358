#pragma once

// Readable failure messages for the core's error values.

#include <korvan/model/core_api.hpp>

#include <ostream>

namespace korvan::model {

inline void PrintTo(const CoreErr& error, std::ostream* out) {
    *out << error.debug_string();
}

} // namespace korvan::model
