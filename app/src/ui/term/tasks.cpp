// The view's tasks: local output, the shell's end, the message timer and remote updates. Each
// holds only a weak handle and ends the first time it finds the view gone.

#include <korvan/app/ui/term_view.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace korvan::app {

using namespace std::chrono_literals;

namespace {

// One slice of output: at most this long on the UI thread, and at most this many bytes per
// write to the terminal, before the task checks the time again.
constexpr auto kOutputSliceTime = 4ms;
constexpr std::size_t kOutputSliceBytes = 64 * 1024;
constexpr auto kOutputGather = 1ms;
// Output that comes this soon after a key, the first since, is the key's answer.
constexpr auto kAnswerWindow = 1s;

// Asks for the frame that shows what the view was fed: at once when it answers a key (the
// echo is what the user waits for, even beside a pane whose stream paces the frames), else at
// the window's pace.
void show_output(TermView& view, ui::Context<TermView>& cx) {
    bool answers_key = false;
    if (view.input_sent_at) {
        const auto since_input = std::chrono::steady_clock::now() - *view.input_sent_at;
        answers_key = since_input < kAnswerWindow;
        LocalBackend* local = view.backend.local();
        if (local && since_input <= view.answer_wait) {
            local->awaits_answer = true;
        }
    }
    view.input_sent_at.reset();
    view.publish_label(cx);
    if (answers_key) {
        cx.notify_at_once();
    } else {
        cx.notify();
    }
}

} // namespace

void TermView::input_sent(ui::Context<TermView>& cx) {
    input_sent_at = std::chrono::steady_clock::now();
    LocalBackend* local = backend.local();
    // Output already on its way is fed by the output task, in order, before any answer.
    if (!local || !local->awaits_answer || local->pending_fed < local->pending.size() ||
        local->output->has_output()) {
        return;
    }
    local->pending.clear();
    local->pending_fed = 0;
    if (!await_answer(*local->reader, *local->output, answer_wait, local->pending)) {
        local->awaits_answer = false;
        return;
    }
    bool drained = false;
    feed_local_output(std::chrono::steady_clock::now() + kOutputSliceTime, drained, cx);
}

bool TermView::feed_local_output(std::chrono::steady_clock::time_point deadline, bool& drained,
                                 ui::Context<TermView>& cx) {
    drained = false;
    LocalBackend* local = backend.local();
    if (!local) {
        drained = true;
        return false;
    }
    std::string& pending = local->pending;
    std::size_t& offset = local->pending_fed;
    bool fed_any = false;
    while (true) {
        if (offset == pending.size()) {
            offset = 0;
            pending.clear();
            while (pending.size() < kOutputSliceBytes) {
                auto chunk = local->output->receive(0ms);
                if (!chunk) {
                    break;
                }
                if (pending.empty()) {
                    pending = std::move(*chunk);
                } else {
                    pending += *chunk;
                }
            }
            if (pending.empty()) {
                drained = true;
                break;
            }
        }
        const std::string_view piece = std::string_view(pending).substr(offset, kOutputSliceBytes);
        offset += piece.size();
        feed_output(piece.find('\n') != std::string_view::npos, piece);
        fed_any = true;
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    if (fed_any) {
        show_output(*this, cx);
    }
    return fed_any;
}

ui::Task<void> TermView::output_task(ui::WeakEntity<TermView> view, ui::AsyncApp app,
                                     std::shared_ptr<OutputReceiver> output) {
    // The reader thread rings this channel when output arrives in an empty queue and when it
    // ends. Output is fed in slices bounded in time, each one view update and one redraw, and the
    // task goes back to the event loop between slices, so a flood in one pane leaves timers,
    // keys, paints and the other panes their turn. Within a slice the terminal is written in
    // pieces bounded in bytes, so the clock is looked at often enough to keep the bound. A key's
    // answer may have been fed in the key's own turn (input_sent): the ring then finds nothing.
    auto [ring, rung] = ui::channel<char>();
    output->set_wake([ring = std::move(ring)]() mutable { (void)ring.send(0); });
    while (true) {
        const auto deadline = std::chrono::steady_clock::now() + kOutputSliceTime;
        bool drained = false;
        const auto fed = view.update(app, [&](TermView& v, ui::Context<TermView>& cx) {
            return v.feed_local_output(deadline, drained, cx);
        });
        if (!fed) {
            co_return;
        }
        if (*fed) {
            // Output that streams arrives a pipe's read at a time: waiting a moment after the
            // queue ran dry lets the next reads gather, instead of a wake-up for each of them.
            co_await app.timer(drained ? kOutputGather : 0ms);
            continue;
        }
        if (output->is_closed()) {
            co_return;
        }
        (void)co_await rung.recv();
        while (rung.try_recv()) {
        }
    }
}

ui::Task<void> TermView::tick_task(ui::WeakEntity<TermView> view, ui::AsyncApp app) {
    while (true) {
        co_await app.timer(500ms);
        const auto exited = view.update(app, [](TermView& v, ui::Context<TermView>& cx) {
            LocalBackend* local = v.backend.local();
            if (local && local->host->is_closed()) {
                cx.emit(TermViewEvent(TermViewEvent::Exited{}));
                return true;
            }
            return false;
        });
        if (!exited || *exited) {
            co_return;
        }
    }
}

ui::Task<void> TermView::clear_message_task(ui::WeakEntity<TermView> view, ui::AsyncApp app,
                                            std::uint64_t generation) {
    co_await app.timer(2500ms);
    (void)view.update(app, [generation](TermView& v, ui::Context<TermView>& cx) {
        if (v.message_generation == generation) {
            v.message.reset();
            cx.notify();
        }
    });
}

namespace {

// The bytes an update writes to the terminal, if any.
const std::string* written_bytes(const RemotePaneUpdate& update) {
    if (const auto* output = update.get<RemotePaneUpdate::Output>()) {
        return &output->bytes;
    }
    if (const auto* replay = update.get<RemotePaneUpdate::Replay>()) {
        return &replay->bytes;
    }
    return nullptr;
}

// An update of the same kind that writes only `piece`.
RemotePaneUpdate with_bytes(const RemotePaneUpdate& update, std::string_view piece) {
    if (update.get<RemotePaneUpdate::Replay>()) {
        return RemotePaneUpdate::Replay{std::string(piece)};
    }
    return RemotePaneUpdate::Output{std::string(piece)};
}

} // namespace

ui::Task<void> TermView::remote_update_task(ui::WeakEntity<TermView> view, ui::AsyncApp app,
                                            ui::Receiver<RemotePaneUpdate> updates) {
    // As with local output, a burst is applied in slices bounded in time and bytes, with a turn
    // of the event loop between them: a large replay or a flood from the Mac leaves timers, keys
    // and paints their turn. Updates that arrive meanwhile join the queue behind the pending
    // ones, neighbouring outputs merged, so the order is kept.
    std::vector<RemotePaneUpdate> pending;
    std::size_t next = 0;
    // Bytes of pending[next] already written.
    std::size_t offset = 0;
    while (true) {
        std::vector<RemotePaneUpdate> batch;
        if (next == pending.size()) {
            pending.clear();
            next = 0;
            offset = 0;
            auto first = co_await updates.recv();
            if (!first) {
                co_return;
            }
            batch.push_back(std::move(*first));
        } else {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(next));
            next = 0;
            batch = std::move(pending);
        }
        while (auto more = updates.try_recv()) {
            batch.push_back(std::move(*more));
        }
        // Merging never touches the front's bytes already written: it only appends to them.
        pending = coalesce_output_events(std::move(batch));

        const auto deadline = std::chrono::steady_clock::now() + kOutputSliceTime;
        const auto applied = view.update(app, [&](TermView& v, ui::Context<TermView>& cx) {
            while (next < pending.size()) {
                const RemotePaneUpdate& update = pending[next];
                const std::string* bytes = written_bytes(update);
                if (bytes && bytes->size() - offset > kOutputSliceBytes) {
                    v.apply_remote_update(with_bytes(update, std::string_view(*bytes).substr(
                                                                 offset, kOutputSliceBytes)),
                                          cx);
                    offset += kOutputSliceBytes;
                } else {
                    if (bytes && offset > 0) {
                        v.apply_remote_update(
                            with_bytes(update, std::string_view(*bytes).substr(offset)), cx);
                    } else {
                        v.apply_remote_update(update, cx);
                    }
                    ++next;
                    offset = 0;
                }
                if (std::chrono::steady_clock::now() >= deadline) {
                    break;
                }
            }
            show_output(v, cx);
        });
        if (!applied) {
            co_return;
        }
        if (next < pending.size()) {
            co_await app.timer(0ms);
        }
    }
}

} // namespace korvan::app
