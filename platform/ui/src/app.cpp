/*
 * Queues the changes made to entities as effects and delivers them in order on the UI thread, and
 * looks after the windows, the clipboard and the hand-over of work from other threads.
 * Notifications and deferred calls wait in one queue until the outermost update ends; a single
 * loop then empties it, including what the callbacks add, asking windows for frames and running
 * observers. Work from other threads reaches the event loop through one global dispatcher object,
 * set when the App is built and cleared when it goes. Subscriptions and entity cells may outlive
 * the App, so they reach it through a shared token whose pointer is cleared at shutdown.
 */
#include "x_clipboard.hpp"

#include <korvan/ui/app.hpp>
#include <korvan/ui/assets.hpp>
#include <korvan/ui/executor.hpp>
#include <korvan/ui/text.hpp>
#include <korvan/ui/url.hpp>
#include <korvan/ui/window.hpp>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace korvan::ui {

namespace {

// Guards the pointer below, which any thread may read to post work while the UI thread sets or
// clears it. It is not recursive: code holding it must not call post_to_ui_thread.
std::mutex dispatcher_mutex;
QObject* dispatcher = nullptr;

// Leaves an application object made by the host program, such as a test runner, as it is;
// otherwise makes one that outlasts the App, so a later App in the same process finds it again.
void ensure_qt_application() {
    if (QCoreApplication::instance() != nullptr) {
        return;
    }
    // Qt keeps references to argc and argv for the life of the application object.
    static int argc = 1;
    static char name[] = "korvan";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv); // lives for the rest of the process
}

// The clipboard's types for text: plain, and plain in UTF-8.
const QString clipboard_plain_text = QStringLiteral("text/plain");
const QString clipboard_utf8_text = QStringLiteral("text/plain;charset=utf-8");

} // namespace

std::string UpdateFailed::to_string() const {
    return reason == Reason::EntityReleased ? "the view has been released"
                                            : "the application has shut down";
}

std::string UpdateFailed::debug_string() const {
    return reason == Reason::EntityReleased ? "UpdateFailed(EntityReleased)"
                                            : "UpdateFailed(AppGone)";
}

namespace detail {

// A cell can be destroyed after the App. The weak token then either fails to lock or holds a null
// pointer, and nothing is reported.
EntityCellBase::~EntityCellBase() {
    if (const auto token = app.lock(); token && token->app) {
        token->app->entity_released(id);
    }
}

// Callable from any thread. The call is queued, so even on the UI thread `f` runs on a later turn
// of the event loop and not inside this call. Without a running App, `f` is dropped unrun.
void post_to_ui_thread(std::function<void()> f) {
    std::lock_guard lock(dispatcher_mutex);
    if (dispatcher == nullptr) {
        return;
    }
    // Done with the lock held, so the App cannot clear the pointer and destroy the object between
    // the check and the call.
    QMetaObject::invokeMethod(dispatcher, std::move(f), Qt::QueuedConnection);
}

// Resumes the coroutine on the UI thread once the delay has passed. If the App is gone by the time
// the timer should start or fire, the coroutine is not resumed.
void resume_after(std::coroutine_handle<> handle, std::chrono::milliseconds delay) {
    auto start = [handle, delay] {
        std::lock_guard lock(dispatcher_mutex);
        if (dispatcher != nullptr) {
            // The dispatcher is the timer's context: the resume runs on its thread, and destroying
            // it cancels timers still pending.
            QTimer::singleShot(delay, dispatcher, [handle] { handle.resume(); });
        }
    };
    QObject* target = nullptr;
    {
        std::lock_guard lock(dispatcher_mutex);
        target = dispatcher;
    }
    // A Qt timer needs the event loop of the thread that starts it, so from another thread the
    // start itself is posted. The lock was released above because both branches take it again.
    if (target != nullptr && QThread::currentThread() == target->thread()) {
        start();
    } else {
        post_to_ui_thread(start);
    }
}

} // namespace detail

TimerAwaiter AsyncApp::timer(std::chrono::milliseconds delay) const {
    return TimerAwaiter(delay);
}

struct App::Platform {
    QObject dispatcher;
};

App::App() : App(Options{}) {}

App::App(Options options)
    : options_(std::move(options)), token_(std::make_shared<detail::AppToken>()) {
    ensure_qt_application();
    token_->app = this;
    assets_ = options_.assets;
    platform_ = std::make_unique<Platform>();
    {
        std::lock_guard lock(dispatcher_mutex);
        if (dispatcher != nullptr) {
            base::stop("a second application was created while one is running");
        }
        dispatcher = &platform_->dispatcher;
    }
    QGuiApplication::setQuitOnLastWindowClosed(options_.quit_on_last_window_closed);
    text_system_ = std::make_unique<TextSystem>();
}

// The order matters: windows, then queued effects (dropped unrun) and callbacks, then the token,
// then the dispatcher. Clearing the dispatcher pointer before the executor goes means that work
// finishing late posts nothing, instead of reaching an object about to be destroyed.
App::~App() {
    // Windows first: their views may still want to read globals while they go.
    while (!windows_.empty()) {
        // Taken off the list before it is destroyed, so code run by its destructor does not find a
        // half-destroyed window through windows().
        auto window = std::move(windows_.back().second);
        windows_.pop_back();
        window.reset();
    }
    effects_.clear();
    subscribers_.clear();
    observers_.clear();
    global_observers_.clear();
    globals_.clear();
    token_->app = nullptr;
    {
        std::lock_guard lock(dispatcher_mutex);
        dispatcher = nullptr;
    }
    background_.reset();
    platform_.reset();
}

int App::run(const std::function<void(App&)>& launch) {
    // Launching inside an update holds back the effects it queues until `launch` has returned, and
    // they are delivered before the event loop starts.
    update([&] { launch(*this); });
    return QGuiApplication::exec();
}

void App::quit() {
    QCoreApplication::quit();
}

// Outside any update or flush, `f` runs before this returns. Otherwise it runs after the effects
// already queued.
void App::defer(std::function<void()> f) {
    Effect effect;
    effect.kind = Effect::Kind::Deferred;
    effect.deferred = std::move(f);
    effects_.push_back(std::move(effect));
    if (update_depth_ == 0 && !flushing_) {
        flush_effects();
    }
}

void App::notify(EntityId entity) {
    queue_notify(entity, false);
}

void App::notify_at_once(EntityId entity) {
    queue_notify(entity, true);
}

// Notifications are not merged: notifying an entity twice in one update queues two effects and
// runs its observers twice.
void App::queue_notify(EntityId entity, bool at_once) {
    Effect effect;
    effect.kind = Effect::Kind::Notify;
    effect.at_once = at_once;
    effect.entity = entity;
    effects_.push_back(std::move(effect));
    if (update_depth_ == 0 && !flushing_) {
        flush_effects();
    }
}

void App::end_update() {
    // With two nested updates the depth goes from 2 to 1 and nothing happens, then from 1 to 0 and
    // the queue is flushed. An update made by a callback during a flush also reaches 0, but leaves
    // its effects to the loop already running.
    if (--update_depth_ == 0 && !flushing_) {
        flush_effects();
    }
}

void App::flush_effects() {
    flushing_ = true;
    while (!effects_.empty()) {
        // Moved out and popped before delivery, since the callbacks may add to the queue.
        Effect effect = std::move(effects_.front());
        effects_.pop_front();
        switch (effect.kind) {
        case Effect::Kind::Notify:
            deliver_notify(effect);
            break;
        case Effect::Kind::Emit:
            deliver_event(effect);
            break;
        case Effect::Kind::Deferred:
            effect.deferred();
            break;
        }
    }
    flushing_ = false;
}

void App::deliver_notify(const Effect& effect) {
    const EntityId entity = effect.entity;
    const auto it = observers_.find(entity);
    // Inactive entries do not count, so an entity whose observers have all ended can still have
    // its contained views drawn alone.
    const bool observed = it != observers_.end() &&
                          std::ranges::any_of(it->second, [](const auto& o) { return o->active; });
    for (Window* window : windows()) {
        if (observed) {
            // An observer may change what any part of a window shows.
            if (effect.at_once) {
                window->refresh_at_once();
            } else {
                window->refresh();
            }
        } else {
            window->refresh_view(entity, effect.at_once);
        }
    }
    if (!observed) {
        return;
    }
    const auto observers = it->second; // a callback may subscribe or unsubscribe
    for (const auto& observer : observers) {
        // Checked again for each one, because an earlier callback in this copied list may have
        // ended a later observer. A false answer ends the observer itself.
        if (observer->active && !observer->callback()) {
            observer->active = false;
        }
    }
    // Looked up afresh: a callback may have released the entity, which erases its entry, or added
    // entries to the map.
    if (const auto again = observers_.find(entity); again != observers_.end()) {
        std::erase_if(again->second, [](const auto& observer) { return !observer->active; });
    }
}

// Passes the event to the subscribers registered for exactly its type, over a copy of the list.
// The event belongs to the effect, so the pointer a callback gets is good for that call alone. An
// event nobody takes asks for no frame.
void App::deliver_event(const Effect& effect) {
    const auto it = subscribers_.find(effect.entity);
    if (it == subscribers_.end()) {
        return;
    }
    const auto subscribers = it->second;
    bool delivered = false;
    for (const auto& subscriber : subscribers) {
        if (subscriber->active && subscriber->type == effect.type) {
            delivered = true;
            if (!subscriber->callback(effect.event.get())) {
                subscriber->active = false;
            }
        }
    }
    if (delivered) {
        // A subscriber may change what any part of a window shows without notifying.
        refresh_windows();
    }
    if (const auto again = subscribers_.find(effect.entity); again != subscribers_.end()) {
        std::erase_if(again->second, [](const auto& subscriber) { return !subscriber->active; });
    }
}

// The subscriber is shared by the list and the returned Subscription. Ending the subscription
// first marks it inactive, which stops a delivery already walking its own copy of the list, and
// then removes it from the App's list if the App still exists.
Subscription App::subscribe_event(EntityId emitter, std::type_index type,
                                  std::function<bool(const void*)> callback) {
    auto subscriber = std::make_shared<EventSubscriber>(EventSubscriber{type, std::move(callback)});
    subscribers_[emitter].push_back(subscriber);
    std::weak_ptr<detail::AppToken> token = token_;
    return Subscription([token, emitter, subscriber] {
        subscriber->active = false;
        if (const auto alive = token.lock(); alive && alive->app) {
            auto& list = alive->app->subscribers_;
            if (const auto it = list.find(emitter); it != list.end()) {
                std::erase(it->second, subscriber);
            }
        }
    });
}

// Ends in the same two steps as subscribe_event: inactive first, for a delivery under way, then
// out of the list.
Subscription App::observe_entity(EntityId entity, std::function<bool()> callback) {
    auto observer = std::make_shared<Observer>(Observer{std::move(callback)});
    observers_[entity].push_back(observer);
    std::weak_ptr<detail::AppToken> token = token_;
    return Subscription([token, entity, observer] {
        observer->active = false;
        if (const auto alive = token.lock(); alive && alive->app) {
            auto& list = alive->app->observers_;
            if (const auto it = list.find(entity); it != list.end()) {
                std::erase(it->second, observer);
            }
        }
    });
}

// Called as an entity's cell is destroyed. Marking the entries matters as well as erasing them,
// since a delivery under way holds its own copy of the list and checks the flag.
void App::entity_released(EntityId id) {
    if (const auto it = subscribers_.find(id); it != subscribers_.end()) {
        for (const auto& subscriber : it->second) {
            subscriber->active = false;
        }
        subscribers_.erase(it);
    }
    if (const auto it = observers_.find(id); it != observers_.end()) {
        for (const auto& observer : it->second) {
            observer->active = false;
        }
        observers_.erase(it);
    }
}

// Answers null once the window has been removed, so callbacks keep a WindowId and look it up each
// time instead of holding a pointer.
Window* App::window(WindowId id) {
    for (auto& [window_id, window] : windows_) {
        if (window_id == id && window) {
            return window.get();
        }
    }
    return nullptr;
}

// A separate list, so that callers can loop over it while windows are added or removed. Its
// pointers last only as long as the windows, so it is not for keeping.
std::vector<Window*> App::windows() {
    std::vector<Window*> result;
    for (auto& [id, window] : windows_) {
        if (window) {
            result.push_back(window.get());
        }
    }
    return result;
}

void App::refresh_windows() {
    for (Window* window : windows()) {
        window->refresh();
    }
}

WindowId App::add_window(std::unique_ptr<Window> window) {
    // Read before the move on the next line empties the pointer.
    const WindowId id = window->id();
    windows_.emplace_back(id, std::move(window));
    return id;
}

void App::remove_window(WindowId id) {
    const auto it = std::find_if(windows_.begin(), windows_.end(),
                                 [id](const auto& entry) { return entry.first == id; });
    if (it == windows_.end()) {
        return;
    }
    // The window may be in the middle of handling its own close event: let it go on a later turn.
    std::shared_ptr<Window> closing(std::move(it->second));
    windows_.erase(it);
    // The empty function exists to hold the window until that turn. It is a shared pointer because
    // std::function must be copyable. Lookups by id already fail from here on.
    post([closing] {});
}

TextSystem& App::text_system() {
    return *text_system_;
}

// Made on first use with between one and four as its argument: 16 cores give 4, 2 give 2, and an
// unknown count, reported as 0, gives 1.
BackgroundExecutor& App::background_executor() {
    if (!background_) {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        background_ = std::make_unique<BackgroundExecutor>(std::min<std::size_t>(4, cores));
    }
    return *background_;
}

// Answers nothing when the clipboard holds no text, but an empty buffer when its text is empty.
std::optional<base::SharedBytes> App::read_clipboard_bytes() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr || !data->hasText()) {
        return std::nullopt;
    }
    // Most programs offer their text as UTF-8 as well, which comes as it is; from the others
    // (Qt's own setText among them) Qt hands it over as a string of UTF-16, made UTF-8 once here.
    QByteArray bytes;
    if (data->hasFormat(clipboard_utf8_text)) {
        bytes = data->data(clipboard_utf8_text);
    }
    // Also covers a UTF-8 type that is offered but yields no data.
    if (bytes.isEmpty()) {
        bytes = data->text().toUtf8();
    }
    // Released with the last handle, on whichever thread lets go of it.
    auto held = std::make_shared<const QByteArray>(std::move(bytes));
    // Moving `held` afterwards leaves the byte array where it is, so the view stays valid for as
    // long as the handle owns it.
    const std::string_view view(held->constData(), static_cast<std::size_t>(held->size()));
    return base::SharedBytes(view, std::move(held));
}

// On X11, text owned by another program goes through fetch_x_clipboard; everything else is read
// here and wrapped as already finished. On that second path, missing and empty text both give
// null.
std::unique_ptr<base::PendingBytes> App::read_clipboard_later() const {
    // Qt knows without asking the server whether it owns the selection.
    if (QGuiApplication::platformName() == QStringLiteral("xcb") &&
        !QGuiApplication::clipboard()->ownsClipboard()) {
        return fetch_x_clipboard();
    }
    auto bytes = read_clipboard_bytes();
    if (!bytes || bytes->empty()) {
        return nullptr;
    }
    return base::PendingBytes::ready(std::move(bytes));
}

std::optional<std::string> App::read_clipboard_text() const {
    auto bytes = read_clipboard_bytes();
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->view());
}

std::optional<base::SecretString> App::read_clipboard_secret() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr || !data->hasText()) {
        return std::nullopt;
    }
    QString text = data->text();
    QByteArray bytes = text.toUtf8();
    base::SecretString secret(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // Wiped only after the secret has been built from it. `bytes` is the sole owner of its buffer,
    // so data() gives that buffer and not a fresh copy.
    base::secure_wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    // A text converted for us is ours to wipe; one shared with the clipboard is the clipboard's.
    if (text.isDetached()) {
        // The size counts UTF-16 units of two bytes, so 8 units wipe 16 bytes.
        base::secure_wipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    return secret;
}

void App::write_clipboard_text(const std::string& text) {
    // Kept as UTF-8, under the plain-text type and the UTF-8 one, sharing one buffer: a reader
    // here or a program asking for UTF-8 takes the bytes as they are, with no UTF-16 between.
    const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
    // The clipboard takes ownership in setMimeData, so it is not deleted here.
    auto* data = new QMimeData;
    data->setData(clipboard_plain_text, bytes);
    data->setData(clipboard_utf8_text, bytes);
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

// False means either that the address was refused here or that the desktop could not open it.
bool App::open_url(std::string_view url) {
    if (!url_is_openable(url)) {
        return false;
    }
    // QDesktopServices starts the desktop's handler as a program with arguments; no shell sees
    // the address.
    return QDesktopServices::openUrl(
        QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode));
}

TimerAwaiter App::timer(std::chrono::milliseconds delay) {
    return TimerAwaiter(delay);
}

// The task starts on a later turn of the event loop, not inside this call. It is held by a shared
// pointer so that the posted function can be copied without copying the task.
void App::spawn(Task<void> task) {
    auto shared = std::make_shared<Task<void>>(std::move(task));
    post([shared] { shared->start_detached(); });
}

void App::post(std::function<void()> f) const {
    detail::post_to_ui_thread(std::move(f));
}

} // namespace korvan::ui
