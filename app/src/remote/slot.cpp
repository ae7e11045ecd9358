/*
 * Keeps the link between a terminal pane and a remote input that can be attached, replaced or
 * detached while the pane lives on. The slot guards the input, its generation number and the pane
 * size with one mutex. The host takes a shared copy of the input from the slot and calls it after
 * the lock is gone, so a slow send does not block other users of the slot. With no input attached,
 * written bytes are dropped, while a new size is still stored for the next attach.
 */
#include <korvan/app/remote/slot.hpp>
#include <korvan/base/debug_text.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace korvan::app {

std::string RemoteTarget::debug_string() const {
    if (std::holds_alternative<First>(value)) {
        return "First";
    }
    if (const auto* terminal = std::get_if<Terminal>(&value)) {
        return fmt::format("Terminal({})", base::debug_quoted(terminal->id));
    }
    return "New";
}

// The size is raised to at least 2 columns and 1 row, the same floor that store_size applies.
RemoteTerminalSlot::RemoteTerminalSlot(std::uint16_t cols, std::uint16_t rows)
    : cols_(std::max<std::uint16_t>(cols, 2)), rows_(std::max<std::uint16_t>(rows, 1)) {}

std::uint64_t RemoteTerminalSlot::attach_input(std::shared_ptr<RemoteInput> input,
                                               std::uint16_t cols, std::uint16_t rows) {
    std::shared_ptr<RemoteInput> released;
    std::shared_ptr<RemoteInput> installed = input;
    std::uint64_t generation = 0;
    Size stored;
    {
        const std::lock_guard guard(lock_);
        generation = next_generation_++;
        // The old input moves to a local declared outside the locked block, so if this was its
        // last share, its destructor runs without the mutex held.
        released = std::exchange(input_, std::move(input));
        current_generation_ = generation;
        stored = {cols_, rows_};
    }
    // The pane was resized while the attach was under way.
    if (installed && stored != Size{cols, rows}) {
        (void)installed->resize(stored.cols, stored.rows);
    }
    return generation;
}

void RemoteTerminalSlot::detach_input() {
    // Declared before the guard, so it is destroyed after the guard has unlocked.
    std::shared_ptr<RemoteInput> released;
    const std::lock_guard guard(lock_);
    released = std::move(input_);
    input_.reset();
}

bool RemoteTerminalSlot::is_connected() const {
    if (is_closed()) {
        return false;
    }
    const std::lock_guard guard(lock_);
    return input_ != nullptr;
}

std::shared_ptr<RemoteInput> RemoteTerminalSlot::input() const {
    if (is_closed()) {
        return nullptr;
    }
    const std::lock_guard guard(lock_);
    return input_;
}

// Detaching leaves current_generation_ as it was, so the null test is what makes the last
// generation stop matching after a detach.
bool RemoteTerminalSlot::holds_generation(std::uint64_t generation) const {
    const std::lock_guard guard(lock_);
    return input_ != nullptr && current_generation_ == generation;
}

RemoteTerminalSlot::Size RemoteTerminalSlot::size() const {
    const std::lock_guard guard(lock_);
    return {cols_, rows_};
}

// Returns the input to be told about the new size, or null if the size is unchanged or nothing is
// attached; `changed` tells these two apart. The comparison uses the raised values: a request for
// 1x0 on a 2x1 slot counts as no change.
std::shared_ptr<RemoteInput> RemoteTerminalSlot::store_size(std::uint16_t cols, std::uint16_t rows,
                                                            bool* changed) {
    cols = std::max<std::uint16_t>(cols, 2);
    rows = std::max<std::uint16_t>(rows, 1);
    const std::lock_guard guard(lock_);
    const bool different = cols_ != cols || rows_ != rows;
    if (changed != nullptr) {
        *changed = different;
    }
    if (!different) {
        return nullptr;
    }
    cols_ = cols;
    rows_ = rows;
    return input_;
}

void RemoteTerminalHost::write(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    // The lock is released before the input runs.
    if (auto input = slot_->input()) {
        (void)input->send_input(bytes);
    }
}

std::expected<void, vt::TerminalError>
RemoteTerminalHost::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t, std::uint32_t) {
    if (auto input = slot_->store_size(cols, rows)) {
        (void)input->resize(std::max<std::uint16_t>(cols, 2), std::max<std::uint16_t>(rows, 1));
    }
    return {};
}

bool RemoteTerminalHost::is_closed() {
    return slot_->is_closed();
}

} // namespace korvan::app
