/*
 * Defines what can arrive on a session's queue and the functions that start its background work.
 * Requests, such as opening a pane or going online, share one variant with job results, so a
 * single consumer can handle both in arrival order. A job receives its inputs and a shared sender,
 * then reports through a message that wraps its outcome. Pane and generation numbers passed to a
 * job have matching fields in the result messages, so a late result can be told apart from one for
 * current work.
 */
#pragma once

// The messages of a session's channel and the jobs that send them.

#include "message_queue.hpp"

#include <korvan/app/remote/jobs.hpp>
#include <korvan/app/remote/session.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvan::app::detail {

struct ConnectOutcome {
    struct Connected {
        std::optional<std::string> save_error;
        std::shared_ptr<RemoteMac> mac;
    };
    struct Check {
        LinkCheckError error;
    };
    struct Failed {
        std::string text;
    };
    // Connected comes first, so a default-constructed outcome reads as a success with a null mac;
    // assign the real alternative before sending.
    std::variant<Connected, Check, Failed> value;
};

struct AttachOutcome {
    struct Attached {
        std::shared_ptr<AttachEventReceiver> events;
        std::shared_ptr<RemoteInput> input;
        std::string terminal_id;
        std::uint16_t cols = 0;
        std::uint16_t rows = 0;
    };
    struct Failed {
        std::string message;
        std::optional<std::string> opened;
    };
    // Failed comes first here, so an outcome left unfilled reads as a failure with an empty
    // message, not as an attachment with null pointers.
    std::variant<Failed, Attached> value;
};

struct PumpEnd {
    struct Detached {
        bool replayed = false;
    };
    struct Failed {
        std::string text;
    };
    struct Closed {};
    struct Superseded {};
    // The default is Detached with replayed false, so reordering the alternatives changes what an
    // unset end means.
    std::variant<Detached, Failed, Closed, Superseded> value;
};

struct EndCheckResult {
    struct Gone {};
    struct Exists {};
    struct Failed {
        std::string text;
    };
    // Failed is kept apart from Gone so that a check that could not finish is not taken as proof
    // of absence. An unset result reads as Gone.
    std::variant<Gone, Exists, Failed> value;
};

struct SessionMessage {
    struct OpenPane {
        RemoteTarget target;
        std::uint64_t pane = 0;
        std::shared_ptr<RemoteTerminalSlot> slot;
        PaneUpdateSink sink;
    };
    struct ClosePane {
        std::uint64_t pane = 0;
    };
    struct SetOnline {
        bool online = false;
    };
    struct End {};
    struct Flow {
        RemoteSessionFlowEvent event;
    };
    struct ConnectDone {
        std::uint32_t generation = 0;
        ConnectOutcome outcome;
    };
    struct AttachDone {
        std::uint64_t pane = 0;
        std::uint32_t generation = 0;
        AttachOutcome outcome;
    };
    struct PumpEnded {
        std::uint64_t pane = 0;
        std::uint64_t attach_generation = 0;
        std::uint32_t generation = 0;
        PumpEnd end;
    };
    struct EndChecked {
        std::uint64_t pane = 0;
        std::uint64_t attach_generation = 0;
        std::uint32_t generation = 0;
        EndCheckResult result;
    };
    std::variant<OpenPane, ClosePane, SetOnline, End, Flow, ConnectDone, AttachDone, PumpEnded,
                 EndChecked>
        value;
};

using SessionSender = std::shared_ptr<MessageQueue<SessionMessage>>;

// Each job runs on its own detached thread "korvan-remote-<job>" and sends exactly one message.
// When the thread cannot be started the failure is printed and the job's failure message is
// sent in its place.
void start_mint_job(const SessionJobContext& context, std::uint32_t generation,
                    const SessionSender& sender);
void start_connect_job(const SessionJobContext& context, std::uint32_t generation,
                       std::string ticket_path, bool pass_invitation, const SessionSender& sender);
// Here generation precedes pane, while the pump and end-check jobs take pane first. Integers
// convert implicitly, so swapped arguments still compile: pane 4294967297 passed as the 32-bit
// generation would become 1.
void start_attach_job(std::shared_ptr<RemoteMac> mac, std::uint32_t generation, std::uint64_t pane,
                      RemoteTarget target, std::vector<std::string> in_use, std::uint16_t cols,
                      std::uint16_t rows, const SessionSender& sender);
// pane and attach_generation are adjacent and of the same type, so the compiler cannot catch a
// swap.
void start_pump_job(std::shared_ptr<AttachEventReceiver> events,
                    std::shared_ptr<RemoteTerminalSlot> slot, PaneUpdateSink sink,
                    std::uint64_t pane, std::uint64_t attach_generation, std::uint32_t generation,
                    const SessionSender& sender);
void start_end_check_job(std::shared_ptr<RemoteMac> mac, std::uint64_t pane,
                         std::uint64_t attach_generation, std::uint32_t generation,
                         std::optional<std::string> terminal_id, bool replayed,
                         const SessionSender& sender);

// The attach job's choice of terminal for a target among the listed ones; none means "open a
// new one".
std::optional<std::string> choose_terminal(const RemoteTarget& target,
                                           const std::vector<RemoteTerminalInfo>& listed,
                                           const std::vector<std::string>& in_use);

} // namespace korvan::app::detail
