#pragma once

// What the window's files share: the frame a window records (its hitboxes, listeners and dispatch
// tree), the tooltip it shows, and the Qt window under it with its backing store.

#include <korvan/ui/window.hpp>

#include <QBackingStore>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QMouseEvent>
#include <QRectF>
#include <QRegion>
#include <QString>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::ui {

inline QRectF to_qrect(const Bounds& b) {
    return QRectF(b.origin.x, b.origin.y, b.size.width, b.size.height);
}

inline QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

struct Window::Frame {
    struct DispatchNode {
        int parent = -1;
        std::optional<FocusId> focus;
        std::string context;
        // Shared: dispatch holds on to a node's listeners while they run, without copying them.
        std::shared_ptr<std::vector<KeyListener>> listeners;
    };
    struct DeferredDraw {
        AnyElement element;
        int priority = 0;
        Point offset;
        TextStyle text_style;
        std::string global_id;
    };
    struct TooltipRequest {
        std::string owner;
        Hitbox hitbox;
        std::function<AnyView(Window&, App&)> build;
    };

    std::vector<Hitbox> hitboxes;
    std::vector<std::pair<std::uint64_t, WindowControlArea>> control_areas;
    std::vector<std::pair<std::uint64_t, CursorStyle>> cursors;
    std::vector<MouseListener> mouse_listeners;
    std::vector<DispatchNode> dispatch_nodes;
    std::shared_ptr<InputHandler> input_handler;
    std::optional<FocusId> input_focus;
    std::vector<std::uint64_t> hovered;
    std::vector<std::pair<ElementId, Bounds>> element_bounds;
    std::vector<DeferredDraw> deferred;
    std::optional<TooltipRequest> tooltip;

    // Where a contained view's part of the frame's lists lies: [begin, end).
    struct Range {
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    // A contained view as this frame drew it: the context it was drawn in, so that it can be
    // drawn alone in it, and where what it drew lies in the frame's lists and paint operations.
    struct ContainedView {
        AnyView view;
        Bounds bounds;
        TextStyle text_style;
        std::string global_id;
        Point offset;
        Bounds prepaint_mask;
        Bounds paint_mask;
        float opacity = 1;
        std::vector<std::pair<std::string, Hitbox>> groups;
        int dispatch_parent = -1;
        Range hitboxes;
        Range control_areas;
        Range cursors;
        Range element_bounds;
        Range mouse_listeners;
        Range dispatch_nodes;
        Range ops;
        // Entities it read while drawn, its own included; sorted.
        std::vector<EntityId> reads;
        // One that deferred a draw or asked for a tooltip is drawn only with the rest.
        bool alone = true;
        bool prepainted = false;
        bool painted = false;
    };
    std::vector<ContainedView> views;
    // The contained view that registered the input handler, if one did.
    int input_handler_view = -1;
    // Entities read while drawing everything else; sorted once the frame is recorded.
    std::vector<EntityId> reads;
    // What the frame was drawn for: the scene's frame, the window's size and scale.
    std::uint64_t scene_frame = 0;
    Size viewport;
    float scale = 0;
};

// Sorts a frame's list of entities read and drops the repeats.
void sort_reads(std::vector<EntityId>& reads);

struct Window::Tooltip {
    std::string owner;
    std::uint64_t generation = 0;
    std::function<AnyView(Window&, App&)> build;
    std::optional<AnyView> view;
    Point anchor;
};

// Inside a QWindow, `Window` names QSurface::Window; the owner is spelled in full.
struct Window::Platform final : QWindow {
    korvan::ui::Window& owner;
    QBackingStore store;
    // Own click counting: Qt reports double clicks but no longer sequences.
    int click_count = 0;
    std::chrono::steady_clock::time_point last_press;
    QPointF last_press_position;
    Qt::MouseButton last_press_button = Qt::NoButton;
    std::optional<WindowControlArea> pressed_control;
    // Fires when the next frame is due (Window::schedule_paint).
    QTimer paint_timer;
    // X's backing store waits for the server before it draws again over pixels it last sent
    // through shared memory (a round trip, milliseconds on a busy machine). After a frame that
    // no other follows at once, that wait is taken while the window is idle, so that the next
    // frame (mostly the echo of the next key) does not take it.
    QTimer release_timer;
    QRegion last_drawn;
    void release_store();

    explicit Platform(korvan::ui::Window& window);

    // Records a frame and draws what changed into the backing store, then flushes it.
    void paint_now();
    void check_scale();
    int count_click(const QMouseEvent& event);
    bool event(QEvent* event) override;
    void input_method_event(QInputMethodEvent& event);
    void input_method_query(QInputMethodQueryEvent& event);
};

} // namespace korvan::ui
