/*
 * Runs the account flow against a core whose calls block. Events enter through handle, the flow
 * answers with commands, and those are queued as jobs for one task that runs them on a worker
 * thread. Results return over a second channel to another task, which feeds them to handle again
 * or stores the update status. Two kinds of timer add to this: one wakes the flow when it asks,
 * the other repeats the version check. The tasks that touch the service hold it weakly and end, or
 * do nothing, once it is gone.
 */
#include <korvan/app/ui/screens/account_service.hpp>
#include <korvan/model/core_calls.hpp>
#include <korvan/model/core_client.hpp>
#include <korvan/os/environment.hpp>
#include <korvan/os/system_info.hpp>
#include <korvan/os/time_zone.hpp>
#include <korvan/ui/executor.hpp>
#include <korvan/ui/task.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace korvan::app {
namespace {

using model::AccountCommand;
using model::AccountEvent;

// Whole milliseconds since `origin`, rounded down: 1999 microseconds give 1. An origin later than
// now gives 0, as a negative count would turn into a huge unsigned value.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point origin) {
    const auto elapsed = std::chrono::steady_clock::now() - origin;
    if (elapsed.count() < 0) {
        return 0;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (static_cast<unsigned long long>(ms) > std::numeric_limits<std::uint64_t>::max()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(ms);
}

// Runs on the worker thread, so it touches only its arguments and not the service. No value means
// that the command produced no event and there is nothing to report.
std::optional<AccountMessage> run_job(model::CoreApi& core, const std::string& os_version,
                                      const std::string& device_name, AccountJob job) {
    if (std::holds_alternative<AccountJob::CheckVersion>(job.value)) {
        return AccountMessage{model::UpdateStatus::from_version_check(model::version_check(core))};
    }
    auto event = run_account_command(core, os_version, device_name,
                                     std::get<AccountCommand>(std::move(job.value)));
    if (!event) {
        return std::nullopt;
    }
    return AccountMessage{std::move(*event)};
}

// One core call at a time, in the order the jobs were queued; the call itself runs on a worker
// thread so the UI thread never waits on the network.
ui::Task<void> account_task(ui::AsyncApp app, ui::Receiver<AccountJob> jobs,
                            ui::Sender<AccountMessage> messages,
                            std::shared_ptr<model::CoreApi> core, std::string os_version,
                            std::string device_name) {
    // Ends when the job channel has no more to give, when the app is gone, or when nobody receives
    // the messages. The app is looked up again for each job because it may have gone during the
    // wait.
    while (true) {
        std::optional<AccountJob> job = co_await jobs.recv();
        if (!job) {
            co_return;
        }
        ui::App* live = app.get();
        if (live == nullptr) {
            co_return;
        }
        std::optional<AccountMessage> message =
            co_await live->background_executor().run([&core, &os_version, &device_name, &job] {
                return run_job(*core, os_version, device_name, std::move(*job));
            });
        // A job without a message just moves on to the next one; only a failed send stops the
        // loop.
        if (message && !messages.send(std::move(*message))) {
            co_return;
        }
    }
}

// When the service is gone its update fails and this task ends, taking the message receiver with
// it. The next send in account_task then fails too, which ends that task.
ui::Task<void> event_task(ui::WeakEntity<AccountService> service, ui::AsyncApp app,
                          ui::Receiver<AccountMessage> messages) {
    while (true) {
        std::optional<AccountMessage> message = co_await messages.recv();
        if (!message) {
            co_return;
        }
        const auto applied =
            service.update(app, [&message](AccountService& self, ui::Context<AccountService>& cx) {
                // The flow's events go through handle, which notifies by itself. What remains is a
                // version result, and that bypasses the flow.
                if (auto* event = std::get_if<AccountEvent>(&message->value)) {
                    self.handle(std::move(*event), cx);
                    return;
                }
                self.update_status = next_update_status(
                    self.update_status, std::get<model::UpdateStatus>(std::move(message->value)));
                // Lets check_updates queue the next check; until this point further requests are
                // dropped.
                self.update_check_in_flight = false;
                self.update_checked = true;
                cx.notify();
            });
        if (!applied) {
            co_return;
        }
    }
}

ui::Task<void> retry_task(ui::WeakEntity<AccountService> service, ui::AsyncApp app,
                          std::uint64_t delay_ms, std::uint64_t wake_ms) {
    co_await app.timer(std::chrono::milliseconds(delay_ms));
    // A timer that fires a little early still hands the flow the time it asked for.
    (void)service.update(app, [wake_ms](AccountService& self, ui::Context<AccountService>& cx) {
        // With a wake time of 5000, a timer that fires at 4998 sends Tick 5000, and one that fires
        // at 5003 sends Tick 5003.
        self.handle(AccountEvent::Tick{std::max(self.now_ms(), wake_ms)}, cx);
    });
}

// Waits first and checks afterwards, since create has already queued the first check.
ui::Task<void> update_check_task(ui::WeakEntity<AccountService> service, ui::AsyncApp app) {
    while (true) {
        co_await app.timer(
            std::chrono::duration_cast<std::chrono::milliseconds>(update_check_period));
        const auto checked =
            service.update(app, [](AccountService& self, ui::Context<AccountService>& cx) {
                self.check_updates(cx);
            });
        if (!checked) {
            co_return;
        }
    }
}

} // namespace

AccountService AccountService::create(ui::Context<AccountService>& cx,
                                      std::shared_ptr<model::CoreApi> core) {
    std::string os_version = os::os_version();
    std::string device_name = os::computer_name();
    auto [job_sender, job_receiver] = ui::channel<AccountJob>();
    auto [message_sender, message_receiver] = ui::channel<AccountMessage>();
    // The tasks start before the service value exists, so they get a weak handle to the entity
    // being built. Jobs queued further down wait in the channel until account_task receives them.
    cx.app().spawn(account_task(cx.app().to_async(), std::move(job_receiver),
                                std::move(message_sender), std::move(core), std::move(os_version),
                                std::move(device_name)));
    cx.app().spawn(event_task(cx.weak_entity(), cx.app().to_async(), std::move(message_receiver)));
    cx.app().spawn(update_check_task(cx.weak_entity(), cx.app().to_async()));

    AccountService service(std::move(job_sender));
    // Has to be set before the first handle call: the times given to the flow are milliseconds
    // counted from here.
    service.clock = std::chrono::steady_clock::now();
    service.utc_offset_s = os::local_utc_offset();
    // Queued ahead of the version check, so any core calls the refresh asks for run first.
    service.handle(AccountEvent::Refresh{}, cx);
    service.check_updates(cx);
    return service;
}

// The one way into the flow, for user actions, core results and timer ticks alike. It notifies
// even if no command came back, because the flow's own state may have changed.
void AccountService::handle(AccountEvent event, ui::Context<AccountService>& cx) {
    // The offset is read again with each new list, so a time zone or daylight saving change while
    // the app runs is picked up.
    if (std::holds_alternative<AccountEvent::Listed>(event.value)) {
        utc_offset_s = os::local_utc_offset();
    }
    for (AccountCommand& command : flow.update(std::move(event), now_ms())) {
        if (const auto* wake = command.get<AccountCommand::WakeAt>()) {
            const std::uint64_t now = now_ms();
            // The comparison guards the unsigned subtraction: wake 5000 at 3200 waits 1800, while
            // wake 3000 at 3200 waits 0 rather than wrapping round.
            const std::uint64_t delay = wake->at_ms > now ? wake->at_ms - now : 0;
            cx.app().spawn(retry_task(cx.weak_entity(), cx.app().to_async(), delay, wake->at_ms));
            continue;
        }
        send_job(AccountJob{std::move(command)});
    }
    cx.notify();
}

// Allows one check at a time. The flag goes up before the job is queued and comes down in
// event_task when the result arrives, so a periodic check that meets a running one is skipped.
void AccountService::check_updates(ui::Context<AccountService>& cx) {
    if (update_check_in_flight) {
        return;
    }
    update_check_in_flight = true;
    send_job(AccountJob{AccountJob::CheckVersion{}});
    cx.notify();
}

std::uint64_t AccountService::now_ms() const {
    return elapsed_ms(clock);
}

void AccountService::send_job(AccountJob job) {
    // Fails only once the account task has ended; the job is then of no use.
    (void)commands_.send(std::move(job));
}

// Maps a command to its blocking core call and wraps the outcome, success or failure, in the
// matching Done or Listed event.
std::optional<AccountEvent> run_account_command(model::CoreApi& core, const std::string& os_version,
                                                const std::string& device_name,
                                                AccountCommand command) {
    return std::visit(
        [&](auto& value) -> std::optional<AccountEvent> {
            using C = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<C, AccountCommand::List>) {
                return AccountEvent::Listed{model::machines_list(core)};
            } else if constexpr (std::is_same_v<C, AccountCommand::Login>) {
                return AccountEvent::LoginDone{
                    model::auth_login(core, value.email, value.password)};
            } else if constexpr (std::is_same_v<C, AccountCommand::Register>) {
                return AccountEvent::RegisterDone{
                    model::machines_register(core, device_name, os_version, model::app_version)};
            } else if constexpr (std::is_same_v<C, AccountCommand::Heartbeat>) {
                return AccountEvent::HeartbeatDone{model::machines_heartbeat(core)};
            } else if constexpr (std::is_same_v<C, AccountCommand::Logout>) {
                return AccountEvent::LogoutDone{model::auth_logout(core)};
            } else {
                // Commands with no core call end here. WakeAt is one of them; handle turns it into
                // a timer before it can become a job.
                return std::nullopt;
            }
        },
        command.value);
}

// A required update stays in force when a later check comes back Unknown. Any other result
// replaces the current one, so Required followed by Unknown stays Required.
model::UpdateStatus next_update_status(const model::UpdateStatus& current,
                                       model::UpdateStatus checked) {
    if (current.get<model::UpdateStatus::Required>() != nullptr &&
        checked.get<model::UpdateStatus::Unknown>() != nullptr) {
        return current;
    }
    return checked;
}

// The email is copied into the service before it is moved into the event; the password is only
// moved on, with no copy kept in a field here.
void post_login(const ui::Entity<AccountService>& account, ui::App& app, std::string email,
                base::SecretString password) {
    account.update(app, [&](AccountService& self, ui::Context<AccountService>& cx) {
        self.email = email;
        self.handle(AccountEvent::Login{std::move(email), std::move(password)}, cx);
    });
}

// Logs out through the flow rather than calling the core, so the call is queued behind jobs
// already waiting.
void post_logout(const ui::Entity<AccountService>& account, ui::App& app) {
    account.update(app, [](AccountService& self, ui::Context<AccountService>& cx) {
        self.handle(AccountEvent::Logout{}, cx);
    });
}

} // namespace korvan::app
