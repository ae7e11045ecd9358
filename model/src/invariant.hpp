#pragma once

#include <cstdio>
#include <cstdlib>

namespace korvan::model::detail {

// Stops the program on a broken model invariant, naming it.
[[noreturn]] inline void invariant_failed(const char* message) {
    std::fprintf(stderr, "korvan: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

} // namespace korvan::model::detail
