#include <korvan/app/ui/term_remote.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/vt/paste.hpp>

#include <algorithm>
#include <utility>

namespace korvan::app {

bool RemoteTerminalSlot::is_attached() {
    std::lock_guard guard(lock);
    return !closed && input != nullptr;
}

std::shared_ptr<RemoteInput> RemoteTerminalSlot::attached_input() {
    std::lock_guard guard(lock);
    if (closed) {
        return nullptr;
    }
    return input;
}

void RemoteTerminalHost::write(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    // The lock is released before the input runs: it may block on the session's connection.
    if (auto input = slot_->attached_input()) {
        (void)input->write(bytes);
    }
}

std::expected<void, vt::TerminalError>
RemoteTerminalHost::resize(std::uint16_t cols, std::uint16_t rows, std::uint32_t, std::uint32_t) {
    cols = std::max<std::uint16_t>(cols, 2);
    rows = std::max<std::uint16_t>(rows, 1);
    std::shared_ptr<RemoteInput> input;
    {
        std::lock_guard guard(slot_->lock);
        if (slot_->cols == cols && slot_->rows == rows) {
            return {};
        }
        slot_->cols = cols;
        slot_->rows = rows;
        input = slot_->input;
    }
    if (input) {
        (void)input->resize(cols, rows);
    }
    return {};
}

bool RemoteTerminalHost::is_closed() {
    std::lock_guard guard(slot_->lock);
    return slot_->closed;
}

std::expected<vt::TerminalCore, vt::TerminalError>
RemotePane::create_core(const std::shared_ptr<RemoteTerminalSlot>& slot) {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    {
        std::lock_guard guard(slot->lock);
        cols = slot->cols;
        rows = slot->rows;
    }
    return vt::TerminalCore::create(std::make_shared<RemoteTerminalHost>(slot), cols, rows, false);
}

std::expected<RemoteSessionEvent, vt::TerminalError>
RemotePane::apply_update(const RemotePaneUpdate& update) {
    using U = RemotePaneUpdate;
    if (const auto* reset = update.get<U::Reset>()) {
        auto fresh = vt::TerminalCore::create(core.host(), reset->cols, reset->rows, false);
        if (!fresh) {
            return std::unexpected(std::move(fresh.error()));
        }
        core = std::move(*fresh);
        return RemoteSessionEvent::Reset{};
    }
    const std::string* bytes = nullptr;
    if (const auto* replay = update.get<U::Replay>()) {
        bytes = &replay->bytes;
    } else if (const auto* output = update.get<U::Output>()) {
        bytes = &output->bytes;
    }
    if (bytes) {
        core.terminal().write(*bytes);
        return RemoteSessionEvent::Fed{bytes->find('\n') != std::string::npos};
    }
    if (const auto* retarget = update.get<U::Retarget>()) {
        return RemoteSessionEvent::Retargeted{retarget->identifier};
    }
    if (update.get<U::Ended>()) {
        return RemoteSessionEvent::Ended{};
    }
    return RemoteSessionEvent::Status{};
}

RemotePasteResult RemotePane::paste(std::string_view text) {
    if (!slot->is_attached()) {
        return RemotePasteResult::NotAttached;
    }
    const std::string prepared = vt::prepare_paste(text, core.terminal().mode(2004, false));
    if (prepared.size() > kRemotePasteLimit) {
        return RemotePasteResult::TooLarge;
    }
    if (prepared.empty()) {
        return RemotePasteResult::Done;
    }
    core.terminal().scroll_to_bottom();
    core.host()->write(prepared);
    return RemotePasteResult::Done;
}

bool RemotePane::send_input(std::string_view bytes) {
    if (!slot->is_attached()) {
        return false;
    }
    if (!bytes.empty()) {
        core.terminal().scroll_to_bottom();
        core.host()->write(bytes);
    }
    return true;
}

std::string remote_tab_title(std::string_view text) {
    constexpr std::size_t limit = 200;
    const std::string_view trimmed = base::trim_white_space(text);
    if (base::count_characters(trimmed) <= limit) {
        return std::string(trimmed);
    }
    std::string cut(base::first_characters(trimmed, limit));
    cut += "…";
    return cut;
}

} // namespace korvan::app
