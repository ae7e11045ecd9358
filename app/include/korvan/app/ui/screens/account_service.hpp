#pragma once

// The account inside the application: it runs the account flow with a background task that makes
// the core calls one at a time, turns the flow's wake-ups into one-shot timers, and checks for a
// newer version at start and every 6 hours. The screens read it while they render.

#include <korvan/model/account_flow.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/update_status.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/channel.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace korvan::app {

inline constexpr std::chrono::seconds update_check_period{21'600};

// From the UI thread to the account task.
struct AccountJob {
    struct CheckVersion {};
    std::variant<model::AccountCommand, CheckVersion> value;
};

// From the account task back to the UI thread.
struct AccountMessage {
    std::variant<model::AccountEvent, model::UpdateStatus> value;
};

class AccountService {
public:
    // Starts the account task, the relay of its replies and the periodic version check, then
    // feeds the flow `Refresh` and queues the first version check.
    static AccountService create(ui::Context<AccountService>& cx,
                                 std::shared_ptr<model::CoreApi> core);

    // The only way an event reaches the flow: the commands it returns are queued for the account
    // task (a `WakeAt` starts a timer instead), then the observers run.
    void handle(model::AccountEvent event, ui::Context<AccountService>& cx);
    // Queues a version check unless one is in flight.
    void check_updates(ui::Context<AccountService>& cx);
    // Milliseconds since the service was made.
    std::uint64_t now_ms() const;

    const model::AccountState& state() const { return flow.state; }
    const std::vector<model::MachineInfo>& machines() const { return flow.machines; }

    model::AccountFlow flow;
    model::UpdateStatus update_status = model::UpdateStatus::Unknown{};
    // The e-mail of the last sign-in attempt of this run.
    std::optional<std::string> email;
    std::chrono::steady_clock::time_point clock;
    // Local time minus UTC, seconds; taken again with every machine list.
    std::int32_t utc_offset_s = 0;
    bool update_check_in_flight = false;
    // Some version-check result has been applied since start.
    bool update_checked = false;

private:
    explicit AccountService(ui::Sender<AccountJob> commands) : commands_(std::move(commands)) {}
    void send_job(AccountJob job);

    ui::Sender<AccountJob> commands_;
};

// One command as one blocking typed core call, and the flow's event for its reply; none for
// `WakeAt`, which makes no call.
std::optional<model::AccountEvent> run_account_command(model::CoreApi& core,
                                                       const std::string& os_version,
                                                       const std::string& device_name,
                                                       model::AccountCommand command);

// The version-check result a newer check leaves: an inconclusive check never hides a required
// update.
model::UpdateStatus next_update_status(const model::UpdateStatus& current,
                                       model::UpdateStatus checked);

// Stores the e-mail of the attempt, then feeds the flow the sign-in.
void post_login(const ui::Entity<AccountService>& account, ui::App& app, std::string email,
                base::SecretString password);
void post_logout(const ui::Entity<AccountService>& account, ui::App& app);

} // namespace korvan::app
