#pragma once

// The view of one terminal pane: its backend (nothing, a local shell or a remote terminal), the
// geometry and row texts of the last frame, the mouse selection, the input-method composition, a
// transient message, the status shown over a remote pane, and the window title it derives. It
// tells the root view what happened through `TermViewEvent`s.

#include <korvan/app/local_pty.hpp>
#include <korvan/app/output_channel.hpp>
#include <korvan/app/ui/term_remote.hpp>
#include <korvan/model/selection.hpp>
#include <korvan/model/shortcuts.hpp>
#include <korvan/model/ui_text.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/channel.hpp>
#include <korvan/ui/element.hpp>
#include <korvan/ui/input.hpp>
#include <korvan/ui/style.hpp>
#include <korvan/ui/task.hpp>
#include <korvan/ui/window.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace korvan::app {

// The geometry of a view's last frame, written by the terminal element and read by the mouse and
// input-method handlers.
struct TerminalLayout {
    float origin_x = 0;
    float origin_y = 0;
    float cell_width = 0;
    float line_height = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<model::GridPoint> cursor;
    bool operator==(const TerminalLayout&) const = default;
};

// What the status panel over a pane shows.
struct TerminalStatus {
    std::vector<std::string> details;
    std::uint8_t tone = 1; // 0 progress, 1 notice, 2 problem
    model::TextKey key = model::TextKey::Error;
    bool operator==(const TerminalStatus&) const = default;
};

// Sent by a terminal view to the root view.
struct TermViewEvent {
    struct Command {
        model::UiCommand command;
        bool operator==(const Command&) const = default;
    };
    struct Exited {
        bool operator==(const Exited&) const = default;
    };
    // The identifier of the remote terminal the pane now shows.
    struct Retitled {
        std::string identifier;
        bool operator==(const Retitled&) const = default;
    };
    struct StatusChanged {
        bool operator==(const StatusChanged&) const = default;
    };
    struct Retry {
        bool operator==(const Retry&) const = default;
    };
    template <class V>
    TermViewEvent(V v) : value(std::move(v)) {}
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
    bool operator==(const TermViewEvent&) const = default;

    std::variant<Command, Exited, Retitled, StatusChanged, Retry> value;
};

// A local pane: its terminal object, the shared handle of its shell, and its output on the way
// from the reader thread.
struct LocalBackend {
    vt::TerminalCore core;
    std::shared_ptr<LocalPtyHost> host;
    std::shared_ptr<SharedPtyReader> reader;
    std::shared_ptr<OutputReceiver> output;
    // Taken from the channel, or read for a key's answer, and not fed yet: a slice that ends on
    // its deadline leaves the rest of its buffer here, from `pending_fed` on.
    std::string pending;
    std::size_t pending_fed = 0;
    // Whether a key waits for its answer before its dispatch ends (TermView::input_sent): until
    // a wait comes to nothing, and again once an answer comes within the wait. An echo that
    // crosses a network (ssh) never does, and waiting for it would only hold the UI thread.
    bool awaits_answer = true;
};

// What the pane talks to.
struct TermViewBackend {
    struct None {};
    std::variant<None, LocalBackend, std::unique_ptr<RemotePane>> value;

    bool is_none() const { return std::holds_alternative<None>(value); }
    LocalBackend* local() { return std::get_if<LocalBackend>(&value); }
    RemotePane* remote() {
        auto* pane = std::get_if<std::unique_ptr<RemotePane>>(&value);
        return pane ? pane->get() : nullptr;
    }
    // The terminal object of a local or remote pane.
    vt::TerminalCore* core();

    // Input from the view (keys excepted): no backend takes everything and writes nothing; a
    // local pane scrolls to the bottom and writes; a remote one answers whether it could.
    bool write(std::string_view bytes);
    void scroll_to_bottom();
};

// What the frame preparation hands the element.
struct PreparedFrame {
    std::optional<vt::RenderSnapshot> snapshot;
    std::optional<std::string> preedit;
    std::optional<model::GridPoint> cursor;
    std::optional<model::GridSelection> selection;
    bool focused = false;
    std::optional<std::string> title;
};

struct TermRowCache;

inline constexpr std::uint8_t kDragCell = 0;
inline constexpr std::uint8_t kDragWord = 1;
inline constexpr std::uint8_t kDragRow = 2;
inline constexpr std::uint8_t kDragNone = 3;

// The title and working directory a pane's terminal last reported, in an entity of their own:
// the tab strip and the sidebar follow them without being drawn again with every output.
struct PaneLabel {
    std::optional<std::string> title;
    std::optional<std::string> pwd;
};

class TermView {
public:
    ui::FocusHandle focus_handle;
    ui::Entity<PaneLabel> label;
    ui::Font font;
    TermViewBackend backend;
    std::optional<std::string> start_error;
    std::optional<TerminalStatus> status;
    std::optional<std::string> message;
    std::uint64_t message_generation = 0;
    std::optional<std::string> preedit;
    std::optional<ui::Utf16Range> preedit_selection;
    std::vector<std::string> row_texts;
    ui::Subscription scale_observer;
    std::string title = "Korvan";
    std::optional<TerminalLayout> layout;
    float scale = 1;
    float cell_width = 8.0f;
    float line_height = 18.0f;
    // Normalised: first <= second, both ends included.
    std::optional<model::GridSelection> selection;
    model::GridSelection drag_anchor;
    std::uint8_t drag_mode = kDragNone;
    bool held = false;
    // The terminal element's shaped rows, kept from frame to frame.
    std::shared_ptr<TermRowCache> row_cache;
    // When a key last went to the program with no output come back since: the output that
    // comes next answers it (its echo), and its frame is painted at once.
    std::optional<std::chrono::steady_clock::time_point> input_sent_at;
    // How long a key typed into a quiet local pane waits for its answer on the UI thread, so that
    // the echo is read and drawn in the key's own turn, without the reader thread's wake-up, its
    // hand-over and the event loop's turn in between.
    std::chrono::microseconds answer_wait{1000};

    // No backend, nothing started.
    static TermView create(ui::Window& window, ui::Context<TermView>& cx);
    // A new local shell of 80 x 24 with its output and tick tasks, or the start error. `extra`
    // goes to the shell's command line (the self-tests' start-up arguments); the program passes
    // none.
    static TermView create_local(ui::Window& window, ui::Context<TermView>& cx,
                                 const std::vector<std::string>& extra = {});
    // A remote terminal fed through `updates`, or the status of why it could not be opened.
    static TermView create_remote(RemoteOpenResult opened, ui::Receiver<RemotePaneUpdate> updates,
                                  ui::Window& window, ui::Context<TermView>& cx);

    ui::AnyElement render(ui::Window& window, ui::Context<TermView>& cx);

    // Brings the label up to date with what the terminal reports; notifies it when it changed.
    void publish_label(ui::Context<TermView>& cx);
    void show_message(std::string text, ui::Context<TermView>& cx);
    void show_input_paused(ui::Context<TermView>& cx);

    // Input.
    void on_key_down(const ui::KeyDownEvent& event, ui::Window& window, ui::Context<TermView>& cx);
    void on_mouse_down(ui::Point position, int click_count, bool shift, ui::Context<TermView>& cx);
    void on_mouse_move(ui::Point position, std::optional<ui::MouseButton> pressed,
                       ui::Context<TermView>& cx);
    void on_scroll(const ui::ScrollDelta& delta, ui::Context<TermView>& cx);
    void run_clipboard_command(model::UiCommand command, ui::Context<TermView>& cx);
    void feed_output(bool newline, std::string_view bytes);
    // Input went to the program. In a local pane with no output on its way, waits up to
    // `answer_wait` for the program's answer and feeds it, asking for its frame at once.
    void input_sent(ui::Context<TermView>& cx);
    // Feeds a local pane's queued output, in pieces bounded in bytes, until none is left or
    // `deadline` has passed; asks for the frame that shows it. True when any was fed; `drained`
    // tells whether the queue ran dry.
    bool feed_local_output(std::chrono::steady_clock::time_point deadline, bool& drained,
                           ui::Context<TermView>& cx);
    void apply_remote_update(const RemotePaneUpdate& update, ui::Context<TermView>& cx);

    // Frames.
    PreparedFrame prepare_frame(float cell_width, float line_height, float scale,
                                ui::Window& window, std::uint16_t cols, std::uint16_t rows,
                                std::uint32_t cell_width_px, std::uint32_t cell_height_px);
    // Stores the frame's geometry and row texts; true when the window title must become `title`.
    bool update_layout(std::vector<std::string> row_texts, TerminalLayout layout, bool focused,
                       const std::string& title);
    // Re-renders the view when the window's scale factor changes.
    ui::Subscription register_observer(ui::Window& window, ui::Context<TermView>& cx);

    // The text-input handler's operations (UTF-16 offsets into the preedit).
    std::optional<ui::SelectedRange> selected_text_range(bool ignore_disabled, ui::Window& window,
                                                         ui::Context<TermView>& cx);
    std::optional<ui::Utf16Range> marked_text_range(ui::Window& window, ui::Context<TermView>& cx);
    std::optional<std::string> text_for_range(ui::Utf16Range range, ui::Utf16Range& adjusted,
                                              ui::Window& window, ui::Context<TermView>& cx);
    void replace_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text,
                               ui::Window& window, ui::Context<TermView>& cx);
    void replace_and_mark_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text,
                                        std::optional<ui::Utf16Range> selected, ui::Window& window,
                                        ui::Context<TermView>& cx);
    void unmark_text(ui::Window& window, ui::Context<TermView>& cx);
    std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range range, ui::Bounds element,
                                               ui::Window& window, ui::Context<TermView>& cx);
    std::optional<std::size_t> character_index_for_point(ui::Point point, ui::Window& window,
                                                         ui::Context<TermView>& cx);

    // The terminal title a local pane last reported (for tab titles); none without a terminal.
    std::optional<std::string> terminal_title();

    // The tasks.
    static ui::Task<void> output_task(ui::WeakEntity<TermView> view, ui::AsyncApp app,
                                      std::shared_ptr<OutputReceiver> output);
    static ui::Task<void> tick_task(ui::WeakEntity<TermView> view, ui::AsyncApp app);
    static ui::Task<void> clear_message_task(ui::WeakEntity<TermView> view, ui::AsyncApp app,
                                             std::uint64_t generation);
    static ui::Task<void> remote_update_task(ui::WeakEntity<TermView> view, ui::AsyncApp app,
                                             ui::Receiver<RemotePaneUpdate> updates);

private:
    std::optional<model::GridPoint> grid_point_at(ui::Point position) const;
    model::GridSelection span_at(model::GridPoint point, std::uint8_t mode) const;
    void follow_selection(std::optional<vt::Scrollbar> before, std::optional<vt::Scrollbar> after,
                          bool newline);
    std::optional<vt::Scrollbar> scrollbar_if_selecting();
    void end_selection(ui::Context<TermView>& cx);
};

// The status a remote pane shows, or none when it is connected and attached.
std::optional<TerminalStatus> terminal_status_message(const SessionStatus& status, bool attached,
                                                      model::Language language);

// "<title> - Korvan", or "Korvan" when there is nothing to show. With `accessibility` the cursor
// row's text comes first.
std::string window_title(const std::optional<std::string>& title, std::string_view row_text,
                         bool accessibility);

// The part of the preedit between two UTF-16 offsets, widened to whole characters, with the
// offsets actually covered.
std::tuple<std::string, std::size_t, std::size_t>
utf16_substring(const TermView& view, std::size_t start, std::size_t end);

// Neighbouring `Output` updates merged into one; every other update keeps its place.
std::vector<RemotePaneUpdate> coalesce_output_events(std::vector<RemotePaneUpdate> updates);

// The root view's way to run Copy and Paste on the active view.
void term_view_clipboard_listener(const ui::Entity<TermView>& view, model::UiCommand command,
                                  ui::App& app);

} // namespace korvan::app
