// Memory of a resize: the history budget bounds what a re-wrapped history holds, during the
// reflow and after it. This binary counts every byte allocated through operator new, so it is
// kept apart from the other engine tests.

#include <korvan/vt/cell.hpp>
#include <korvan/vt/emulator.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    const std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                              static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void counted_free(void* p) noexcept {
    if (p != nullptr) {
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
        std::free(p);
    }
}

} // namespace

void* operator new(std::size_t size) {
    return counted_alloc(size);
}
void* operator new[](std::size_t size) {
    return counted_alloc(size);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    counted_free(p);
}

namespace korvan::vt {
namespace {

constexpr std::uint64_t kBudget = 10 * 1024 * 1024;

TEST(ReflowMemory, StaysWithinTwiceTheBudgetPlusTheScreen) {
    struct Case {
        const char* name;
        std::uint16_t from_cols;
        std::uint16_t to_cols;
        std::string line; // repeated until the history is full many times over
    };
    const Case cases[] = {
        // `yes` in a narrow window, then widened: every short line would reserve a whole row.
        {"narrow yes, widened", 20, 300, "y\r\n"},
        {"long lines, narrowed", 200, 20, std::string(150, 'x') + "\r\n"},
        {"lines that wrap, widened by one", 40, 41, std::string(100, 'w') + "\r\n"},
    };
    constexpr std::uint16_t kRows = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t baseline = g_live.load();
        Emulator emulator(c.from_cols, kRows, kBudget);
        std::string chunk;
        while (chunk.size() < 64 * 1024) {
            chunk += c.line;
        }
        // Enough lines to fill the budget twice over.
        const std::size_t lines_per_chunk = chunk.size() / c.line.size();
        const std::size_t rows_per_line = (c.line.size() - 2 + c.from_cols - 1) / c.from_cols;
        const std::uint64_t row_cost = 32 + std::uint64_t{c.from_cols} * kStoredCellBytes;
        const std::uint64_t chunks = 2 * kBudget / (row_cost * rows_per_line * lines_per_chunk) + 1;
        for (std::uint64_t i = 0; i < chunks; ++i) {
            emulator.write(chunk);
        }
        chunk = {};
        const Scrollbar before = emulator.scrollbar();
        ASSERT_GT(before.total, before.len) << "the history holds something";

        // The screen as both screens hold it, at the larger width.
        const std::int64_t screen =
            2 * kRows * (64 + std::int64_t{std::max(c.from_cols, c.to_cols)} * 16);
        const std::int64_t bound = 2 * static_cast<std::int64_t>(kBudget) + screen;
        g_peak.store(g_live.load());
        emulator.resize(c.to_cols, kRows, 0, 0);
        const std::int64_t during = g_peak.load() - baseline;
        const std::int64_t after = g_live.load() - baseline;
        std::printf("%-32s peak %6.2f MiB, after %6.2f MiB, bound %6.2f MiB\n", c.name,
                    static_cast<double>(during) / (1 << 20), static_cast<double>(after) / (1 << 20),
                    static_cast<double>(bound) / (1 << 20));
        EXPECT_LE(during, bound);
        EXPECT_LE(after, bound);
        EXPECT_GT(emulator.scrollbar().total, emulator.scrollbar().len) << "history kept";
    }
}

} // namespace
} // namespace korvan::vt
