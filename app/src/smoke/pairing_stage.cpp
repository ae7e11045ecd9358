/*
 * Runs the pairing flow twice against scripted answers, first to a denial and then to an approval,
 * and checks what each run leaves in the links file. run_pairing_smoke passes commands to the core
 * and answers back to the service, moving a virtual clock forward whenever the commands run out.
 * check_pairing scripts the polls for each run and judges the outcome. The two runs share the core
 * and the links file but not the service, so the denied run must come first, while the file does
 * not yet exist.
 */
#include "offline_stages.hpp"
#include "stages.hpp"

#include <korvan/app/ui/screens/pairing.hpp>
#include <korvan/model/links.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

namespace korvan::app::smoke {

namespace {

using model::Json;

// Far more passes than any pairing takes: a flow that keeps asking for wake-ups without ever
// settling still ends the stage.
constexpr int max_passes = 10'000;

void push_all(std::vector<PairingCommand>& stack, std::vector<PairingCommand> commands) {
    for (PairingCommand& command : commands) {
        stack.push_back(std::move(command));
    }
}

} // namespace

model::PairingFlow run_pairing_smoke(const std::filesystem::path& links_file,
                                     model::CoreApi& core) {
    // A new service for each call, so flow state from an earlier run cannot leak into this one;
    // what carries over is in the links file and the core.
    PairingService service(links_file);
    std::uint64_t now_ms = 0;
    std::vector<PairingCommand> stack;
    push_all(stack, service.handle(PairingEvent{PairingEvent::Start{"m1", "Mac", 0}}, now_ms));
    for (int pass = 0; pass < max_passes; ++pass) {
        // Commands are taken from the back, so the newest runs first, and the stack is emptied
        // before time moves. An answer is therefore handled at the same time as the command that
        // led to it.
        while (!stack.empty()) {
            PairingCommand command = std::move(stack.back());
            stack.pop_back();
            PairingEvent answer = run_pairing_command(core, std::move(command));
            push_all(stack, service.handle(std::move(answer), now_ms));
        }
        const bool active = service.flow.is<model::PairingFlow::Requesting>() ||
                            service.flow.is<model::PairingFlow::Waiting>();
        // A flow that is still active but has no wake-up set would get no further event, so the
        // loop ends here too and leaves the caller to judge the unfinished state.
        if (!active || !service.wake) {
            break;
        }
        // The virtual clock skips the poll spacing, so the stage takes no real time.
        now_ms = std::max(now_ms, *service.wake);
        // The tick carries the time just reached. With a wake-up at 5000, the clock goes to 5000
        // and the flow sees that poll as due; max above keeps an older wake-up from turning the
        // clock back.
        push_all(stack, service.handle(PairingEvent{PairingEvent::Tick{now_ms}}, now_ms));
    }
    return service.flow;
}

// check_pairing looks for the relay_slot "s" in the saved link, so that value has to change in
// both places together.
PairingScript PairingScript::standard() {
    return PairingScript{
        .request = Json{{"pairing_id", "p1"}, {"code", "482913"}, {"fingerprint", "ab"}},
        .first_polls = {Json{{"status", "denied"}}},
        .second_polls =
            {
                Json{{"status", "pending"}},
                Json{{"status", "pending"}},
                Json{{"status", "approved"},
                     {"invite_path", "i.uri"},
                     {"relay_route", "r"},
                     {"relay_slot", "s"},
                     {"daemon_fingerprint", "d"}},
            },
    };
}

SmokeResult check_pairing(const std::filesystem::path& folder, const PairingScript& script,
                          SmokeOutput output) {
    const std::filesystem::path links_file = folder / "links.json";
    model::ScriptedCore core;
    core.reply("pair.request", script.request);
    core.replies("pair.poll", script.first_polls);

    const model::PairingFlow first = run_pairing_smoke(links_file, core);
    std::error_code unknown;
    // A file that cannot even be looked at does not count as saved.
    const bool saved = std::filesystem::exists(links_file, unknown);
    if (!first.is<model::PairingFlow::Denied>() || saved) {
        return std::unexpected(SmokeError{"denied must not save a link", {}});
    }

    // Only the poll answers are scripted anew; the answer to pair.request set above serves this
    // run as well.
    core.replies("pair.poll", script.second_polls);
    const model::PairingFlow second = run_pairing_smoke(links_file, core);
    if (!second.is<model::PairingFlow::Approved>()) {
        return std::unexpected(SmokeError{"pairing did not approve", {}});
    }
    auto links = model::load_links(links_file);
    if (!links) {
        return std::unexpected(SmokeError{links.error(), {}});
    }
    const model::RemoteLink* link = model::Links::find(*links, "m1");
    // The link must carry the slot from the approval and must not yet be marked as enrolled, since
    // this stage pairs but does not enroll.
    if (link == nullptr || link->relay_slot != "s" || link->enrolled) {
        return std::unexpected(SmokeError{"link not saved", {}});
    }
    output.out << "smoke-pairing: denied -> no link, approved -> link saved\n" << std::flush;
    return {};
}

SmokeResult run_pairing_stage(SmokeOutput output) {
    auto folder = make_stage_folder("korvan-smoke-pair");
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // The result is held until the folder is removed, so cleanup happens for a failed check as
    // well as for a passed one.
    SmokeResult result = check_pairing(*folder, PairingScript::standard(), output);
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
    return result;
}

} // namespace korvan::app::smoke
