#pragma once

#include "fd.hpp"

#include <atomic>

namespace korvan::pty::detail {

// The master descriptor shared by the master end, its reader and its writer. The descriptor is
// non-blocking; readers and writers wait in poll() on it together with `released`, an eventfd
// that the master end signals when it is released, so no read or write outlives the pane.
struct PtyLine {
    UniqueFd master;
    UniqueFd released;
    std::atomic<bool> writer_taken = false;
};

} // namespace korvan::pty::detail
