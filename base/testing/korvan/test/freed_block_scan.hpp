#pragma once

// For a test program that shows that no readable copy of a secret goes back to the heap. Include
// this header in exactly one source file of the program: it replaces the global operator new and
// delete, and while a `FreedBlockScan` lives, every block freed is searched for its marker before
// it is released. A marker that the program never holds whole outside the secret's own buffers
// (a secret built from two pieces, or typed piece by piece) is found only where the secret was.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string_view>

namespace korvan::test {

namespace freed_block_scan_state {
inline std::atomic<bool> watching{false};
inline std::atomic<int> copies_freed{0};
inline std::string_view marker;

inline void inspect(void* block) noexcept {
    if (block == nullptr || !watching.load(std::memory_order_relaxed)) {
        return;
    }
    const std::size_t size = malloc_usable_size(block);
    if (memmem(block, size, marker.data(), marker.size()) != nullptr) {
        copies_freed.fetch_add(1, std::memory_order_relaxed);
    }
}
} // namespace freed_block_scan_state

// Counts, from its construction to `stop` or its end, the freed blocks that hold `marker`.
class FreedBlockScan {
public:
    explicit FreedBlockScan(std::string_view marker) {
        freed_block_scan_state::marker = marker;
        freed_block_scan_state::copies_freed = 0;
        freed_block_scan_state::watching = true;
    }
    FreedBlockScan(const FreedBlockScan&) = delete;
    FreedBlockScan& operator=(const FreedBlockScan&) = delete;
    ~FreedBlockScan() { stop(); }

    // Ends the scan; the blocks freed after it are not looked at.
    void stop() { freed_block_scan_state::watching = false; }
    int copies() const { return freed_block_scan_state::copies_freed.load(); }
};

} // namespace korvan::test

void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* block) noexcept {
    korvan::test::freed_block_scan_state::inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    ::operator delete(block);
}
void operator delete(void* block, std::size_t) noexcept {
    ::operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    ::operator delete(block);
}
