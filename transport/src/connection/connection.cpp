/*
 * Keeps one logical session alive over a series of links, each series step being a numbered
 * generation. Senders, the receiver and the heartbeat task take a copy of the current handle, and
 * when its link fails they call reconnect with that handle's generation, so one repair serves them
 * all. A repair opens new links, replays what the daemon has not received and swaps the handle in,
 * after which the old generation closes in the background. Closing sets a flag that is never
 * cleared, wakes everyone waiting and runs the teardown in a task of its own. Since the flag can
 * change during any wait, it is read again after the waits that matter.
 */
#include <korvan/rt/runtime.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/connection/connection.hpp>
#include <korvan/transport/lanes/lane_mux.hpp>

#include <algorithm>
#include <limits>

namespace korvan::transport {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

ConnectionError closed_error() {
    return ConnectionError{ConnectionError::Closed{}};
}

bool is_link_failure(const LinkError& error) {
    return error.is<LinkError::Closed>() || error.is<LinkError::Transport>();
}

// The session errors that mean the generation's link is gone.
bool is_link_failure(const SessionError& error) {
    // A link error inside a session error counts only if the link itself closed or its transport
    // failed; other link errors are not cured by a new generation.
    if (const auto* link = std::get_if<SessionError::Link>(&error.value)) {
        return is_link_failure(link->error);
    }
    return error.is<SessionError::LinkMessage>() || error.is<SessionError::SchedulerClosed>();
}

// The links that carry no Control lane, which the heartbeat probe never crosses: each that was
// asked for an answer must bring in a frame within the round, or it is as dead as a silent
// Control link. The counts are noted before any lane is probed.
struct OtherLinks {
    std::shared_ptr<LaneMux> mux;
    // Link index and its received count when the round began.
    std::vector<std::pair<std::size_t, std::uint64_t>> awaited;
};

asio::awaitable<OtherLinks> probe_other_links(SessionHandle handle, LanePlan plan) {
    OtherLinks others;
    // A link that is not a LaneMux has no separate links to watch, so mux stays null and awaited
    // stays empty.
    others.mux = std::dynamic_pointer_cast<LaneMux>(handle.link);
    if (!others.mux) {
        co_return others;
    }
    const auto counts = others.mux->received_counts();
    for (std::size_t index = 0; index < plan.size() && index < counts.size(); ++index) {
        const auto& lanes = plan[index];
        if (std::ranges::find(lanes, Lane::Control) != lanes.end()) {
            continue;
        }
        bool due = false;
        // Each lane is probed even once the link is due. A lane whose probe fails or asks for no
        // answer adds nothing, and a link with no such lane is not awaited, since its silence
        // would prove nothing.
        for (const Lane lane : lanes) {
            auto probed = co_await Session::probe_lane(handle, lane);
            due = due || (probed && *probed);
        }
        if (due) {
            others.awaited.emplace_back(index, counts[index]);
        }
    }
    co_return others;
}

// The link that carries the Control lane and its received count, noted before the probe goes
// out: the probe is answered on that link, so it must bring in a frame within the round. Frames
// on the other links move `last_received` too, and would otherwise keep a dead Control link
// looking alive for as long as the others talk.
std::optional<std::pair<std::size_t, std::uint64_t>> note_control_link(const SessionHandle& handle,
                                                                       const LanePlan& plan) {
    const auto mux = std::dynamic_pointer_cast<LaneMux>(handle.link);
    if (!mux) {
        return std::nullopt;
    }
    const auto counts = mux->received_counts();
    for (std::size_t index = 0; index < plan.size() && index < counts.size(); ++index) {
        if (std::ranges::find(plan[index], Lane::Control) != plan[index].end()) {
            return std::pair{index, counts[index]};
        }
    }
    return std::nullopt;
}

// True when every awaited link has received a frame since the round began.
bool other_links_answered(const OtherLinks& others) {
    // This check must come first: with an empty list mux may be null.
    if (others.awaited.empty()) {
        return true;
    }
    const auto counts = others.mux->received_counts();
    return std::ranges::all_of(others.awaited, [&counts](const auto& awaited) {
        // Only growth during the round counts. A link noted at 40 frames has answered at 41 and is
        // still awaited at 40.
        return counts[awaited.first] > awaited.second;
    });
}

asio::awaitable<bool> await_other_links(OtherLinks others) {
    // The watch is taken before the first check, so a frame that arrives between a check and the
    // wait still wakes the loop.
    auto changes = others.mux->watch_received();
    while (!other_links_answered(others)) {
        if (!co_await changes.changed()) {
            co_return false;
        }
    }
    co_return true;
}

// Decides whether another attempt can help. Lost links and timeouts can pass; anything else, such
// as a daemon key mismatch, would come back the same and ends the reconnection at once.
bool is_retryable(const ConnectionError& error) {
    if (const auto* provider = std::get_if<ConnectionError::Provider>(&error.value)) {
        const auto* link = std::get_if<TransportError::Link>(&provider->error.value);
        return link != nullptr && is_link_failure(link->error);
    }
    if (const auto* crypto = std::get_if<ConnectionError::Crypto>(&error.value)) {
        if (const auto* link = std::get_if<HandshakeError::LinkError>(&crypto->error.value)) {
            return is_link_failure(link->error);
        }
        // A handshake cut short or left unanswered is treated like a lost link.
        return crypto->error.is<HandshakeError::UnexpectedEof>() ||
               crypto->error.is<HandshakeError::HandshakeTimeout>();
    }
    if (const auto* link = std::get_if<ConnectionError::Link>(&error.value)) {
        return is_link_failure(link->error);
    }
    if (const auto* session = std::get_if<ConnectionError::Session>(&error.value)) {
        return is_link_failure(session->error);
    }
    return error.is<ConnectionError::ReconnectAttemptTimedOut>();
}

ServiceError client(ConnectionError error) {
    return ServiceError{ServiceError::Client{std::move(error)}};
}

// Takes the pointer by value so that the provider stays alive in this coroutine's frame until its
// close has finished, even if every other owner lets go.
asio::awaitable<std::expected<void, TransportError>>
close_provider(std::shared_ptr<TransportProvider> provider) {
    co_return co_await provider->close();
}

// Both results start as success, so a provider that was not given counts as closed without error.
struct CloseOutcomes {
    std::expected<void, SessionError> session;
    std::expected<void, TransportError> provider;
};

// Closes the session's handle and, when given, the provider at the same time; waits for both.
asio::awaitable<CloseOutcomes>
close_session_and_provider(SessionHandle handle, std::shared_ptr<TransportProvider> provider) {
    // Noted now because provider is moved from before the second test.
    const bool with_provider = provider != nullptr;
    rt::JoinHandle<std::expected<void, TransportError>> closing;
    if (with_provider) {
        closing = rt::spawn(close_provider(std::move(provider)));
    }
    // Named first: g++ 12 destroys the result of a co_await inside a braced initializer twice.
    auto session_closed = co_await Session::close(std::move(handle));
    CloseOutcomes outcomes{std::move(session_closed), {}};
    if (with_provider) {
        // An empty join means the task ended without a result, which is reported as a provider
        // error rather than as success.
        auto joined = co_await closing.join();
        if (joined) {
            outcomes.provider = std::move(*joined);
        } else {
            outcomes.provider = std::unexpected(
                TransportError{TransportError::Transport{"provider close was stopped"}});
        }
    }
    co_return outcomes;
}

// The retired generation, and its provider when the new generation replaced it, are closed
// within their own limit; nothing is reported.
asio::awaitable<void> run_background_close(SessionHandle retired,
                                           std::shared_ptr<TransportProvider> replaced,
                                           rt::Clock clock) {
    (void)co_await rt::timeout(clock, close_limit,
                               close_session_and_provider(std::move(retired), std::move(replaced)));
}

asio::awaitable<void> run_unused_provider_close(std::shared_ptr<TransportProvider> provider,
                                                rt::Clock clock) {
    (void)co_await rt::timeout(clock, close_limit, close_provider(std::move(provider)));
}

// A provider a reconnection opened but no generation came up over is closed in the background.
void close_unused_provider(std::shared_ptr<TransportProvider> provider,
                           const std::shared_ptr<TransportProvider>& committed,
                           const rt::Clock& clock) {
    // The committed provider carries the current generation, so it must stay open.
    if (!provider || provider == committed) {
        return;
    }
    // This is also reached from a destructor, which cannot await, so the close needs a running
    // runtime to be spawned on. Without one, only the reference is dropped.
    if (const auto runtime = rt::Handle::current()) {
        rt::spawn(*runtime, run_unused_provider_close(std::move(provider), clock));
    }
}

ConnectionStatus make_status(TransportDescription description, const SessionId& session,
                             LanePlan plan, std::uint64_t generation) {
    // Counted before the plan is moved into the status.
    const std::size_t links = plan.size();
    return ConnectionStatus{
        std::move(description),    to_string(session), std::move(plan), generation, links,
        ConnectionState::Connected};
}

} // namespace

// Starts at generation 0, the number that connect opens the first links with. The watches keep
// only their sending ends here, and readers subscribe when they need one. The last receive time
// starts at now, so it is valid before any frame has come in.
Connection::Connection(ConnectionSettings settings, std::shared_ptr<LaneLinkOpener> opener,
                       std::shared_ptr<TransportProvider> provider,
                       std::shared_ptr<ProviderFactory> factory, SessionHandle handle,
                       PublicKey32 daemon_key, ConnectionStatus status)
    : settings_(std::move(settings)), opener_(std::move(opener)),
      provider_factory_(std::move(factory)), status_(std::move(status)),
      provider_(std::move(provider)), current_(std::move(handle)),
      generation_watch_(rt::watch<std::uint64_t>(0).first),
      shutdown_state_(rt::watch(ShutdownState{}).first), daemon_key_(daemon_key),
      last_received_(settings_.clock.now()) {}

// Opens the first generation over a provider the caller has already opened. On failure the
// provider is left open, and the caller must close it.
asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectionError>>
Connection::connect(ConnectionSettings settings, std::shared_ptr<LaneLinkOpener> opener,
                    std::shared_ptr<TransportProvider> provider,
                    std::shared_ptr<ProviderFactory> factory) {
    if (auto valid = settings.reconnect.validate(); !valid) {
        co_return std::unexpected(std::move(valid).error());
    }
    // Generation 0 has nothing to resume, so the cursors are empty. Only here is the configured
    // pin used; the key that comes back is stored, and every later generation must show the same
    // one.
    auto links = co_await opener->open(provider, 0, {}, settings.pinned_daemon_key);
    if (!links) {
        co_return std::unexpected(std::move(links).error());
    }
    auto status = make_status(co_await provider->describe(), settings.session_id,
                              std::move(links->lane_plan), 0);
    // The session must be created while settings is still whole, since settings is moved into the
    // connection next.
    auto handle =
        Session::create(settings.session_id, links->link, settings.limits, settings.clock);
    auto connection = std::make_shared<Connection>(
        std::move(settings), std::move(opener), std::move(provider), std::move(factory),
        std::move(handle), links->daemon_key, std::move(status));
    // Must follow make_shared: the heartbeat task holds a weak pointer to the connection, which a
    // constructor could not yet give.
    connection->spawn_heartbeats();
    co_return connection;
}

// Opens a provider from the factory, then connects over it. The error's stage tells which of the
// two failed; an invalid policy is reported under the connect stage.
asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectFailure>>
Connection::open(ConnectionSettings settings, std::shared_ptr<LaneLinkOpener> opener,
                 std::shared_ptr<ProviderFactory> factory) {
    // Checked here as well as in connect, so that an invalid policy is refused before a provider
    // is opened.
    if (auto valid = settings.reconnect.validate(); !valid) {
        co_return std::unexpected(
            ConnectFailure{ConnectFailure::Stage::Connect, std::move(valid).error()});
    }
    auto provider = co_await factory->open();
    if (!provider) {
        co_return std::unexpected(ConnectFailure{
            ConnectFailure::Stage::OpenProvider,
            ConnectionError{ConnectionError::Provider{std::move(provider).error()}}});
    }
    // Copied before settings is moved, because the failure path still needs it.
    const rt::Clock clock = settings.clock;
    auto connected =
        co_await connect(std::move(settings), std::move(opener), *provider, std::move(factory));
    if (!connected) {
        // Nothing of the connection survives, and its provider is ours to close.
        (void)co_await rt::timeout(clock, failed_connect_close_limit, close_provider(*provider));
        co_return std::unexpected(
            ConnectFailure{ConnectFailure::Stage::Connect, std::move(connected).error()});
    }
    co_return std::move(*connected);
}

ConnectionStatus Connection::status() const {
    std::lock_guard guard(status_lock_);
    ConnectionStatus copy = status_;
    // The state lives in an atomic of its own, and the one inside status_ is not kept up to date,
    // so the copy takes the live value.
    copy.state = state_.load();
    return copy;
}

std::shared_ptr<TransportProvider> Connection::provider() const {
    std::lock_guard guard(slots_lock_);
    return provider_;
}

SessionHandle Connection::current() const {
    std::lock_guard guard(slots_lock_);
    return current_;
}

std::uint64_t Connection::generation() const {
    std::lock_guard guard(slots_lock_);
    return current_.generation;
}

rt::Instant Connection::last_received() const {
    std::lock_guard guard(received_lock_);
    return last_received_;
}

void Connection::touch() {
    std::lock_guard guard(received_lock_);
    last_received_ = settings_.clock.now();
}

// Once closed_ is set, only Closed may be stored. Check and store share the lock: a late Connected
// is either stored before close() writes Closed over it, or refused.
void Connection::set_state(ConnectionState state) {
    std::lock_guard guard(state_lock_);
    if (state == ConnectionState::Closed || !closed_.load()) {
        state_.store(state);
    }
}

ConnectionState Connection::state() const {
    return state_.load();
}

// Brings up one new generation over the given provider and commits it. The slow work, opening
// links and describing the provider, runs with no lock held; after that come the establish lock,
// the session's exclusive lock and the lifecycle lock, in that order. Until attach_links succeeds
// the current handle is untouched, so a failed or cancelled attempt leaves the connection as it
// was.
asio::awaitable<std::expected<void, ConnectionError>>
Connection::establish(std::shared_ptr<TransportProvider> provider) {
    if (closed_.load()) {
        co_return std::unexpected(closed_error());
    }
    const SessionHandle expected_handle = current();
    const std::uint64_t expected_generation = expected_handle.generation;
    std::uint64_t generation = next_generation_.load();
    // Reserves a number that no other attempt gets, even if this one fails. From 1, a failed
    // attempt uses up 1 and the next one gets 2, so generations may skip but never repeat. When
    // the exchange fails it reloads the value, which is why the limit is tested inside the loop;
    // at the limit the counter stops rather than wraps.
    do {
        if (generation == max_u64) {
            co_return std::unexpected(ConnectionError{ConnectionError::GenerationExhausted{}});
        }
    } while (!next_generation_.compare_exchange_weak(generation, generation + 1));
    const auto session = expected_handle.session;
    // The cursors tell the daemon how far each lane was received here, and daemon_key_ pins the
    // identity that the first connect saw.
    auto links =
        co_await opener_->open(provider, generation, session->resume_cursors(), daemon_key_);
    if (!links) {
        co_return std::unexpected(std::move(links).error());
    }
    // A close may have come while the links were opening; there is no point in going on.
    if (closed_.load()) {
        co_return std::unexpected(closed_error());
    }
    if (links->daemon_key != daemon_key_) {
        co_return std::unexpected(ConnectionError{
            ConnectionError::Crypto{HandshakeError{HandshakeError::DaemonKeyMismatch{
                key_fingerprint(daemon_key_), key_fingerprint(links->daemon_key)}}}});
    }
    const TransportDescription description = co_await provider->describe();
    // Serialises commits; a later establish from the same handle finds the generation moved.
    auto establishing = co_await establish_lock_.lock();
    if (closed_.load()) {
        co_return std::unexpected(closed_error());
    }
    // Another attempt may have committed while this one opened its links. Its session state has
    // moved on, so these links must not replace it.
    if (const auto now_current = this->generation(); now_current != expected_generation) {
        co_return std::unexpected(
            ConnectionError{ConnectionError::GenerationChanged{expected_generation, now_current}});
    }
    // Held from here until attach_links takes it over, so that the frames chosen for replay still
    // match the session when the new links go in.
    auto exclusive = co_await session->lock_exclusive();
    // The daemon's cursors decide what is replayed: the frames it has not yet received.
    auto prepared = session->prepare_resume(expected_generation, generation, links->daemon_resume);
    if (!prepared) {
        co_return std::unexpected(ConnectionError{ConnectionError::Session{prepared.error()}});
    }
    auto next = Session::start_lane_tasks(session, links->link, generation);
    // Replay is queued before the new handle is visible to anyone, so it goes ahead of new traffic
    // on the new links.
    for (auto& [lane, frame] : prepared->replay) {
        if (auto queued = co_await next.scheduler->enqueue(lane, std::move(frame)); !queued) {
            co_return std::unexpected(ConnectionError{ConnectionError::Session{queued.error()}});
        }
    }
    // close() sets closed_ under this same lock. Past the next check, a close has to wait until
    // the commit below is complete and then finds the new handle and provider to tear down.
    auto lifecycle = co_await lifecycle_lock_.lock();
    if (closed_.load()) {
        co_return std::unexpected(closed_error());
    }
    auto attached = session->attach_links(std::move(prepared->pending), expected_generation,
                                          std::move(exclusive), std::move(next), links->link);
    if (!attached) {
        co_return std::unexpected(ConnectionError{ConnectionError::Session{attached.error()}});
    }
    std::shared_ptr<TransportProvider> replaced;
    {
        std::lock_guard guard(slots_lock_);
        // A reconnection over the same provider leaves replaced null, so the background task
        // closes only the old session and not the provider still in use.
        if (provider_ != provider) {
            replaced = std::move(provider_);
        }
        provider_ = std::move(provider);
        current_ = std::move(*attached);
    }
    // The new generation starts with a fresh receive time instead of the old link's silence.
    touch();
    generation_watch_.send_replace(generation);
    {
        std::lock_guard guard(status_lock_);
        status_.generation = generation;
        // The count is read before the plan is moved away in the next statement.
        status_.link_count = links->lane_plan.size();
        status_.lane_plan = std::move(links->lane_plan);
        status_.description = description;
    }
    // Still under the lifecycle lock, so a close that follows writes Closed after this and not
    // before.
    set_state(ConnectionState::Connected);
    lifecycle.unlock();
    establishing.unlock();
    // The retired generation closes in a task of its own, bounded by its own limit; so does its
    // provider when this generation came up over another one. Nothing waits for it: the caller
    // may be the receive path, and the new generation's traffic must not queue behind links that
    // are going away.
    rt::spawn(run_background_close(expected_handle, std::move(replaced), settings_.clock));
    co_return std::expected<void, ConnectionError>{};
}

// Repairs the generation that a caller saw fail. Callers queue on one lock, and whoever comes
// second finds the work done: if two report generation 3 and the first brings up 4, the second
// sees 4 and returns success without an attempt.
asio::awaitable<std::expected<void, ConnectionError>>
Connection::reconnect(std::uint64_t failed_generation) {
    // Subscribed before closed_ is read. close() sets the flag first and signals after, so a close
    // is seen either by the check or by the receiver.
    auto shutdown = shutdown_state_.subscribe();
    if (closed_.load()) {
        co_return std::unexpected(closed_error());
    }
    // Waiting for the lock must end on a close too, as the shutdown task wants this lock and
    // another caller may hold it for many attempts.
    auto picked = co_await rt::select(shutdown.changed(), reconnect_lock_.lock());
    if (picked.index() == 0) {
        co_return std::unexpected(closed_error());
    }
    auto guard = std::get<1>(std::move(picked));
    if (closed_.load()) {
        co_return std::unexpected(closed_error());
    }
    if (generation() != failed_generation) {
        co_return std::expected<void, ConnectionError>{};
    }
    auto result = co_await attempt_reconnect(failed_generation, shutdown);
    // The state changes only after the whole policy is used up or a final error came; if the
    // connection was closed meanwhile, set_state ignores it.
    if (!result) {
        set_state(ConnectionState::ReconnectFailed);
    }
    co_return result;
}

// Runs attempts until one commits, a final error comes, a limit is reached or the connection
// closes. The caller must hold the reconnect lock. Each round tries the provider at hand, then
// asks the factory for a fresh one, then waits a jittered, growing delay. Each wait races the
// shutdown watch, so a close ends it promptly.
asio::awaitable<std::expected<void, ConnectionError>>
Connection::attempt_reconnect(std::uint64_t failed_generation,
                              rt::WatchReceiver<ShutdownState>& shutdown) {
    const auto& policy = settings_.reconnect;
    const auto& clock = settings_.clock;
    set_state(ConnectionState::Reconnecting);
    std::uint32_t attempts = 0;
    Duration base = policy.initial_delay;
    std::optional<rt::Instant> deadline;
    if (policy.max_duration) {
        // The addition is checked because a very long maximum duration could overflow the clock's
        // range.
        deadline = rt::checked_add(clock.now(), *policy.max_duration);
        if (!deadline) {
            co_return std::unexpected(ConnectionError{
                ConnectionError::Protocol{"reconnect maximum duration cannot be represented"}});
        }
    }
    std::shared_ptr<TransportProvider> provider = this->provider();
    // However the reconnection ends, a fresh provider that carries no generation is closed.
    struct UnusedProvider {
        Connection& connection;
        // A reference, so the destructor judges whichever provider the loop holds at the end,
        // including when the coroutine is dropped in the middle of a wait.
        std::shared_ptr<TransportProvider>& provider;
        ~UnusedProvider() {
            close_unused_provider(std::move(provider), connection.provider(),
                                  connection.settings_.clock);
        }
    } unused{*this, provider};
    for (;;) {
        if (closed_.load()) {
            co_return std::unexpected(closed_error());
        }
        // Stops at the largest value, so unlimited attempts cannot wrap the count to 0.
        if (attempts < std::numeric_limits<std::uint32_t>::max()) {
            ++attempts;
        }
        const auto now = clock.now();
        // The attempt just counted has not run, so the error reports one fewer.
        if (deadline && now >= *deadline) {
            co_return std::unexpected(ConnectionError{
                ConnectionError::ReconnectDeadlineExceeded{attempts > 0 ? attempts - 1 : 0}});
        }
        Duration limit = policy.attempt_timeout;
        if (deadline) {
            // The last attempt is cut to what remains: with a 10 s timeout and 3 s left it gets 3
            // s.
            limit = std::min<Duration>(limit, *deadline - now);
        }
        // A timeout drops establish wherever it waits, which its late commit makes harmless to the
        // current generation.
        auto raced =
            co_await rt::select(shutdown.changed(), rt::timeout(clock, limit, establish(provider)));
        if (raced.index() == 0) {
            co_return std::unexpected(closed_error());
        }
        // Two layers: the outer one is empty when the time ran out, the inner one holds
        // establish's own result.
        auto outcome = std::get<1>(std::move(raced));
        if ((!outcome || !*outcome) && generation() != failed_generation && !closed_.load()) {
            // The generation moved past the failed one although the attempt reported a
            // failure: the session is back.
            set_state(ConnectionState::Connected);
            co_return std::expected<void, ConnectionError>{};
        }
        ConnectionError error;
        if (!outcome) {
            // When the time ran out at the overall deadline, that is the error to report. This
            // attempt did run, so it is counted.
            if (deadline && clock.now() >= *deadline) {
                co_return std::unexpected(
                    ConnectionError{ConnectionError::ReconnectDeadlineExceeded{attempts}});
            }
            error =
                ConnectionError{ConnectionError::ReconnectAttemptTimedOut{policy.attempt_timeout}};
        } else if (*outcome) {
            if (closed_.load()) {
                co_return std::unexpected(closed_error());
            }
            set_state(ConnectionState::Connected);
            co_return std::expected<void, ConnectionError>{};
        } else {
            error = std::move(*outcome).error();
            if (!is_retryable(error)) {
                co_return std::unexpected(std::move(error));
            }
        }
        // Tested after the attempt, so a maximum of 3 means three full attempts and no wait after
        // the third. The last error goes along as text.
        if (policy.max_attempts && attempts >= *policy.max_attempts) {
            co_return std::unexpected(
                ConnectionError{ConnectionError::ReconnectExhausted{attempts, to_string(error)}});
        }
        // Without a factory every attempt uses the same provider. Past the deadline a fresh one
        // would have no attempt to serve.
        if (provider_factory_ && !(deadline && clock.now() >= *deadline)) {
            // A fresh provider (with a fresh credential) for the next attempt; one that fails or
            // comes too late leaves the previous one in use.
            Duration open_limit = provider_factory_->time_limit(policy.attempt_timeout);
            // The factory's own time limit is only an upper bound; the time left, or the attempt
            // timeout when there is no deadline, can shorten it.
            if (deadline) {
                open_limit = std::min<Duration>(open_limit, *deadline - clock.now());
            } else {
                open_limit = std::min<Duration>(open_limit, policy.attempt_timeout);
            }
            auto refreshed = co_await rt::select(
                shutdown.changed(), rt::timeout(clock, open_limit, provider_factory_->open()));
            if (refreshed.index() == 0) {
                co_return std::unexpected(closed_error());
            }
            auto opened = std::get<1>(std::move(refreshed));
            if (opened && *opened) {
                // The new provider takes the variable and the old one is closed, unless it is the
                // one that carries the current generation; that one may be needed until a commit
                // replaces it.
                close_unused_provider(std::exchange(provider, std::move(**opened)),
                                      this->provider(), clock);
            }
        }
        Duration wait = policy.jittered(base);
        // Never sleeps past the deadline. The next round then sees it and ends with the deadline
        // error.
        if (deadline) {
            const auto left = *deadline - clock.now();
            wait = std::min<Duration>(wait, std::max<Duration>(left, Duration::zero()));
        }
        auto slept = co_await rt::select(clock.sleep_for(wait), shutdown.changed());
        if (slept.index() == 1) {
            co_return std::unexpected(closed_error());
        }
        // Doubles the base without overflow by comparing with half the maximum first. From 1 s
        // with a 5 s maximum, the bases are 1, 2, 4, 5 and 5 s. Jitter is applied to each wait and
        // does not feed back into the base.
        base =
            base > policy.max_delay / 2 ? policy.max_delay : std::min(base * 2, policy.max_delay);
    }
}

// Sends one frame and returns its sequence number, reconnecting when the link fails. With a pin
// the frame may go out on that generation only. Tunnel frames, pinned or not, are never carried
// over to a new generation; the caller gets GenerationChanged and decides. Other unpinned frames
// survive the change.
asio::awaitable<std::expected<std::uint64_t, ConnectionError>>
Connection::send_frame(std::optional<std::uint64_t> pin, Lane lane, std::uint64_t stream,
                       Bytes payload, FrameFlags flags) {
    // Held until the frame is settled, through any reconnection. It keeps the lane's frames in
    // call order and keeps the sequence number noted below true for this frame.
    auto lane_guard = co_await lane_send_locks_[lane_index(lane)].lock();
    for (;;) {
        if (closed_.load()) {
            co_return std::unexpected(closed_error());
        }
        const SessionHandle handle = current();
        const std::uint64_t generation = handle.generation;
        if (pin && *pin != generation) {
            co_return std::unexpected(
                ConnectionError{ConnectionError::GenerationChanged{*pin, generation}});
        }
        // Noted before the send, because a failed send returns only an error and the number is
        // needed afterwards.
        const std::uint64_t sequence = Session::next_sequence(handle, lane);
        auto sent = co_await Session::send_waiting(handle, lane, stream, flags, payload);
        if (sent) {
            co_return *sent;
        }
        const SessionError& error = sent.error();
        if (const auto* stale = std::get_if<SessionError::StaleGeneration>(&error.value)) {
            // The handle was replaced between the copy and the send. The frame went nowhere, so it
            // can simply be tried on the new handle.
            if (!pin && lane != Lane::Tunnel) {
                continue;
            }
            co_return std::unexpected(ConnectionError{
                ConnectionError::GenerationChanged{pin.value_or(generation), stale->expected}});
        }
        if (is_link_failure(error)) {
            // A closed handle refuses before numbering the frame: it was never admitted, so it
            // must go out on the new generation rather than be reported as sent.
            const bool admitted = !error.is<SessionError::Link>();
            // Even a pinned frame repairs the link before it reports the change, so the connection
            // is usable again when the caller hears of it.
            if (auto repaired = co_await reconnect(generation); !repaired) {
                co_return std::unexpected(std::move(repaired).error());
            }
            const std::uint64_t now_current = this->generation();
            if (pin || lane == Lane::Tunnel) {
                co_return std::unexpected(ConnectionError{
                    ConnectionError::GenerationChanged{pin.value_or(generation), now_current}});
            }
            if (!admitted) {
                continue;
            }
            // The frame already has its number in the session, and resuming replays what the
            // daemon lacks. Sending it again would put it on the lane twice, so the noted number
            // is the answer.
            co_return sequence;
        }
        // The session refused the frame and the link is not to blame. The frame is withdrawn if it
        // can be, so that an error does not leave it waiting to go out later.
        Session::try_retract(handle, lane, sequence);
        co_return std::unexpected(ConnectionError{ConnectionError::Session{error}});
    }
}

asio::awaitable<std::expected<std::uint64_t, ServiceError>>
Connection::send(std::optional<std::uint64_t> generation_pin, Lane lane, std::uint64_t stream,
                 Bytes payload, FrameFlags flags) {
    auto sent = co_await send_frame(generation_pin, lane, stream, std::move(payload), flags);
    if (!sent) {
        co_return std::unexpected(client(std::move(sent).error()));
    }
    co_return *sent;
}

// Returns the next application frame, or an empty optional once the connection is closed.
// Heartbeats are handled here and not passed on, and a failed link is repaired before the caller
// notices; only a failed repair or another session error is returned.
asio::awaitable<std::expected<std::optional<InboundFrame>, ServiceError>> Connection::recv() {
    // One receiver at a time: the heartbeat's reply wait and the closing drain take this lock too.
    // It is held across the whole call, reconnections included.
    auto probe = co_await probe_lock_.lock();
    for (;;) {
        if (closed_.load()) {
            co_return std::optional<InboundFrame>();
        }
        PendingInbound pending;
        {
            std::lock_guard guard(pending_lock_);
            // What the heartbeat's reply wait took from the session comes first, since it arrived
            // before anything still unread. The exchange empties the slot, so nothing is delivered
            // twice.
            pending = std::exchange(pending_inbound_, std::monostate{});
        }
        if (auto* frame = std::get_if<InboundFrame>(&pending)) {
            co_return std::move(*frame);
        }
        if (auto* error = std::get_if<ConnectionError>(&pending)) {
            co_return std::unexpected(client(std::move(*error)));
        }
        const SessionHandle handle = current();
        auto received = co_await Session::recv(handle);
        if (received && *received) {
            // Any frame proves the link alive, heartbeats included, and this is how the heartbeat
            // task learns of a reply that this loop read.
            touch();
            auto& frame = **received;
            if (frame.flags.contains(FrameFlag::HeartbeatReply)) {
                continue;
            }
            if (frame.flags.contains(FrameFlag::HeartbeatRequest)) {
                co_await answer_probe(handle);
                continue;
            }
            co_return std::move(frame);
        }
        // A receive that succeeds without a frame means the link has ended, which is repaired like
        // a link failure. The handle's own generation is passed, so if another task has already
        // repaired it, this returns at once.
        if (received || is_link_failure(received.error())) {
            if (auto repaired = co_await reconnect(handle.generation); !repaired) {
                co_return std::unexpected(client(std::move(repaired).error()));
            }
            continue;
        }
        // The handle was replaced during the wait; the loop takes the new one.
        if (received.error().is<SessionError::StaleGeneration>()) {
            continue;
        }
        co_return std::unexpected(
            client(ConnectionError{ConnectionError::Session{received.error()}}));
    }
}

// Answers on the handle that brought the request in, so a reply never lands on a later generation.
// The result is ignored.
asio::awaitable<void> Connection::answer_probe(const SessionHandle& handle) {
    // Never waits for window space: only this receive path reads the acks that would free it,
    // so waiting here would stop all inbound traffic. A reply that does not fit now is dropped;
    // the peer's next probe gets one, and a dead link shows on the next receive.
    (void)co_await Session::send(handle, Lane::Control, 0, FrameFlags(FrameFlag::HeartbeatReply),
                                 Bytes());
}

void Connection::spawn_heartbeats() {
    if (settings_.reconnect.heartbeat) {
        // A weak pointer, so that the heartbeat task does not keep a dropped connection alive.
        rt::spawn(run_heartbeats(weak_from_this(), *settings_.reconnect.heartbeat));
    }
}

// Runs one round per interval: probe the Control lane, probe the other links, then wait for proof
// of life from each. All waits of a round share one deadline. A round that ends without proof
// reconnects; a round overtaken by a close, a new generation or undelivered input is abandoned
// without a verdict.
asio::awaitable<void> Connection::run_heartbeats(std::weak_ptr<Connection> weak,
                                                 HeartbeatPolicy policy) {
    rt::WatchReceiver<ShutdownState> shutdown;
    rt::Clock clock = rt::Clock::system();
    {
        // The strong pointer ends with this block. The receiver and clock are copied out so that
        // the sleep below needs nothing from the connection.
        auto connection = weak.lock();
        if (!connection) {
            co_return;
        }
        shutdown = connection->shutdown_state_.subscribe();
        clock = connection->settings_.clock;
        if (connection->closed_.load()) {
            co_return;
        }
    }
    for (;;) {
        auto slept = co_await rt::select(clock.sleep_for(policy.interval), shutdown.changed());
        if (slept.index() == 1) {
            co_return;
        }
        // Held for one round only, so the connection can be destroyed while the task sleeps.
        auto connection = weak.lock();
        if (!connection || connection->closed_.load()) {
            co_return;
        }
        {
            std::lock_guard guard(connection->pending_lock_);
            // A frame or error that nobody has collected fills the only slot where the reply wait
            // can put input, and nothing more can be read until recv takes it. The round is
            // skipped rather than blamed on the link.
            if (!std::holds_alternative<std::monostate>(connection->pending_inbound_)) {
                continue;
            }
        }
        // Noted before the probe goes out, so that a quick reply still counts as later than the
        // start.
        const auto round_start = connection->last_received();
        const SessionHandle round_start_handle = connection->current();
        const std::uint64_t round_generation = round_start_handle.generation;
        const auto control_link =
            note_control_link(round_start_handle, connection->status().lane_plan);
        // One deadline for the whole round: with a 10 s timeout, a probe that takes 4 s to send
        // leaves 6 s for all the answers.
        const auto round_deadline = clock.deadline_after(policy.timeout);
        // The probe is pinned to the round's generation, so it cannot be carried to a newer link
        // whose health this round does not measure.
        auto probed = co_await rt::select(
            rt::until(clock, round_deadline,
                      connection->send_frame(round_generation, Lane::Control, 0, Bytes(),
                                             FrameFlags(FrameFlag::HeartbeatRequest))),
            shutdown.changed());
        if (probed.index() == 1) {
            co_return;
        }
        auto probe = std::get<0>(std::move(probed));
        // The time ran out before the probe could even be sent, for instance behind a full window,
        // so the link is treated as dead.
        if (!probe) {
            (void)co_await connection->reconnect(round_generation);
            continue;
        }
        // The send itself failed. send_frame has already tried the repair if the link was at
        // fault, so there is nothing to wait for.
        if (!*probe) {
            continue;
        }
        // The other links must belong to the generation just probed; otherwise the counts and the
        // plan would describe different links.
        const SessionHandle round_handle = connection->current();
        if (round_handle.generation != round_generation) {
            continue;
        }
        auto others_probed = co_await rt::select(
            rt::until(clock, round_deadline,
                      probe_other_links(round_handle, connection->status().lane_plan)),
            shutdown.changed());
        if (others_probed.index() == 1) {
            co_return;
        }
        auto others = std::get<0>(std::move(others_probed));
        if (!others) {
            (void)co_await connection->reconnect(round_generation);
            continue;
        }
        // The Control link joins the awaited ones with the count from before its probe, so traffic
        // on another link cannot stand in for it.
        if (control_link && others->mux) {
            others->awaited.push_back(*control_link);
        }
        auto replied = co_await rt::select(
            rt::until(clock, round_deadline,
                      connection->await_heartbeat_reply(round_start, round_generation)),
            shutdown.changed());
        if (replied.index() == 1) {
            co_return;
        }
        auto reply = std::get<0>(std::move(replied));
        // A close or a repair by another task settles the round, whatever the reply wait returned.
        if (connection->closed_.load() || connection->generation() != round_generation) {
            continue;
        }
        // The second test covers a regular receiver that held the probe lock for the whole round:
        // the reply wait then times out, yet the receiver's touch shows that frames came in.
        if ((reply && *reply) || connection->last_received() > round_start) {
            // Control lives; every other link probed must answer too. The reply wait may have
            // used up the round while the regular receiver read, so look before waiting.
            if (other_links_answered(*others)) {
                continue;
            }
            auto answered = co_await rt::select(
                rt::until(clock, round_deadline, await_other_links(std::move(*others))),
                shutdown.changed());
            if (answered.index() == 1) {
                co_return;
            }
            auto links = std::get<0>(std::move(answered));
            // An answer from every awaited link ends the round well, and a close or new generation
            // makes it moot. Otherwise at least one link stayed silent, and the whole generation
            // is replaced, not just that link.
            if ((links && *links) || connection->closed_.load() ||
                connection->generation() != round_generation) {
                continue;
            }
        }
        (void)co_await connection->reconnect(round_generation);
    }
}

// Waits for a sign of life by receiving at most one frame itself. True means there is no reason to
// reconnect, which includes a close, a new generation and an error kept for recv; false means only
// that the link has ended.
asio::awaitable<bool> Connection::await_heartbeat_reply(rt::Instant round_start,
                                                        std::uint64_t round_generation) {
    // If recv is waiting for input, this waits behind it, and the caller's deadline bounds the
    // wait. The lock also keeps the pending slot empty between the check below and the store at
    // the end.
    auto probe = co_await probe_lock_.lock();
    if (closed_.load()) {
        co_return true;
    }
    {
        std::lock_guard guard(pending_lock_);
        // While this waited for the lock, a receiver may have read the reply already. Receiving
        // now could then wait for a frame that is not due.
        if (generation() != round_generation || last_received() > round_start ||
            !std::holds_alternative<std::monostate>(pending_inbound_)) {
            co_return true;
        }
    }
    const SessionHandle handle = current();
    // The generation may have changed since the check above, and a receive on the new one would
    // tell nothing about this round.
    if (handle.generation != round_generation) {
        co_return true;
    }
    auto received = co_await Session::recv(handle);
    if (received && *received) {
        touch();
        auto& frame = **received;
        if (frame.flags.contains(FrameFlag::HeartbeatReply)) {
            co_return true;
        }
        if (frame.flags.contains(FrameFlag::HeartbeatRequest)) {
            // The peer's own probe proves the link alive as well as a reply would, but it still
            // has to be answered.
            co_await answer_probe(handle);
            co_return true;
        }
        // An application frame is proof enough, but it belongs to the caller of recv. It is kept
        // in the slot, which that call empties before it reads the session.
        std::lock_guard guard(pending_lock_);
        pending_inbound_ = std::move(frame);
        co_return true;
    }
    if (received || is_link_failure(received.error())) {
        co_return false;
    }
    if (received.error().is<SessionError::StaleGeneration>()) {
        co_return true;
    }
    // An error that a new link would not cure is also kept for recv, where a caller can see it.
    std::lock_guard guard(pending_lock_);
    pending_inbound_ = ConnectionError{ConnectionError::Session{received.error()}};
    co_return true;
}

// The first call starts the teardown; later calls wait for that same teardown and return its
// result. The work runs in its own task, so a caller that gives up waiting does not stop it.
asio::awaitable<std::expected<void, ConnectionError>> Connection::close() {
    // Waits for a commit under way in establish, so the teardown sees either the old generation or
    // the new one, never half of each.
    auto lifecycle = co_await lifecycle_lock_.lock();
    if (closed_.exchange(true)) {
        lifecycle.unlock();
        co_return co_await wait_shutdown_state(shutdown_state_.subscribe());
    }
    // Wakes reconnections, heartbeats and other waits that race this watch. It must follow the
    // flag, since those waits subscribe first and read the flag second.
    shutdown_state_.send_replace(ShutdownState{ShutdownState::Kind::Closing, std::nullopt});
    lifecycle.unlock();
    set_state(ConnectionState::Closed);
    auto [outcome_sender, outcome] = rt::oneshot<std::expected<void, ConnectionError>>();
    close_outcome_ = std::move(outcome_sender);
    // The guard travels in the task's frame: a task dropped before it starts, or stopped before
    // it reports, still tells the shutdown state.
    rt::spawn(run_shutdown_owner(shared_from_this(), ShutdownGuard(shutdown_state_)));
    // No result means the task ended before it reported; the guard has then published a failure,
    // which the shutdown state gives back.
    auto result = co_await outcome.recv();
    if (result) {
        co_return std::move(*result);
    }
    co_return co_await wait_shutdown_state(shutdown_state_.subscribe());
}

// Runs armed only if publish was not called. Without it, a stopped task would leave every waiting
// close() at Closing for good.
ShutdownGuard::~ShutdownGuard() {
    if (state_ != nullptr) {
        state_->send_replace(
            ShutdownState{ShutdownState::Kind::Failed, std::string(shutdown_task_stopped)});
    }
}

// Clears the pointer first, so the destructor does not overwrite the final state. May be called
// once only, as a second call would find a null pointer.
void ShutdownGuard::publish(ShutdownState final_state) {
    auto* state = std::exchange(state_, nullptr);
    state->send_replace(std::move(final_state));
}

// Tells the daemon that the session ends, closes session and provider within a limit, and
// publishes the result. Notice and acknowledgements are best effort: their failure does not change
// the outcome.
asio::awaitable<void> Connection::run_shutdown_owner(std::shared_ptr<Connection> connection,
                                                     ShutdownGuard guard) {
    // A running reconnection sees the shutdown signal and lets go of this lock. Once it is held,
    // no further reconnection can replace the handle and provider read next.
    auto reconnecting = co_await connection->reconnect_lock_.lock();
    const SessionHandle handle = connection->current();
    const auto provider = connection->provider();
    const auto& clock = connection->settings_.clock;
    // One limit for sending the notice and for the wait on its acknowledgement, so a slow send
    // shortens the wait.
    const rt::Instant notice_deadline = clock.deadline_after(close_notice_limit);
    (void)co_await rt::until(
        clock, notice_deadline,
        Session::send(handle, Lane::Control, 0, FrameFlags(FrameFlag::SessionClose), Bytes()));
    // Written is not yet read. Once one of its links has ended, the daemon takes nothing more on
    // the others, and what still travels there is lost: the notice, or a stream's FIN sent just
    // before it. (Over a single link it reads everything before that link's end.) So the links
    // stay open until the daemon has acknowledged all that was sent, or the notice's limit is
    // over.
    if (connection->status().link_count > 1) {
        (void)co_await rt::until(clock, notice_deadline,
                                 rt::select(Session::wait_acknowledged(handle),
                                            connection->receive_while_closing(handle)));
    }
    std::expected<void, ConnectionError> outcome;
    auto closed =
        co_await rt::timeout(clock, close_limit, close_session_and_provider(handle, provider));
    // Only one error is reported: a timeout before a session error, and that before a provider
    // error.
    if (!closed) {
        outcome = std::unexpected(ConnectionError{ConnectionError::ShutdownTimedOut{}});
    } else if (!closed->session) {
        outcome =
            std::unexpected(ConnectionError{ConnectionError::Session{closed->session.error()}});
    } else if (!closed->provider) {
        outcome =
            std::unexpected(ConnectionError{ConnectionError::Provider{closed->provider.error()}});
    }
    reconnecting.unlock();
    ShutdownState final_state{ShutdownState::Kind::Done, std::nullopt};
    if (!outcome) {
        final_state.kind = ShutdownState::Kind::Failed;
        // A timeout is published without text, and wait_shutdown_state turns a failure without
        // text back into ShutdownTimedOut. So later callers of close() get the same kind of error
        // as the first.
        if (!outcome.error().is<ConnectionError::ShutdownTimedOut>()) {
            final_state.text = to_string(outcome.error());
        }
    }
    // Published before the result is sent, so the state is already final when the first caller of
    // close() resumes.
    guard.publish(std::move(final_state));
    (void)connection->close_outcome_.send(std::move(outcome));
}

// Takes in what the daemon sends while the close waits for its acknowledgements. It receives as
// every receiver of the connection does, after any receive under way, which takes them in
// meanwhile; what arrives besides acknowledgements is dropped, since nothing reads the closed
// connection any more. Ends with the link.
asio::awaitable<void> Connection::receive_while_closing(SessionHandle handle) {
    auto probe = co_await probe_lock_.lock();
    for (;;) {
        auto received = co_await Session::recv(handle);
        // An error or an end without a frame stops the loop, and no repair is tried. Otherwise the
        // caller's select or deadline ends it.
        if (!received || !*received) {
            co_return;
        }
    }
}

asio::awaitable<std::expected<void, ConnectionError>>
Connection::wait_shutdown_state(rt::WatchReceiver<ShutdownState> receiver) {
    for (;;) {
        // Reading also marks the state as seen, so changed() below waits for a newer one; a final
        // state already there returns without waiting.
        const ShutdownState state = receiver.borrow_and_update();
        switch (state.kind) {
        case ShutdownState::Kind::Done:
            co_return std::expected<void, ConnectionError>{};
        case ShutdownState::Kind::Failed:
            if (state.text) {
                co_return std::unexpected(ConnectionError{ConnectionError::Protocol{
                    "previous connection shutdown failed: " + *state.text}});
            }
            co_return std::unexpected(ConnectionError{ConnectionError::ShutdownTimedOut{}});
        default:
            break;
        }
        // False means that the sending end is gone and no final state can come any more.
        if (!co_await receiver.changed()) {
            co_return std::unexpected(
                ConnectionError{ConnectionError::Protocol{"connection shutdown state stopped"}});
        }
    }
}

asio::awaitable<std::expected<void, ServiceError>> Connection::shutdown() {
    auto closed = co_await close();
    if (!closed) {
        co_return std::unexpected(client(std::move(closed).error()));
    }
    co_return std::expected<void, ServiceError>{};
}

} // namespace korvan::transport
