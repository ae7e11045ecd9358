#pragma once

// Bytes that may still be on their way (a clipboard another program is sending), handed to the
// code that will use them before they are all here: that code takes them once, on its own
// thread, and whoever lets go of the handle early can ask the wait to end.

#include <korvan/base/shared_bytes.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace korvan::base {

class PendingBytes {
public:
    PendingBytes() = default;
    PendingBytes(const PendingBytes&) = delete;
    PendingBytes& operator=(const PendingBytes&) = delete;
    // Ends a wait that is still going on before it returns.
    virtual ~PendingBytes() = default;

    // Waits for the bytes, for a bounded time, and hands them over; none when nothing came, it
    // took too long or the wait was cancelled. Called once.
    virtual std::optional<SharedBytes> take() = 0;
    // From any thread, while take may be waiting on another: take returns soon, with none.
    virtual void cancel() {}

    // Bytes that are already here.
    static std::unique_ptr<PendingBytes> ready(std::optional<SharedBytes> bytes);
};

class ReadyBytes final : public PendingBytes {
public:
    explicit ReadyBytes(std::optional<SharedBytes> bytes) : bytes_(std::move(bytes)) {}
    std::optional<SharedBytes> take() override { return std::exchange(bytes_, std::nullopt); }

private:
    std::optional<SharedBytes> bytes_;
};

inline std::unique_ptr<PendingBytes> PendingBytes::ready(std::optional<SharedBytes> bytes) {
    return std::make_unique<ReadyBytes>(std::move(bytes));
}

} // namespace korvan::base
