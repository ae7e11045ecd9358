/*
 * Runs the slow parts of a remote session, each on a detached thread that reports back with one
 * message. The jobs mint a ticket, connect with it, attach to a terminal, pump its events into a
 * pane, and check whether a terminal still exists. Each message repeats the generation it was
 * started for, and the pane where there is one, because the session may have moved on by the time
 * it arrives. Jobs own or share what they use, and the link they have in common is changed under
 * its lock.
 */
#include "session_messages.hpp"

#include <korvan/app/remote/links_store.hpp>
#include <korvan/app/remote/names.hpp>
#include <korvan/base/overloaded.hpp>
#include <korvan/base/thread.hpp>
#include <korvan/model/core_calls.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <unistd.h>

namespace korvan::app {

namespace fs = std::filesystem;
using base::Overloaded;
using detail::SessionMessage;
using detail::SessionSender;

namespace {

// The job's body on a detached thread; `instead` is sent when no thread can be had.
template <class Body, class Instead>
void spawn_job(std::string_view job, const SessionSender& sender, Body body, Instead instead) {
    try {
        std::thread thread =
            base::spawn_named_thread(fmt::format("korvan-remote-{}", job), std::move(body));
        // Nobody joins the thread, so a body must own or share everything it touches: a reference
        // to the caller's locals would dangle.
        thread.detach();
    } catch (const std::system_error& error) {
        // A string_view need not end in a zero byte, so the length is passed along with the
        // pointer.
        std::fprintf(stderr, "korvan: could not start the %.*s job: %s\n",
                     static_cast<int>(job.size()), job.data(), error.what());
        // The substitute has the same type as the job's own answer, marked as failed, so the
        // session is not left waiting for a job that never ran.
        sender->send(instead(fmt::format("could not start the {} thread", job)));
    }
}

// An invitation is deleted only when it is named like one and lies in the tickets folder itself:
// the path comes from a file that other programs can edit.
std::optional<std::string> delete_invitation(const fs::path& invitation,
                                             const fs::path& tickets_dir) {
    const std::string name = invitation.filename().string();
    // The prefix has 7 characters and the suffix 4, so a minimum of 12 asks for at least one
    // character between them: "invite-.uri", with 11, is refused.
    bool inside = invitation.has_filename() && name.size() >= 12 && name.starts_with("invite-") &&
                  name.ends_with(".uri") && invitation.has_parent_path();
    if (inside) {
        std::error_code first;
        std::error_code second;
        // Both folders are resolved first, so a path with ".." or a linked folder is judged by
        // where it really leads. If either cannot be resolved, the invitation counts as outside
        // and stays.
        const fs::path folder = fs::canonical(invitation.parent_path(), first);
        const fs::path tickets = fs::canonical(tickets_dir, second);
        inside = !first && !second && folder == tickets;
    }
    if (!inside) {
        return fmt::format("not deleting {} (not an invitation in {})", invitation.string(),
                           tickets_dir.string());
    }
    std::error_code removed;
    fs::remove(invitation, removed);
    // A file that is already gone is the wanted result, so it is not reported as a problem.
    if (removed && removed != std::errc::no_such_file_or_directory) {
        return fmt::format("could not delete the invitation: {}", removed.message());
    }
    return std::nullopt;
}

// The core answers a mint with the path of the ticket file, which the remote client reads and
// deletes: only a file inside the session's tickets folder is taken.
std::optional<std::string> ticket_outside(const fs::path& ticket, const fs::path& tickets_dir) {
    std::error_code first;
    std::error_code second;
    // The weak form also resolves a path whose last parts do not exist, so a missing ticket file
    // is still judged by its place.
    const fs::path file = fs::weakly_canonical(ticket, first);
    const fs::path folder = fs::canonical(tickets_dir, second);
    // The folder must be a prefix of the file by whole path components: for the folder /run/t,
    // /run/t/a is inside, while /run/tx/a is not, though a comparison of text would take it. Files
    // in deeper subfolders pass too. An empty result means inside; a text is the complaint.
    if (!first && !second && file.has_filename() && file != folder &&
        std::mismatch(folder.begin(), folder.end(), file.begin(), file.end()).first ==
            folder.end()) {
        return std::nullopt;
    }
    return fmt::format("the connect ticket {} is not in {}", ticket.string(), tickets_dir.string());
}

// Numbers the mints of this process, across sessions.
std::atomic<std::uint64_t> mint_counter{1};

// A mint whose ticket lies outside the tickets folder counts as a failed mint. Every mint writes
// a file of its own, so that an attempt that is still running after it was superseded reads its
// own ticket, not the one a newer attempt is about to use.
std::expected<model::TicketFile, model::CoreErr> mint_ticket(const SessionJobContext& context) {
    // The counter starts at 1 in every process, so the process id goes in as well to tell two
    // running processes apart.
    const std::string write_to = minted_ticket_file_name(
        context.ticket_name, static_cast<std::uint32_t>(::getpid()), mint_counter.fetch_add(1));
    auto minted = model::tickets_mint(*context.core, context.machine_id, write_to);
    if (minted) {
        if (auto outside = ticket_outside(fs::path(minted->path), context.tickets_dir)) {
            return std::unexpected(model::CoreErr("ticket_path", std::move(*outside)));
        }
    }
    return minted;
}

} // namespace

// Deletes a ticket that was never asked for. One that fresh_ticket handed out is no longer in
// stored_, and removing it is left to its reader.
MintTicketSource::~MintTicketSource() {
    if (stored_) {
        std::error_code ignored;
        fs::remove(*stored_, ignored);
    }
}

// The first call hands out the ticket minted before the connect; each later call mints another, so
// no ticket is given out twice. The lock is held during the mint too, which makes a second caller
// wait for the first.
base::Result<fs::path, RemoteError> MintTicketSource::fresh_ticket() {
    const std::lock_guard guard(lock_);
    if (stored_) {
        fs::path path = std::move(*stored_);
        stored_.reset();
        return path;
    }
    auto minted = mint_ticket(context_);
    if (!minted) {
        return std::unexpected(RemoteError::of(minted.error().to_string()));
    }
    return fs::path(minted->path);
}

// Drops the link's invitation and records the enrolment, in memory and in the saved links. A
// failed step does not stop the next ones; their problems are joined with "; " into one text, and
// an empty result means there were none. With mark_enrolled false the enrolled flag keeps its
// value and only the invitation goes.
std::optional<std::string> finish_enrollment(const SessionJobContext& context,
                                             const model::RemoteLink& link, bool mark_enrolled) {
    std::vector<std::string> problems;
    if (link.invite_path) {
        if (auto problem = delete_invitation(fs::path(*link.invite_path), context.tickets_dir)) {
            problems.push_back(std::move(*problem));
        }
    }
    model::RemoteLink updated = link;
    updated.enrolled = updated.enrolled || mark_enrolled;
    // Cleared even when the file could not be deleted, so that the next connect does not present
    // the same invitation again.
    updated.invite_path.reset();
    {
        // The lock covers only the assignment, so readers of the link do not wait for the save
        // below. The session goes on with the new link even if that save fails.
        const std::lock_guard guard(context.link->lock);
        context.link->link = updated;
    }
    // Both the outer and the inner value may be absent, and in either case the link is not saved.
    if (context.links_path && *context.links_path) {
        auto saved = update_saved_link(LinksStore(**context.links_path), updated, mark_enrolled);
        if (!saved) {
            problems.push_back(fmt::format("could not save links.json: {}", saved.error().message));
        }
    }
    if (problems.empty()) {
        return std::nullopt;
    }
    std::string joined = problems.front();
    for (std::size_t index = 1; index < problems.size(); ++index) {
        joined += "; ";
        joined += problems[index];
    }
    return joined;
}

namespace detail {

// Mints a ticket away from the caller's thread and answers with a Minted event. A failed mint
// travels in the same event, so the flow handles both and can drop an answer of an older
// generation.
void start_mint_job(const SessionJobContext& context, std::uint32_t generation,
                    const SessionSender& sender) {
    spawn_job(
        "mint", sender,
        [context, generation, sender] {
            auto minted = mint_ticket(context);
            // Copied before the result is moved into the message, because the path is still needed
            // for the cleanup when the send fails.
            const std::optional<std::string> path =
                minted ? std::optional(minted->path) : std::nullopt;
            if (!sender->send(SessionMessage{SessionMessage::Flow{
                    RemoteSessionFlowEvent::Minted{generation, std::move(minted)}}}) &&
                path) {
                // The session is gone: nobody will read this ticket.
                std::error_code ignored;
                fs::remove(*path, ignored);
            }
        },
        [generation](std::string text) {
            return SessionMessage{SessionMessage::Flow{RemoteSessionFlowEvent::Minted{
                generation, std::unexpected(model::CoreErr("spawn", std::move(text)))}}};
        });
}

// Connects, compares the Mac's fingerprint with the link's and answers with one ConnectDone:
// Connected, perhaps with a text about a failed save; Check, when the link itself does not fit; or
// Failed for everything else.
void start_connect_job(const SessionJobContext& context, std::uint32_t generation,
                       std::string ticket_path, bool pass_invitation, const SessionSender& sender) {
    // Made before the thread, so that a ticket no thread could take is deleted with it.
    auto source = std::make_shared<MintTicketSource>(context, fs::path(std::move(ticket_path)));
    spawn_job(
        "connect", sender,
        [context, generation, source = std::move(source), pass_invitation, sender]() mutable {
            // One copy serves the whole job, so the fingerprint compared below is the one the
            // connect was made with, even if the shared link changes meanwhile.
            const model::RemoteLink link = context.link->copy();
            ConnectSettings settings{
                .identity_dir = context.identity_dir,
                .client_name = context.client_name,
                .relay_route = link.relay_route,
                .relay_slot = link.relay_slot,
                .invitation = pass_invitation && link.invite_path
                                  ? std::optional<fs::path>(*link.invite_path)
                                  : std::nullopt,
                .daemon_fingerprint = link.daemon_fingerprint,
                .connect_ticket = std::move(source),
            };
            auto connected = context.connector->connect(settings);
            ConnectOutcome outcome;
            if (connected) {
                std::shared_ptr<RemoteMac> mac = std::move(*connected);
                const std::string got = mac->fingerprint();
                // An open connection is not enough: the enrolment is recorded and the Mac handed
                // to the session only after its fingerprint equals the link's.
                if (got == link.daemon_fingerprint) {
                    std::optional<std::string> save_error;
                    // An enrolled link without an invitation has nothing to record, so an ordinary
                    // reconnect does not write the links file.
                    if (!link.enrolled || link.invite_path) {
                        save_error = finish_enrollment(context, link, true);
                    }
                    outcome.value =
                        ConnectOutcome::Connected{std::move(save_error), std::move(mac)};
                } else {
                    // This is the only holder, so the connection closes here, before the session
                    // hears of the mismatch. The fingerprint was copied out beforehand and
                    // outlives it.
                    mac.reset();
                    outcome.value = ConnectOutcome::Check{LinkCheckError{
                        LinkCheckError::FingerprintMismatch{link.daemon_fingerprint, got}}};
                }
            } else {
                // Decided on the client's typed refusal, never on the text: a Mac's own refusal
                // ("the Mac refused: {}") may say anything.
                const RemoteError& error = connected.error();
                std::string text = error.full_text();
                switch (error.refusal) {
                // Drops the invitation without marking the link as enrolled. The result is ignored
                // because the outcome is a refusal whether or not the cleanup worked.
                case RemoteError::Refusal::NeedsPairing:
                    (void)finish_enrollment(context, link, false);
                    outcome.value = ConnectOutcome::Check{
                        LinkCheckError{LinkCheckError::NeedsPairing{std::move(text)}}};
                    break;
                // Here the client noticed the wrong key itself and returned no connection, so the
                // fingerprint comes from the error. The session gets the same outcome as from the
                // comparison above.
                case RemoteError::Refusal::KeyMismatch:
                    outcome.value =
                        ConnectOutcome::Check{LinkCheckError{LinkCheckError::FingerprintMismatch{
                            link.daemon_fingerprint, error.presented_fingerprint}}};
                    break;
                case RemoteError::Refusal::None:
                case RemoteError::Refusal::InputBacklog: // not a connect's
                    outcome.value = ConnectOutcome::Failed{std::move(text)};
                    break;
                }
            }
            sender->send(
                SessionMessage{SessionMessage::ConnectDone{generation, std::move(outcome)}});
        },
        [generation](std::string text) {
            return SessionMessage{SessionMessage::ConnectDone{
                generation, ConnectOutcome{ConnectOutcome::Failed{std::move(text)}}}};
        });
}

// First takes the head of the list. Terminal takes the wanted id if it is still listed, even when
// in use, else the first listed one not in use: with t3 wanted, t1 and t2 listed and t1 in use,
// the answer is t2. An empty result tells the attach job to open a new terminal.
std::optional<std::string> choose_terminal(const RemoteTarget& target,
                                           const std::vector<RemoteTerminalInfo>& listed,
                                           const std::vector<std::string>& in_use) {
    if (std::holds_alternative<RemoteTarget::First>(target.value)) {
        if (listed.empty()) {
            return std::nullopt;
        }
        return listed.front().id;
    }
    const auto* wanted = std::get_if<RemoteTarget::Terminal>(&target.value);
    if (wanted == nullptr) {
        return std::nullopt;
    }
    for (const RemoteTerminalInfo& info : listed) {
        if (info.id == wanted->id) {
            return info.id;
        }
    }
    for (const RemoteTerminalInfo& info : listed) {
        if (std::ranges::find(in_use, info.id) == in_use.end()) {
            return info.id;
        }
    }
    return std::nullopt;
}

void start_attach_job(std::shared_ptr<RemoteMac> mac, std::uint32_t generation, std::uint64_t pane,
                      RemoteTarget target, std::vector<std::string> in_use, std::uint16_t cols,
                      std::uint16_t rows, const SessionSender& sender) {
    spawn_job(
        "attach", sender,
        [mac = std::move(mac), generation, pane, target = std::move(target),
         in_use = std::move(in_use), cols, rows, sender] {
            // Set only when this job opened the terminal. If the attach then fails, the id goes
            // back with the error, so the session learns of a terminal that would otherwise be
            // left on the Mac unnoticed.
            std::optional<std::string> opened;
            const auto run = [&]() -> std::expected<AttachOutcome::Attached, std::string> {
                std::optional<std::string> id;
                // New skips the listing, which saves a round trip and leaves the id empty for the
                // step below.
                if (!std::holds_alternative<RemoteTarget::New>(target.value)) {
                    auto listed = mac->list_workspaces();
                    if (!listed) {
                        return std::unexpected(listed.error().full_text());
                    }
                    id = choose_terminal(target, *listed, in_use);
                }
                // Reached without an id for New, for an empty list, and when the wanted terminal
                // is gone and the others are all in use.
                if (!id) {
                    auto created = mac->open_terminal();
                    if (!created) {
                        return std::unexpected(created.error().full_text());
                    }
                    id = created->id;
                    opened = created->id;
                }
                auto attached = mac->attach(*id, cols, rows);
                if (!attached) {
                    return std::unexpected(attached.error().full_text());
                }
                return AttachOutcome::Attached{std::move(attached->events),
                                               std::move(attached->input), *id, cols, rows};
            };
            auto result = run();
            AttachOutcome outcome;
            if (result) {
                outcome.value = std::move(*result);
            } else {
                outcome.value = AttachOutcome::Failed{std::move(result.error()), std::move(opened)};
            }
            sender->send(
                SessionMessage{SessionMessage::AttachDone{pane, generation, std::move(outcome)}});
        },
        [pane, generation](std::string text) {
            return SessionMessage{SessionMessage::AttachDone{
                pane, generation,
                AttachOutcome{AttachOutcome::Failed{std::move(text), std::nullopt}}}};
        });
}

// Feeds one attach's events to the pane in the order they arrive, until the stream ends, the sink
// takes no more or the slot belongs to another attach. The reason goes into a single PumpEnded.
void start_pump_job(std::shared_ptr<AttachEventReceiver> events,
                    std::shared_ptr<RemoteTerminalSlot> slot, PaneUpdateSink sink,
                    std::uint64_t pane, std::uint64_t attach_generation, std::uint32_t generation,
                    const SessionSender& sender) {
    spawn_job(
        "pump", sender,
        [events = std::move(events), slot = std::move(slot), sink = std::move(sink), pane,
         attach_generation, generation, sender] {
            // Remembers whether the pane was given a replay; Detached carries it, and the end
            // check depends on such a flag.
            bool replayed = false;
            const auto pump = [&]() -> PumpEnd {
                for (;;) {
                    std::optional<AttachEvent> event = events->receive();
                    if (!event) {
                        return {PumpEnd::Closed{}};
                    }
                    // Tested after each receive, which may have waited for long: if the slot has
                    // passed to a newer attach meanwhile, this event is dropped instead of being
                    // drawn into the pane.
                    if (!slot->holds_generation(attach_generation)) {
                        return {PumpEnd::Superseded{}};
                    }
                    std::optional<PumpEnd> end;
                    bool taken = true;
                    std::visit(
                        Overloaded{
                            [&](AttachEvent::Replay& replay) {
                                taken = (*sink)(RemotePaneUpdate::Replay{std::move(replay.bytes)});
                                replayed = true;
                            },
                            [&](AttachEvent::Output& output) {
                                taken = (*sink)(RemotePaneUpdate::Output{std::move(output.bytes)});
                            },
                            [&](AttachEvent::Resized& resized) {
                                taken =
                                    (*sink)(RemotePaneUpdate::Reset{resized.cols, resized.rows});
                            },
                            [&](AttachEvent::Detached&) {
                                end = PumpEnd{PumpEnd::Detached{replayed}};
                            },
                            [&](AttachEvent::Ended& ended) {
                                end = PumpEnd{PumpEnd::Failed{std::move(ended.message)}};
                            },
                        },
                        event->value);
                    if (end) {
                        return std::move(*end);
                    }
                    // A sink that answers false takes no more updates, so the pump stops just as
                    // it does at the end of the stream.
                    if (!taken) {
                        return {PumpEnd::Closed{}};
                    }
                }
            };
            PumpEnd end = pump();
            sender->send(SessionMessage{
                SessionMessage::PumpEnded{pane, attach_generation, generation, std::move(end)}});
        },
        [pane, attach_generation, generation](std::string text) {
            return SessionMessage{SessionMessage::PumpEnded{
                pane, attach_generation, generation, PumpEnd{PumpEnd::Failed{std::move(text)}}}};
        });
}

// Asks the Mac for its terminals to learn whether one still exists. Failed means that the question
// got no usable answer, which is kept apart from Gone.
void start_end_check_job(std::shared_ptr<RemoteMac> mac, std::uint64_t pane,
                         std::uint64_t attach_generation, std::uint32_t generation,
                         std::optional<std::string> terminal_id, bool replayed,
                         const SessionSender& sender) {
    spawn_job(
        "end-check", sender,
        [mac = std::move(mac), pane, attach_generation, generation,
         terminal_id = std::move(terminal_id), replayed, sender] {
            EndCheckResult result;
            auto listed = mac->list_workspaces();
            if (!listed) {
                // Tested after the listing, because the connection may have closed while it ran;
                // such a list is not taken as proof that the terminal has gone.
                result.value = EndCheckResult::Failed{listed.error().full_text()};
            } else if (mac->is_closed()) {
                // Exists needs a known id, an earlier replay and the id in the list. A terminal
                // that is listed but whose attach ended before any replay is therefore reported as
                // Gone.
                result.value = EndCheckResult::Failed{"the Mac closed the connection"};
            } else if (terminal_id && replayed &&
                       std::ranges::any_of(*listed, [&](const RemoteTerminalInfo& info) {
                           return info.id == *terminal_id;
                       })) {
                result.value = EndCheckResult::Exists{};
            } else {
                result.value = EndCheckResult::Gone{};
            }
            sender->send(SessionMessage{SessionMessage::EndChecked{pane, attach_generation,
                                                                   generation, std::move(result)}});
        },
        [pane, attach_generation, generation](std::string text) {
            return SessionMessage{SessionMessage::EndChecked{
                pane, attach_generation, generation,
                EndCheckResult{EndCheckResult::Failed{std::move(text)}}}};
        });
}

} // namespace detail

} // namespace korvan::app
