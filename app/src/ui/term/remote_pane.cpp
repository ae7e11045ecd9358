/*
 * Feeds a remote session's updates into a local terminal core and sends the user's input back to
 * the remote side. The core and the slot are the shared state: updates change or replace the core,
 * while input goes to whatever input object the slot holds at that moment. Both ways of sending
 * fetch that object first and scroll to the bottom only when there is something to send. Titles
 * and status details are shortened here as well.
 */
#include <korvan/app/ui/term_remote.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/vt/paste.hpp>

#include <algorithm>
#include <utility>

namespace korvan::app {

// The size comes from the slot, and the host shares ownership of that same slot.
std::expected<vt::TerminalCore, vt::TerminalError>
RemotePane::create_core(const std::shared_ptr<RemoteTerminalSlot>& slot) {
    const RemoteTerminalSlot::Size size = slot->size();
    return vt::TerminalCore::create(std::make_shared<RemoteTerminalHost>(slot), size.cols,
                                    size.rows, false);
}

std::expected<RemoteSessionEvent, vt::TerminalError>
RemotePane::apply_update(const RemotePaneUpdate& update) {
    using U = RemotePaneUpdate;
    if (const auto* reset = update.get<U::Reset>()) {
        // A Mac that reports an empty grid still gets the smallest terminal a pane can show.
        auto fresh = vt::TerminalCore::create(core.host(), std::max<std::uint16_t>(reset->cols, 2),
                                              std::max<std::uint16_t>(reset->rows, 1), false);
        if (!fresh) {
            return std::unexpected(std::move(fresh.error()));
        }
        // Replaced only after the new core was created with the old one's host, so a failure
        // leaves the previous terminal in use.
        core = std::move(*fresh);
        return RemoteSessionEvent::Reset{};
    }
    const std::string* bytes = nullptr;
    if (const auto* replay = update.get<U::Replay>()) {
        bytes = &replay->bytes;
    } else if (const auto* output = update.get<U::Output>()) {
        bytes = &output->bytes;
    }
    // Replayed and live bytes are written the same way; the answer only notes whether they held a
    // newline.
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
    // An update of any other kind is answered as a status change.
    return RemoteSessionEvent::Status{};
}

RemotePasteResult RemotePane::paste(std::string_view text) {
    std::shared_ptr<RemoteInput> input = slot->input();
    if (!input) {
        return RemotePasteResult::NotAttached;
    }
    const std::string prepared = vt::prepare_paste(text, core.terminal().mode(2004, false));
    // The limit applies to the prepared text, whose length can differ from the clipboard's.
    if (prepared.size() > kRemotePasteLimit) {
        return RemotePasteResult::TooLarge;
    }
    // Nothing left to send counts as done, and the viewport stays where it is.
    if (prepared.empty()) {
        return RemotePasteResult::Done;
    }
    core.terminal().scroll_to_bottom();
    // To the input itself, as `send_input` does: a refused paste must be told, not dropped.
    auto written = input->send_input(prepared);
    if (written) {
        return RemotePasteResult::Done;
    }
    // Only a backlog is reported as busy; any other refusal reads as not attached.
    return written.error().refusal == remote::RemoteError::Refusal::InputBacklog
               ? RemotePasteResult::Busy
               : RemotePasteResult::NotAttached;
}

bool RemotePane::send_input(std::string_view bytes) {
    std::shared_ptr<RemoteInput> input = slot->input();
    if (!input) {
        return false;
    }
    // Checked after the input, so empty bytes succeed on an attached pane and fail on a detached
    // one.
    if (bytes.empty()) {
        return true;
    }
    core.terminal().scroll_to_bottom();
    // Written to the input itself rather than through the host, which drops failures: a refused
    // write must not be reported as sent.
    return input->send_input(bytes).has_value();
}

// The limit counts characters, not bytes, after trimming. A text of 200 stays whole; one of 201 or
// more becomes its first 200 plus the ellipsis.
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
