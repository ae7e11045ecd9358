#pragma once

// The application: it owns the entities (views and models), their change notifications and events,
// the globals, the windows, the text system and the executors. Views hold typed handles to
// entities and reach their state through a context. Every change happens inside an update; what an
// update notifies or emits is queued and delivered once the outermost update has returned, never
// inside it.

#include <korvan/base/pending_bytes.hpp>
#include <korvan/base/result.hpp>
#include <korvan/base/secret.hpp>
#include <korvan/base/shared_bytes.hpp>
#include <korvan/ui/task.hpp>

#include <any>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvan::ui {

class App;
class Window;
class TextSystem;
class AssetSource;
class BackgroundExecutor;
class FocusHandle;
template <class T>
class Context;
template <class T>
class Entity;
template <class T>
class WeakEntity;

using EntityId = std::uint64_t;
using WindowId = std::uint64_t;

// Why an update through a weak handle did not run.
struct UpdateFailed {
    enum class Reason : std::uint8_t { EntityReleased, AppGone };
    Reason reason = Reason::EntityReleased;

    std::string to_string() const;
    std::string debug_string() const;
};

// Ends what it stands for (a subscription, an observation, a window observer) when dropped.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    // Keeps it for the life of the application.
    void detach() { cancel_ = nullptr; }
    void reset() {
        if (auto cancel = std::exchange(cancel_, nullptr)) {
            cancel();
        }
    }

private:
    std::function<void()> cancel_;
};

namespace detail {

// Shared by everything that may outlive the application: it expires when the App goes.
struct AppToken {
    App* app = nullptr;
};

struct EntityCellBase {
    EntityId id = 0;
    std::weak_ptr<AppToken> app;
    const char* type_name = "";
    bool leased = false;

    EntityCellBase() = default;
    EntityCellBase(const EntityCellBase&) = delete;
    EntityCellBase& operator=(const EntityCellBase&) = delete;
    virtual ~EntityCellBase();
};

template <class T>
struct EntityCell final : EntityCellBase {
    std::optional<T> value;
    ~EntityCell() override { value.reset(); }
};

template <class T>
using EntityCellPtr = std::shared_ptr<EntityCell<T>>;

template <class T>
const char* type_name() {
    return typeid(T).name();
}

} // namespace detail

// An asynchronous task's view of the application: it may have gone by the time the task wakes.
class AsyncApp {
public:
    AsyncApp() = default;
    explicit AsyncApp(std::weak_ptr<detail::AppToken> token) : token_(std::move(token)) {}

    // The application, or null once it is gone.
    App* get() const {
        const auto token = token_.lock();
        return token ? token->app : nullptr;
    }
    // Resumes the awaiting task on the UI thread after `delay`.
    TimerAwaiter timer(std::chrono::milliseconds delay) const;

private:
    std::weak_ptr<detail::AppToken> token_;
};

template <class T>
class Entity {
public:
    Entity() = default;

    EntityId id() const { return cell_->id; }
    explicit operator bool() const { return cell_ != nullptr; }
    WeakEntity<T> downgrade() const;

    // The entity's state, for reading outside its own update.
    const T& read(const App& app) const;

    // Runs `f(T&, Context<T>&)` as an update of the entity and returns what it returns.
    template <class F>
    decltype(auto) update(App& app, F&& f) const;

    friend bool operator==(const Entity& a, const Entity& b) { return a.cell_ == b.cell_; }

private:
    friend class App;
    friend class WeakEntity<T>;
    template <class U>
    friend class Context;
    explicit Entity(detail::EntityCellPtr<T> cell) : cell_(std::move(cell)) {}

    detail::EntityCellPtr<T> cell_;
};

template <class T>
class WeakEntity {
public:
    WeakEntity() = default;

    std::optional<Entity<T>> upgrade() const {
        if (auto cell = cell_.lock()) {
            return Entity<T>(std::move(cell));
        }
        return std::nullopt;
    }
    bool is_released() const { return cell_.expired(); }

    // Runs `f(T&, Context<T>&)` as an update when the entity still exists.
    template <class F>
    auto update(App& app, F&& f) const;
    template <class F>
    auto update(const AsyncApp& app, F&& f) const;

    friend bool operator==(const WeakEntity& a, const WeakEntity& b) {
        return !a.cell_.owner_before(b.cell_) && !b.cell_.owner_before(a.cell_);
    }

private:
    friend class Entity<T>;
    explicit WeakEntity(std::weak_ptr<detail::EntityCell<T>> cell) : cell_(std::move(cell)) {}

    std::weak_ptr<detail::EntityCell<T>> cell_;
};

class App {
public:
    struct Options {
        std::shared_ptr<AssetSource> assets;
        // Quit the event loop when the last window closes.
        bool quit_on_last_window_closed = true;
    };

    // Creates the Qt application object when there is none yet. One App per process.
    App();
    explicit App(Options options);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // Runs `launch` once, then the event loop until quit; returns the loop's exit code.
    int run(const std::function<void(App&)>& launch);
    void quit();

    template <class T, class Build>
    Entity<T> new_entity(Build&& build);

    // Runs `f` as an update: effects it queues are delivered after it returns.
    template <class F>
    decltype(auto) update(F&& f);

    // Queues `f` to run after the effects queued before it.
    void defer(std::function<void()> f);

    // Globals, one value per type.
    template <class T>
    void set_global(T value);
    template <class T>
    T& global();
    template <class T>
    T* try_global();
    template <class T>
    bool has_global() const {
        return globals_.contains(std::type_index(typeid(T)));
    }
    // Runs `f` after every installation of the global of type T.
    template <class T>
    Subscription observe_global(std::function<void(App&)> f);

    // Windows.
    Window* window(WindowId id);
    std::vector<Window*> windows();
    void refresh_windows();

    TextSystem& text_system();
    AssetSource* assets() const { return assets_.get(); }
    BackgroundExecutor& background_executor();

    // The plain text of the clipboard, all text entries joined; none when it holds no text.
    std::optional<std::string> read_clipboard_text() const;
    // The same as UTF-8 bytes, read once and held, not copied: they may go to another thread,
    // and are let go of with the last handle.
    std::optional<base::SharedBytes> read_clipboard_bytes() const;
    // The same, to be taken later on another thread. When another program on X owns the
    // clipboard, its text is fetched on a thread and a connection of our own (a large one comes
    // a chunk at a time, which would hold up the UI thread); otherwise it is read here, now, and
    // a clipboard known at once to hold no text gives none.
    std::unique_ptr<base::PendingBytes> read_clipboard_later() const;
    // The same for a secret (a paste into a password field): every copy this process makes of
    // it is wiped; what the clipboard itself holds stays.
    std::optional<base::SecretString> read_clipboard_secret() const;
    void write_clipboard_text(const std::string& text);
    // Opens an https address with the system's default handler, never through a shell. Anything
    // else is refused; answers whether it was handed over.
    bool open_url(std::string_view url);

    // Resumes the awaiting task on the UI thread after `delay`.
    TimerAwaiter timer(std::chrono::milliseconds delay);
    // Starts a task on the UI thread on the next turn of the event loop; it runs to its end.
    void spawn(Task<void> task);
    AsyncApp to_async() const { return AsyncApp(token_); }
    // Runs `f` on the UI thread on a later turn of the event loop. Thread-safe.
    void post(std::function<void()> f) const;

    std::weak_ptr<detail::AppToken> token() const { return token_; }
    // Inside an update, or delivering the effects of one.
    bool updating() const { return update_depth_ > 0 || flushing_; }

    // Internal: used by contexts, windows and handles.
    template <class E>
    void emit_event(EntityId emitter, E event);
    void notify(EntityId entity);
    // As notify, and the windows paint the frame that shows it as soon as the event loop is
    // free, past the pacing of frames asked for without pause.
    void notify_at_once(EntityId entity);
    // While a window records a frame, the entities read or updated go into `log` (null: into
    // nothing): what each part of the frame depends on.
    void log_access(std::vector<EntityId>* log) { access_log_ = log; }
    void note_access(EntityId entity) const {
        if (access_log_ != nullptr) {
            access_log_->push_back(entity);
        }
    }
    Subscription subscribe_event(EntityId emitter, std::type_index type,
                                 std::function<bool(const void*)> callback);
    Subscription observe_entity(EntityId entity, std::function<bool()> callback);
    void entity_released(EntityId id);
    void begin_update() { ++update_depth_; }
    void end_update();
    WindowId add_window(std::unique_ptr<Window> window);
    void remove_window(WindowId id);
    std::uint64_t next_id() { return ++last_id_; }

private:
    struct Effect {
        enum class Kind : std::uint8_t { Notify, Emit, Deferred };
        Kind kind = Kind::Notify;
        bool at_once = false;
        EntityId entity = 0;
        std::type_index type = std::type_index(typeid(void));
        std::shared_ptr<const void> event;
        std::function<void()> deferred;
    };
    struct EventSubscriber {
        std::type_index type;
        std::function<bool(const void*)> callback;
        bool active = true;
    };
    struct Observer {
        std::function<bool()> callback;
        bool active = true;
    };

    void flush_effects();
    void queue_notify(EntityId entity, bool at_once);
    void deliver_notify(const Effect& effect);
    void deliver_event(const Effect& effect);

    Options options_;
    std::shared_ptr<detail::AppToken> token_;
    std::uint64_t last_id_ = 0;
    int update_depth_ = 0;
    std::vector<EntityId>* access_log_ = nullptr;
    bool flushing_ = false;
    std::deque<Effect> effects_;
    std::unordered_map<EntityId, std::vector<std::shared_ptr<EventSubscriber>>> subscribers_;
    std::unordered_map<EntityId, std::vector<std::shared_ptr<Observer>>> observers_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> globals_;
    std::unordered_map<std::type_index, std::vector<std::shared_ptr<Observer>>> global_observers_;
    std::vector<std::pair<WindowId, std::unique_ptr<Window>>> windows_;
    std::shared_ptr<AssetSource> assets_;
    std::unique_ptr<TextSystem> text_system_;
    std::unique_ptr<BackgroundExecutor> background_;
    struct Platform;
    std::unique_ptr<Platform> platform_;
};

// The state handed to an entity's own code: the application plus the entity being updated.
template <class T>
class Context {
public:
    Context(App& app, detail::EntityCellPtr<T> cell) : app_(app), cell_(std::move(cell)) {}

    App& app() const { return app_; }
    operator App&() const { return app_; }

    Entity<T> entity() const { return Entity<T>(cell_); }
    WeakEntity<T> weak_entity() const { return Entity<T>(cell_).downgrade(); }
    EntityId entity_id() const { return cell_->id; }

    // Asks observers to react and the windows to draw again, after the update.
    void notify() { app_.notify(cell_->id); }
    // As notify, and the windows paint that frame as soon as the event loop is free, past the
    // pacing of frames asked for without pause: for what answers the user's input.
    void notify_at_once() { app_.notify_at_once(cell_->id); }
    // Queues an event for this entity's subscribers, delivered after the update.
    template <class E>
    void emit(E event) {
        app_.emit_event(cell_->id, std::move(event));
    }

    // `f(T&, const Entity<U>&, const E&, Context<T>&)` for every event of type E of `emitter`.
    template <class E, class U, class F>
    Subscription subscribe(const Entity<U>& emitter, F f);
    // The same with the window: `f(T&, const Entity<U>&, const E&, Window&, Context<T>&)`; it ends
    // when the window closes.
    template <class E, class U, class F>
    Subscription subscribe_in(const Entity<U>& emitter, Window& window, F f);
    // `f(T&, const Entity<U>&, Context<T>&)` after every notification of `observed`.
    template <class U, class F>
    Subscription observe(const Entity<U>& observed, F f);
    // The same with the window: `f(T&, const Entity<U>&, Window&, Context<T>&)`.
    template <class U, class F>
    Subscription observe_in(const Entity<U>& observed, Window& window, F f);

    // Wraps `f(T&, const Event&, Window&, Context<T>&)` as an element listener that holds a weak
    // handle to this entity and does nothing once it is gone.
    template <class F>
    auto listener(F f) const;

    // Starts `f(WeakEntity<T>, AsyncApp, args...)`, a coroutine returning Task<void>, on the UI
    // thread on the next turn of the event loop. Its state lives in its parameters, so `f` must
    // capture nothing.
    template <class F, class... Args>
    void spawn(F f, Args... args);

    template <class U, class Build>
    Entity<U> new_entity(Build&& build) {
        return app_.new_entity<U>(std::forward<Build>(build));
    }

private:
    App& app_;
    detail::EntityCellPtr<T> cell_;
};

// ---- Implementation ----

namespace detail {

template <class T>
T& lease(EntityCell<T>& cell) {
    if (cell.leased || !cell.value) {
        base::stop(std::string("an entity of type ") + cell.type_name +
                   " was used from inside its own update");
    }
    cell.leased = true;
    return *cell.value;
}

template <class T>
struct LeaseGuard {
    EntityCell<T>& cell;
    ~LeaseGuard() { cell.leased = false; }
};

template <class F, class T>
using UpdateResult = std::invoke_result_t<F&, T&, Context<T>&>;

} // namespace detail

template <class T>
WeakEntity<T> Entity<T>::downgrade() const {
    return WeakEntity<T>(std::weak_ptr<detail::EntityCell<T>>(cell_));
}

template <class T>
const T& Entity<T>::read(const App& app) const {
    app.note_access(cell_->id);
    if (cell_->leased || !cell_->value) {
        base::stop(std::string("an entity of type ") + cell_->type_name +
                   " was read while it is being updated");
    }
    return *cell_->value;
}

template <class T>
template <class F>
decltype(auto) Entity<T>::update(App& app, F&& f) const {
    app.note_access(cell_->id);
    app.begin_update();
    struct EndUpdate {
        App& app;
        ~EndUpdate() { app.end_update(); }
    } end{app};
    detail::EntityCellPtr<T> keep = cell_; // the update may drop the caller's handle
    T& value = detail::lease(*keep);
    detail::LeaseGuard<T> guard{*keep};
    Context<T> cx(app, keep);
    return std::forward<F>(f)(value, cx);
}

template <class T>
template <class F>
auto WeakEntity<T>::update(App& app, F&& f) const {
    using R = detail::UpdateResult<F, T>;
    using Result = std::expected<R, UpdateFailed>;
    auto entity = upgrade();
    if (!entity) {
        return Result(std::unexpected(UpdateFailed{UpdateFailed::Reason::EntityReleased}));
    }
    if constexpr (std::is_void_v<R>) {
        entity->update(app, std::forward<F>(f));
        return Result();
    } else {
        return Result(entity->update(app, std::forward<F>(f)));
    }
}

template <class T>
template <class F>
auto WeakEntity<T>::update(const AsyncApp& async, F&& f) const {
    using R = detail::UpdateResult<F, T>;
    using Result = std::expected<R, UpdateFailed>;
    App* app = async.get();
    if (!app) {
        return Result(std::unexpected(UpdateFailed{UpdateFailed::Reason::AppGone}));
    }
    return update(*app, std::forward<F>(f));
}

template <class T, class Build>
Entity<T> App::new_entity(Build&& build) {
    auto cell = std::make_shared<detail::EntityCell<T>>();
    cell->id = next_id();
    cell->app = token_;
    cell->type_name = detail::type_name<T>();
    begin_update();
    struct EndUpdate {
        App& app;
        ~EndUpdate() { app.end_update(); }
    } end{*this};
    cell->leased = true;
    {
        Context<T> cx(*this, cell);
        cell->value.emplace(std::forward<Build>(build)(cx));
    }
    cell->leased = false;
    return Entity<T>(cell);
}

template <class F>
decltype(auto) App::update(F&& f) {
    begin_update();
    struct EndUpdate {
        App& app;
        ~EndUpdate() { app.end_update(); }
    } end{*this};
    return std::forward<F>(f)();
}

template <class T>
void App::set_global(T value) {
    const std::type_index type(typeid(T));
    globals_[type] = std::make_shared<T>(std::move(value));
    // What the windows drew from the global's last value is not known: all of it is redrawn.
    refresh_windows();
    if (auto it = global_observers_.find(type); it != global_observers_.end()) {
        for (const auto& observer : std::vector(it->second)) {
            if (observer->active) {
                defer([observer] {
                    if (observer->active) {
                        observer->callback();
                    }
                });
            }
        }
    }
    if (update_depth_ == 0 && !flushing_) {
        flush_effects();
    }
}

template <class T>
T* App::try_global() {
    const auto it = globals_.find(std::type_index(typeid(T)));
    return it == globals_.end() ? nullptr : static_cast<T*>(it->second.get());
}

template <class T>
T& App::global() {
    T* value = try_global<T>();
    if (!value) {
        base::stop(std::string("the global ") + detail::type_name<T>() +
                   " was read before it was installed");
    }
    return *value;
}

template <class T>
Subscription App::observe_global(std::function<void(App&)> f) {
    auto observer = std::make_shared<Observer>();
    observer->callback = [this, f = std::move(f)] {
        f(*this);
        return true;
    };
    global_observers_[std::type_index(typeid(T))].push_back(observer);
    return Subscription([observer] { observer->active = false; });
}

template <class E>
void App::emit_event(EntityId emitter, E event) {
    Effect effect;
    effect.kind = Effect::Kind::Emit;
    effect.entity = emitter;
    effect.type = std::type_index(typeid(E));
    effect.event = std::make_shared<const E>(std::move(event));
    effects_.push_back(std::move(effect));
    if (update_depth_ == 0 && !flushing_) {
        flush_effects();
    }
}

template <class T>
template <class E, class U, class F>
Subscription Context<T>::subscribe(const Entity<U>& emitter, F f) {
    auto subscriber = weak_entity();
    auto source = emitter.downgrade();
    App& app = app_;
    return app_.subscribe_event(
        emitter.id(), std::type_index(typeid(E)),
        [&app, subscriber, source, f = std::move(f)](const void* event) mutable {
            auto self = subscriber.upgrade();
            auto from = source.upgrade();
            if (!self || !from) {
                return false;
            }
            self->update(app, [&](T& value, Context<T>& cx) {
                f(value, *from, *static_cast<const E*>(event), cx);
            });
            return true;
        });
}

template <class T>
template <class U, class F>
Subscription Context<T>::observe(const Entity<U>& observed, F f) {
    auto subscriber = weak_entity();
    auto source = observed.downgrade();
    App& app = app_;
    return app_.observe_entity(
        observed.id(), [&app, subscriber, source, f = std::move(f)]() mutable {
            auto self = subscriber.upgrade();
            auto from = source.upgrade();
            if (!self || !from) {
                return false;
            }
            self->update(app, [&](T& value, Context<T>& cx) { f(value, *from, cx); });
            return true;
        });
}

template <class T>
template <class F>
auto Context<T>::listener(F f) const {
    return [weak = weak_entity(), f = std::move(f)](const auto& event, Window& window, App& app) {
        (void)weak.update(app, [&](T& value, Context<T>& cx) { f(value, event, window, cx); });
    };
}

template <class T>
template <class F, class... Args>
void Context<T>::spawn(F f, Args... args) {
    static_assert(std::is_empty_v<F>, "a task's state lives in its parameters, not in captures");
    app_.spawn(f(weak_entity(), app_.to_async(), std::move(args)...));
}

} // namespace korvan::ui
