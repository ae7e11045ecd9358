#pragma once

// Read-only bytes together with whatever keeps them alive (a buffer of the UI toolkit, pages of
// our own), so that a large block such as a paste can pass from the code that read it to the
// thread that writes it without being copied. The keeper goes with the last handle, on whichever
// thread drops it.

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace korvan::base {

class SharedBytes {
public:
    SharedBytes() = default;
    // `bytes` stay valid while `keeper` lives.
    SharedBytes(std::string_view bytes, std::shared_ptr<const void> keeper) noexcept
        : bytes_(bytes), keeper_(std::move(keeper)) {}

    // A copy of `bytes`. A large one gets pages mapped for it alone, which go back to the system
    // whole when it is released, instead of staying behind in the heap.
    static SharedBytes copy_of(std::string_view bytes);

    std::string_view view() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

    // Lets go of the bytes now.
    void reset() noexcept {
        bytes_ = {};
        keeper_.reset();
    }

private:
    std::string_view bytes_;
    std::shared_ptr<const void> keeper_;
};

// From this size on, copy_of maps pages of their own.
inline constexpr std::size_t kSharedBytesMappedFrom = 1 << 20;

} // namespace korvan::base
