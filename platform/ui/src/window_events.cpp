// The window's events: what the Qt window receives (keys, the mouse, the input method, exposure
// and resizing) and how keys and the mouse are dispatched against the last frame's hitboxes,
// listeners and focus, with the hover and pointer shape that follow.

#include "keys.hpp"
#include "scene.hpp"
#include "window_platform.hpp"

#include <korvan/ui/window.hpp>

#include <QCursor>
#include <QGuiApplication>
#include <QInputMethod>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace korvan::ui {

namespace {

Qt::CursorShape to_qt_cursor(CursorStyle style) {
    switch (style) {
    case CursorStyle::Arrow:
        return Qt::ArrowCursor;
    case CursorStyle::PointingHand:
        return Qt::PointingHandCursor;
    case CursorStyle::IBeam:
        return Qt::IBeamCursor;
    case CursorStyle::ResizeLeftRight:
        return Qt::SizeHorCursor;
    case CursorStyle::ResizeUpDown:
        return Qt::SizeVerCursor;
    // The F shape runs from top left to bottom right, as recompute_hover() needs for those two
    // corners; the B shape is its mirror.
    case CursorStyle::ResizeDiagonalDown:
        return Qt::SizeFDiagCursor;
    case CursorStyle::ResizeDiagonalUp:
        return Qt::SizeBDiagCursor;
    }
    return Qt::ArrowCursor;
}

std::optional<MouseButton> button_from_qt(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton:
        return MouseButton::Left;
    case Qt::RightButton:
        return MouseButton::Right;
    case Qt::MiddleButton:
        return MouseButton::Middle;
    case Qt::BackButton:
        return MouseButton::Back;
    case Qt::ForwardButton:
        return MouseButton::Forward;
    default:
        return std::nullopt;
    }
}

// A move event carries a single button, so the first one held in this order is reported: left and
// right together give Left.
std::optional<MouseButton> pressed_from_qt(Qt::MouseButtons buttons) {
    for (const Qt::MouseButton b :
         {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::BackButton, Qt::ForwardButton}) {
        if (buttons.testFlag(b)) {
            return button_from_qt(b);
        }
    }
    return std::nullopt;
}

} // namespace

// ---- The Qt window's events ----

void Window::Platform::check_scale() {
    // Both sides are the same conversion of the same Qt value, so an exact comparison is enough.
    // The new scale is stored before anyone is told, so a nested check finds no change.
    const auto scale = static_cast<float>(devicePixelRatio());
    if (scale != owner.last_scale_) {
        owner.last_scale_ = scale;
        owner.refresh();
        owner.notify_bounds_observers();
    }
}

// Returns which press of a series this is. Time and distance are measured from the previous press,
// not the first: with an interval of 400 ms, presses at 0, 300 and 650 ms in one spot count 1, 2,
// 3. Another button, a longer pause or a move too far on either axis starts again at 1.
int Window::Platform::count_click(const QMouseEvent& event) {
    const auto now = std::chrono::steady_clock::now();
    const auto interval =
        std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    const qreal distance = QGuiApplication::styleHints()->mouseDoubleClickDistance();
    const QPointF position = event.position();
    if (event.button() == last_press_button && now - last_press <= interval &&
        std::abs(position.x() - last_press_position.x()) <= distance &&
        std::abs(position.y() - last_press_position.y()) <= distance) {
        ++click_count;
    } else {
        click_count = 1;
    }
    last_press = now;
    last_press_position = position;
    last_press_button = event.button();
    return click_count;
}

// Translates Qt events into the window's own and hands them to dispatch_mouse(), dispatch_key() or
// the input method functions. What is dealt with here returns true and skips QWindow's handling,
// while size, move and state changes also go on to the base class.
bool Window::Platform::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::UpdateRequest:
        // The scale is checked first, so a change is noticed before the frame is painted.
        check_scale();
        paint_now();
        return true;
    case QEvent::Expose:
        check_scale();
        // What the system shows again is drawn whole.
        owner.scene_->forget_surface();
        if (isExposed()) {
            paint_now();
        }
        return true;
    case QEvent::Resize:
        // The refresh is asked for before the observers run, and the base class sees the event
        // last.
        owner.refresh();
        owner.notify_bounds_observers();
        return QWindow::event(event);
    case QEvent::Move:
        owner.notify_bounds_observers();
        return QWindow::event(event);
    case QEvent::WindowStateChange:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        owner.refresh();
        return QWindow::event(event);
    case QEvent::Leave:
        owner.mouse_left_window();
        return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const auto button = button_from_qt(mouse->button());
        // A button without a counterpart is swallowed: nothing is dispatched and the click count
        // stays as it was.
        if (!button) {
            return true;
        }
        const int clicks = count_click(*mouse);
        owner.dispatch_mouse(MouseDownEvent{
            *button,
            {static_cast<float>(mouse->position().x()), static_cast<float>(mouse->position().y())},
            modifiers_from_qt(mouse->modifiers()),
            clicks});
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const auto button = button_from_qt(mouse->button());
        if (!button) {
            return true;
        }
        // A release carries the count of its press, so listeners can act on a double click at
        // either end. The max covers a release before any press was counted.
        owner.dispatch_mouse(MouseUpEvent{
            *button,
            {static_cast<float>(mouse->position().x()), static_cast<float>(mouse->position().y())},
            modifiers_from_qt(mouse->modifiers()),
            std::max(1, click_count)});
        return true;
    }
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        owner.dispatch_mouse(MouseMoveEvent{
            {static_cast<float>(mouse->position().x()), static_cast<float>(mouse->position().y())},
            pressed_from_qt(mouse->buttons()),
            modifiers_from_qt(mouse->modifiers())});
        return true;
    }
    case QEvent::Wheel: {
        auto* wheel = static_cast<QWheelEvent*>(event);
        ScrollDelta delta;
        // Exact pixel distances, as touchpads send them, are preferred; the wheel angle is the
        // fallback. A fine wheel that reports 30 gives a quarter of a line.
        if (!wheel->pixelDelta().isNull()) {
            delta = {ScrollDelta::Kind::Pixels,
                     {static_cast<float>(wheel->pixelDelta().x()),
                      static_cast<float>(wheel->pixelDelta().y())}};
        } else {
            // One notch of a wheel is 120 eighths of a degree.
            delta = {ScrollDelta::Kind::Lines,
                     {static_cast<float>(wheel->angleDelta().x()) / 120.0f,
                      static_cast<float>(wheel->angleDelta().y()) / 120.0f}};
        }
        owner.dispatch_mouse(ScrollWheelEvent{
            {static_cast<float>(wheel->position().x()), static_cast<float>(wheel->position().y())},
            delta,
            modifiers_from_qt(wheel->modifiers())});
        return true;
    }
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // The modifiers are copied before the keystroke is moved into the event, so listeners find
        // `modifiers_` up to date. Without a keystroke the modifiers are still updated and nothing
        // is dispatched. Qt's accepted flag tells whether anything used the key.
        if (auto keystroke = keystroke_from_qt(*key)) {
            owner.modifiers_ = keystroke->modifiers;
            const bool handled =
                owner.dispatch_key(KeyDownEvent{std::move(*keystroke), key->isAutoRepeat()});
            event->setAccepted(handled);
        } else {
            owner.modifiers_ = modifiers_from_qt(key->modifiers());
        }
        return true;
    }
    case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        // The other way round from a press: `modifiers_` changes after the dispatch, so listeners
        // still find the state from before the release.
        if (auto keystroke = keystroke_from_qt(*key)) {
            owner.dispatch_key(KeyUpEvent{std::move(*keystroke)});
        }
        owner.modifiers_ = modifiers_from_qt(key->modifiers());
        return true;
    }
    case QEvent::InputMethod:
        input_method_event(*static_cast<QInputMethodEvent*>(event));
        return true;
    case QEvent::InputMethodQuery:
        input_method_query(*static_cast<QInputMethodQueryEvent*>(event));
        return true;
    case QEvent::Close:
        // The base class handles the close first. Removing the window from the app comes last, and
        // `owner` must not be used after it.
        QWindow::event(event);
        owner.app_.remove_window(owner.id_);
        return true;
    default:
        return QWindow::event(event);
    }
}

void Window::Platform::input_method_event(QInputMethodEvent& event) {
    InputHandler* handler = owner.input_handler();
    if (handler == nullptr) {
        event.ignore();
        return;
    }
    App& app = owner.app_;
    app.update([&] {
        const std::string commit = event.commitString().toStdString();
        const QString preedit = event.preeditString();
        // A replacement with an empty commit string counts as well: that is how an input method
        // deletes text.
        const bool replaces = event.replacementLength() > 0 || event.replacementStart() != 0;
        // The commit goes before the preedit, because one event can finish a composition and begin
        // the next.
        if (!commit.empty() || replaces) {
            std::optional<Utf16Range> range;
            if (replaces) {
                // Qt counts the replacement from the cursor: the start of the composition,
                // else the selection.
                std::size_t base = 0;
                if (const auto marked = handler->marked_text_range(owner, app)) {
                    base = marked->start;
                } else if (const auto selected = handler->selected_text_range(false, owner, app)) {
                    base = selected->range.start;
                }
                // Computed with signed numbers, since the start is often negative and an unsigned
                // sum would wrap. With the base at 10, a start of -3 and a length of 3 give the
                // range 7 to 10; a base of 2 with -5 is held at 0.
                const auto start = static_cast<std::size_t>(std::max<long long>(
                    0, static_cast<long long>(base) + event.replacementStart()));
                range =
                    Utf16Range{start, start + static_cast<std::size_t>(event.replacementLength())};
            }
            handler->replace_text_in_range(range, commit, owner, app);
        }
        if (!preedit.isEmpty()) {
            std::optional<Utf16Range> selected;
            // Finds what to select inside the composition, counted from its start. A cursor at 2
            // gives the empty range {2, 2}, a selection from 1 of length 3 gives {1, 4}. A
            // selection wins over a cursor and ends the search, and with neither the handler gets
            // no range.
            for (const auto& attribute : event.attributes()) {
                if (attribute.type == QInputMethodEvent::Cursor ||
                    attribute.type == QInputMethodEvent::Selection) {
                    const auto start = static_cast<std::size_t>(std::max(0, attribute.start));
                    const auto length = static_cast<std::size_t>(std::max(0, attribute.length));
                    selected = Utf16Range{
                        start,
                        start + (attribute.type == QInputMethodEvent::Selection ? length : 0)};
                    if (attribute.type == QInputMethodEvent::Selection) {
                        break;
                    }
                }
            }
            handler->replace_and_mark_text_in_range(std::nullopt, preedit.toStdString(), selected,
                                                    owner, app);
        } else if (commit.empty() && !replaces && handler->marked_text_range(owner, app)) {
            // The input method dropped its composition.
            handler->replace_and_mark_text_in_range(std::nullopt, "", std::nullopt, owner, app);
        }
    });
    owner.paint_asked_at_once();
    event.accept();
}

// Answers what the input method asks about the focused field. Whether input is enabled is answered
// before the null check, so that a window without a field can say no; the rest needs a handler.
void Window::Platform::input_method_query(QInputMethodQueryEvent& event) {
    InputHandler* handler = owner.input_handler();
    App& app = owner.app_;
    const Qt::InputMethodQueries queries = event.queries();
    if (queries.testFlag(Qt::ImEnabled)) {
        event.setValue(Qt::ImEnabled, handler != nullptr);
    }
    if (handler == nullptr) {
        event.accept();
        return;
    }
    app.update([&] {
        const bool secret = handler->purpose(owner, app) == InputPurpose::Password;
        const auto selected = handler->selected_text_range(false, owner, app);
        const auto marked = handler->marked_text_range(owner, app);
        if (queries.testFlag(Qt::ImHints)) {
            Qt::InputMethodHints hints = Qt::ImhNone;
            if (secret) {
                hints = Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase;
            }
            event.setValue(Qt::ImHints, static_cast<int>(hints));
        }
        if (queries.testFlag(Qt::ImCursorRectangle)) {
            // The rectangle follows the selection. Without one, a composition at {4, 7} gives {7,
            // 7}, its end, and with neither the start of the text is used. If the handler has no
            // bounds for the range, the query gets no value.
            Utf16Range range = selected ? selected->range : Utf16Range{};
            if (marked && !selected) {
                range = {marked->end, marked->end};
            }
            if (const auto bounds = handler->bounds_for_range(range, owner, app)) {
                event.setValue(Qt::ImCursorRectangle, to_qrect(*bounds).toAlignedRect());
            }
        }
        if (secret) {
            // A secret's text never goes to the input method.
            for (const Qt::InputMethodQuery query :
                 {Qt::ImSurroundingText, Qt::ImCurrentSelection, Qt::ImTextBeforeCursor,
                  Qt::ImTextAfterCursor}) {
                if (queries.testFlag(query)) {
                    event.setValue(query, QString());
                }
            }
        } else if (queries & (Qt::ImSurroundingText | Qt::ImCurrentSelection)) {
            // The end lies beyond what a field would hold, so this asks for the whole text; the
            // handler has to cut the range to what exists and reports it in `covered`.
            Utf16Range whole{0, std::numeric_limits<std::uint32_t>::max()};
            Utf16Range covered;
            if (const auto text = handler->text_for_range(whole, covered, owner, app)) {
                event.setValue(Qt::ImSurroundingText, to_qstring(*text));
            }
            // An empty selection is just a caret, so it sets no selected text.
            if (selected && selected->range.end > selected->range.start) {
                Utf16Range adjusted;
                if (const auto text =
                        handler->text_for_range(selected->range, adjusted, owner, app)) {
                    event.setValue(Qt::ImCurrentSelection, to_qstring(*text));
                }
            }
        }
        if (selected) {
            // The cursor is the end that moves. A selection of 3 to 8 made backwards has its
            // cursor at 3 and its anchor at 8; for a caret both are equal.
            const auto cursor = selected->reversed ? selected->range.start : selected->range.end;
            const auto anchor = selected->reversed ? selected->range.end : selected->range.start;
            if (queries.testFlag(Qt::ImCursorPosition)) {
                event.setValue(Qt::ImCursorPosition, static_cast<int>(cursor));
            }
            if (queries.testFlag(Qt::ImAnchorPosition)) {
                event.setValue(Qt::ImAnchorPosition, static_cast<int>(anchor));
            }
        }
    });
    event.accept();
}

// ---- Dispatch ----

std::vector<std::uint64_t> Window::hit_test(const Frame& frame) const {
    // Lists the ids under the pointer from the topmost down, so front() is the top one. A box that
    // blocks the mouse is listed itself but hides what lies below: with 1 at the bottom, a
    // blocking 2 above it and 3 on top, the result is 3, 2. It is empty once the pointer has left
    // the window.
    std::vector<std::uint64_t> hovered;
    if (!mouse_inside_) {
        return hovered;
    }
    for (auto it = frame.hitboxes.rbegin(); it != frame.hitboxes.rend(); ++it) {
        if (it->bounds.contains(mouse_position_)) {
            hovered.push_back(it->id);
            if (it->behavior == HitboxBehavior::BlockMouse) {
                break;
            }
        }
    }
    return hovered;
}

void Window::recompute_hover() {
    if (!rendered_) {
        return;
    }
    std::vector<std::uint64_t> hovered = hit_test(*rendered_);
    // Moving within the same boxes gives the same list and asks for no frame. The list is replaced
    // before the refresh, so listeners already see the new hover.
    if (hovered != rendered_->hovered) {
        rendered_->hovered = std::move(hovered);
        if (!drawing_) {
            refresh();
        }
    }
    // While a frame is recorded the pointer shape is left alone; finish_frame() calls again when
    // the new frame's cursors are in place.
    if (drawing_) {
        return;
    }
    CursorStyle cursor = CursorStyle::Arrow;
    // Resize borders win over any cursor an element asked for, since a left press there resizes
    // the window.
    if (const auto edge = mouse_inside_ ? resize_edge_at(mouse_position_) : std::nullopt) {
        switch (*edge) {
        case ResizeEdge::Left:
        case ResizeEdge::Right:
            cursor = CursorStyle::ResizeLeftRight;
            break;
        case ResizeEdge::Top:
        case ResizeEdge::Bottom:
            cursor = CursorStyle::ResizeUpDown;
            break;
        case ResizeEdge::TopLeft:
        case ResizeEdge::BottomRight:
            cursor = CursorStyle::ResizeDiagonalDown;
            break;
        case ResizeEdge::TopRight:
        case ResizeEdge::BottomLeft:
            cursor = CursorStyle::ResizeDiagonalUp;
            break;
        }
        platform_->setCursor(QCursor(to_qt_cursor(cursor)));
        return;
    }
    // Goes from the topmost hitbox down and stops at the first with a cursor, so a box without one
    // lets the shape of the box below show. If a hitbox set more than one, the first counts.
    for (const std::uint64_t id : rendered_->hovered) {
        const auto it = std::find_if(rendered_->cursors.begin(), rendered_->cursors.end(),
                                     [id](const auto& entry) { return entry.first == id; });
        if (it != rendered_->cursors.end()) {
            cursor = it->second;
            break;
        }
    }
    platform_->setCursor(QCursor(to_qt_cursor(cursor)));
}

void Window::update_input_method() {
    const bool has_handler = input_handler() != nullptr;
    const std::uint64_t focus = focused_.value_or(0);
    // A change of focus or handler makes the input method ask for everything again. Otherwise just
    // the cursor rectangle is renewed, so that its popup follows the caret from frame to frame. No
    // focus counts as 0.
    if (has_handler != last_had_input_handler_ || focus != last_input_handler_focus_) {
        last_had_input_handler_ = has_handler;
        last_input_handler_focus_ = focus;
        QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
    } else if (has_handler) {
        QGuiApplication::inputMethod()->update(Qt::ImCursorRectangle);
    }
}

// The last frame's handler counts only while the focus is the one it was recorded for. After
// focus() this is null until a frame has drawn the newly focused field. The pointer is borrowed
// from `rendered_`, so don't keep it past that frame.
InputHandler* Window::input_handler() const {
    if (!rendered_ || !rendered_->input_handler || !focused_ ||
        rendered_->input_focus != focused_) {
        return nullptr;
    }
    return rendered_->input_handler.get();
}

void Window::mouse_left_window() {
    // With this off hit_test() finds nothing, so hover ends everywhere although the last position
    // is kept. The next mouse event turns it on again.
    mouse_inside_ = false;
    recompute_hover();
}

// Tells which resize border a point lies on, if any; a window with a system frame or a maximized
// one has none. At 800 by 600, (3, 2) is the top left corner, x = 796 is the right border and x =
// 795 is inside it.
std::optional<ResizeEdge> Window::resize_edge_at(Point p) const {
    if (!frameless_ || is_maximized()) {
        return std::nullopt;
    }
    // Without a system frame the window's outermost pixels are its resize borders.
    constexpr float border = 4;
    const Size size = viewport_size();
    const bool left = p.x < border;
    const bool right = p.x >= size.width - border;
    const bool top = p.y < border;
    const bool bottom = p.y >= size.height - border;
    // Corners are tested before sides, because a point in a corner satisfies both of its sides.
    if (top && left) {
        return ResizeEdge::TopLeft;
    }
    if (top && right) {
        return ResizeEdge::TopRight;
    }
    if (bottom && left) {
        return ResizeEdge::BottomLeft;
    }
    if (bottom && right) {
        return ResizeEdge::BottomRight;
    }
    if (left) {
        return ResizeEdge::Left;
    }
    if (right) {
        return ResizeEdge::Right;
    }
    if (top) {
        return ResizeEdge::Top;
    }
    if (bottom) {
        return ResizeEdge::Bottom;
    }
    return std::nullopt;
}

// Takes a mouse event through fixed steps: pointer state and hover, resize borders, the input
// method, the frame's listeners in two phases, and finally the window controls. Each step can rely
// on the ones before it, so listeners see the hover for this very position.
void Window::dispatch_mouse(const MouseEvent& event) {
    app_.update([&] {
        std::visit(
            [&](const auto& e) {
                mouse_position_ = e.position;
                modifiers_ = e.modifiers;
            },
            event);
        mouse_inside_ = true;
        recompute_hover();
        if (!rendered_) {
            return;
        }
        // A left press on a border goes to the system and stops here: no listener hears of it, and
        // no window control is pressed.
        if (const auto* down = std::get_if<MouseDownEvent>(&event);
            down && down->button == MouseButton::Left) {
            if (const auto edge = resize_edge_at(down->position)) {
                start_system_resize(*edge);
                return;
            }
        }
        // A press in the composition tells the input method where it landed.
        if (const auto* down = std::get_if<MouseDownEvent>(&event)) {
            if (InputHandler* handler = input_handler()) {
                if (const auto marked = handler->marked_text_range(*this, app_)) {
                    const auto index =
                        handler->character_index_for_point(down->position, *this, app_);
                    // Both ends count, so a press just after the last composed character is still
                    // inside. With a composition at {5, 9}, a press at 7 is passed on as 2,
                    // because the input method counts from the start of its own text.
                    if (index && *index >= marked->start && *index <= marked->end) {
                        QGuiApplication::inputMethod()->invokeAction(
                            QInputMethod::Click, static_cast<int>(*index - marked->start));
                    }
                }
            }
        }
        // Reset for each event, or a listener that stopped the previous one would silence this one
        // too.
        propagate_ = true;
        default_prevented_ = false;
        // Listeners belong to the frame; keep it while they run even if one asks for another.
        const std::vector<MouseListener> listeners = rendered_->mouse_listeners;
        // Capture runs in the order the listeners were recorded and bubble in reverse, so what was
        // recorded last, usually the innermost element, is first to act in the bubble phase. A
        // listener that clears `propagate_` ends the walk, and the window controls below are
        // skipped as well.
        for (const auto& listener : listeners) {
            listener(event, DispatchPhase::Capture, *this, app_);
            if (!propagate_) {
                break;
            }
        }
        if (propagate_) {
            for (auto it = listeners.rbegin(); it != listeners.rend(); ++it) {
                (*it)(event, DispatchPhase::Bubble, *this, app_);
                if (!propagate_) {
                    break;
                }
            }
        }
        // Window-control areas act for the topmost hitbox under the pointer.
        std::optional<WindowControlArea> area;
        // Checked again because listeners have run since. Only the top hitbox counts, so a plain
        // button lying on a drag area keeps the window from moving.
        if (propagate_ && rendered_ && !rendered_->hovered.empty()) {
            const std::uint64_t top = rendered_->hovered.front();
            for (const auto& [id, role] : rendered_->control_areas) {
                if (id == top) {
                    area = role;
                }
            }
        }
        if (const auto* down = std::get_if<MouseDownEvent>(&event)) {
            // Any new press forgets the control held so far. Dragging has to start on the press,
            // while the button is down; the other controls just note it and act on the release.
            platform_->pressed_control.reset();
            if (area && down->button == MouseButton::Left) {
                if (*area == WindowControlArea::Drag) {
                    // The second press of a double click toggles maximizing; any other count
                    // starts a move.
                    if (down->click_count == 2) {
                        toggle_maximize();
                    } else {
                        start_system_move();
                    }
                } else {
                    platform_->pressed_control = area;
                }
            }
        } else if (const auto* up = std::get_if<MouseUpEvent>(&event)) {
            // Taken and cleared on the release of any button. The control acts only if a left
            // release finds the same kind of area under the pointer, so pressing Close and letting
            // go elsewhere does nothing, as does a release whose propagation a listener stopped.
            const auto pressed = std::exchange(platform_->pressed_control, std::nullopt);
            if (up->button == MouseButton::Left && pressed && area == pressed) {
                switch (*pressed) {
                case WindowControlArea::Minimize:
                    minimize();
                    break;
                case WindowControlArea::Maximize:
                    toggle_maximize();
                    break;
                case WindowControlArea::Close:
                    close();
                    break;
                case WindowControlArea::Drag:
                    break;
                }
            }
        }
    });
}

// Sends a key along the path from the window's node to the target and back, and tells whether
// something used it: a listener that stopped it or the input handler that took its text. Without a
// rendered frame the answer is false.
bool Window::dispatch_key(const KeyEvent& event) {
    bool handled = false;
    app_.update([&] {
        if (!rendered_ || rendered_->dispatch_nodes.empty()) {
            return;
        }
        auto& nodes = rendered_->dispatch_nodes;
        const int target = key_target(*rendered_);
        std::vector<int> path;
        // Parents are followed up to -1 and the path is then turned round. For a field in a panel,
        // capture runs window, panel, field, and bubble runs field, panel, window.
        for (int node = target; node >= 0; node = nodes[static_cast<std::size_t>(node)].parent) {
            path.push_back(node);
        }
        std::reverse(path.begin(), path.end());
        // Held: a listener may change what the frame holds.
        std::vector<std::shared_ptr<const std::vector<KeyListener>>> listeners;
        for (const int node : path) {
            if (const auto& held = nodes[static_cast<std::size_t>(node)].listeners) {
                listeners.push_back(held);
            }
        }
        propagate_ = true;
        for (const auto& node_listeners : listeners) {
            for (const auto& listener : *node_listeners) {
                listener(event, DispatchPhase::Capture, *this, app_);
                if (!propagate_) {
                    break;
                }
            }
            if (!propagate_) {
                break;
            }
        }
        if (propagate_) {
            // Only the nodes are walked in reverse; listeners on the same node run in the order
            // they were added in both phases.
            for (auto node = listeners.rbegin(); node != listeners.rend() && propagate_; ++node) {
                for (const auto& listener : **node) {
                    listener(event, DispatchPhase::Bubble, *this, app_);
                    if (!propagate_) {
                        break;
                    }
                }
            }
        }
        // Text is typed only if no listener stopped the key, so a shortcut doesn't also insert its
        // letter.
        handled = !propagate_;
        // Typed text without an input method: the key's text goes to the focused input handler.
        if (const auto* down = std::get_if<KeyDownEvent>(&event);
            down && !handled && down->keystroke.key_char) {
            // Looked up after the listeners, which may have moved the focus; in that case there is
            // no handler and the key types nothing.
            if (InputHandler* handler = input_handler()) {
                handler->replace_text_in_range(std::nullopt, *down->keystroke.key_char, *this,
                                               app_);
                handled = true;
            }
        }
    });
    // Called once the update has ended, so whatever the listeners asked to have drawn at once is
    // known by then.
    paint_asked_at_once();
    return handled;
}

// Picks the node where a key's path ends. The caller makes sure there is at least one node.
int Window::key_target(const Frame& frame) const {
    const auto& nodes = frame.dispatch_nodes;
    if (focused_) {
        // Searched from the back: children are recorded after their parents, so if nested nodes
        // carry the same focus the inner one is found.
        for (int i = static_cast<int>(nodes.size()) - 1; i >= 0; --i) {
            if (nodes[static_cast<std::size_t>(i)].focus == focused_) {
                return i;
            }
        }
    }
    // Nothing focused (or the focused element is not drawn): the keys go to the outermost
    // element that listens, under the window's own node.
    for (int i = 1; i < static_cast<int>(nodes.size()); ++i) {
        if (nodes[static_cast<std::size_t>(i)].parent == 0) {
            return i;
        }
    }
    return 0;
}

// Lists the key contexts along the path dispatch_key() would take, outermost first. Nodes without
// a context are left out, so positions here don't match depths in the tree.
std::vector<std::string> Window::context_stack() const {
    std::vector<std::string> contexts;
    if (!rendered_ || rendered_->dispatch_nodes.empty()) {
        return contexts;
    }
    const auto& nodes = rendered_->dispatch_nodes;
    const int target = key_target(*rendered_);
    for (int node = target; node >= 0; node = nodes[static_cast<std::size_t>(node)].parent) {
        if (!nodes[static_cast<std::size_t>(node)].context.empty()) {
            contexts.push_back(nodes[static_cast<std::size_t>(node)].context);
        }
    }
    std::reverse(contexts.begin(), contexts.end());
    return contexts;
}
} // namespace korvan::ui
