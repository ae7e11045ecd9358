// Attaching to a terminal of the Mac: the handshake on a mux-control stream of its own, the
// writer that turns queued commands into line packets, and the pump that turns the Mac's lines
// into events and replies and ends the attachment exactly once.

#include "attach_stream.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/mux/mux_client.hpp>
#include <korvan/transport/service/mux_codec.hpp>
#include <korvan/transport/wire/errors.hpp>
#include <korvan/transport/wire/records.hpp>

#include <fmt/format.h>

#include <map>
#include <variant>

namespace korvan::remote {

namespace asio = boost::asio;
using base::json::Value;
using transport::Delivery;
using transport::Lane;
using transport::ServiceStream;

namespace {

// Turns a surface number and a grid size into a live attachment. open_surface_stream waits until
// the lanes are ready, then spawns the writer and the pump before its first request, since an
// answer needs both of them. The writer numbers a request and files its reply slot in
// PendingReplies; the pump parses incoming lines, matches a reply to its slot by that number and
// passes events on to the channel. A normal end, from the handle or from the pump, is a Close
// command queued behind earlier input.
std::optional<std::uint64_t> unsigned_integer(const Value& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// The pointer looks into the object, so it is good only while the object lives unchanged. A key
// that holds a JSON null gives a non-null pointer; a missing key gives nullptr.
const Value* member(const Value& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// 65535 is the largest value that passes, which keeps the cast below from wrapping. 0 passes too
// and is raised by the clamp in attach_event_size, so 0x0 becomes 2x1.
RemoteResult<std::uint16_t> size_member(const Value& object, std::string_view key) {
    const Value* value = member(object, key);
    const auto number = value ? unsigned_integer(*value) : std::nullopt;
    if (!number || *number >= 65536) {
        return std::unexpected(RemoteError::of(fmt::format("attach event has no valid {}", key)));
    }
    return static_cast<std::uint16_t>(*number);
}

RemoteResult<std::pair<std::uint16_t, std::uint16_t>> attach_event_size(const Value& object) {
    auto cols = size_member(object, "cols");
    if (!cols) {
        return std::unexpected(std::move(cols).error());
    }
    auto rows = size_member(object, "rows");
    if (!rows) {
        return std::unexpected(std::move(rows).error());
    }
    return clamp_remote_size(*cols, *rows);
}

// Callers must keep three outcomes apart: an error for a field that is not a string or not base64,
// an empty optional for one that is missing or null, and the decoded bytes.
RemoteResult<std::optional<std::vector<std::uint8_t>>> attach_event_bytes(const Value& object,
                                                                          std::string_view key) {
    const Value* value = member(object, key);
    if (!value || value->is_null()) {
        return std::optional<std::vector<std::uint8_t>>();
    }
    if (!value->is_string()) {
        return std::unexpected(
            RemoteError::of(fmt::format("attach event field {} is not a string", key)));
    }
    auto decoded = base::base64_decode(value->get_ref<const std::string&>(), base::base64_standard);
    if (!decoded) {
        return std::unexpected(RemoteError::caused_by(
            fmt::format("attach event field {} is not base64", key), decoded.error().to_string()));
    }
    return std::optional(std::move(*decoded));
}

AttachLine line_error(RemoteError error) {
    AttachLine line;
    line.kind = AttachLine::Kind::Error;
    line.error = std::move(error);
    return line;
}

// "Resized" and its "Replay": the replay-or-data bytes followed by the pending bytes.
AttachLine resized_events(const Value& object, bool replay_first) {
    auto size = attach_event_size(object);
    if (!size) {
        return line_error(std::move(size).error());
    }
    std::optional<std::vector<std::uint8_t>> contents;
    if (replay_first) {
        auto replay = attach_event_bytes(object, "replay");
        if (!replay) {
            return line_error(std::move(replay).error());
        }
        contents = std::move(*replay);
    }
    // data is read only when replay gave nothing, so a malformed data field beside a usable replay
    // goes unnoticed. With neither present the Replay event is still built.
    if (!contents) {
        auto data = attach_event_bytes(object, "data");
        if (!data) {
            return line_error(std::move(data).error());
        }
        contents = std::move(*data);
    }
    auto pending = attach_event_bytes(object, "pending");
    if (!pending) {
        return line_error(std::move(pending).error());
    }
    // The two parts become one event: 5 bytes of contents and 3 pending bytes give a single Replay
    // of 8.
    std::vector<std::uint8_t> bytes = contents.value_or(std::vector<std::uint8_t>());
    if (*pending) {
        bytes.insert(bytes.end(), (*pending)->begin(), (*pending)->end());
    }
    AttachLine line;
    line.kind = AttachLine::Kind::Events;
    line.events.push_back(AttachEvent::resized(size->first, size->second));
    line.events.push_back(AttachEvent::replay(std::move(bytes)));
    return line;
}

} // namespace

// Broken JSON and bad fields of a known event become an Error line, which ends the attachment in
// Pump::handle_line. Valid JSON of an unknown shape comes back as a default-built line instead. A
// line with both a text event and an id is taken as an event and answers no request.
AttachLine parse_attach_event(std::string_view text) {
    auto parsed = base::json::parse(text);
    if (!parsed) {
        return line_error(
            RemoteError::caused_by("daemon sent a non-JSON mux line", parsed.error().to_string()));
    }
    const Value& object = *parsed;
    AttachLine line;
    if (!object.is_object()) {
        return line;
    }
    if (const Value* event = member(object, "event"); event && event->is_string()) {
        const std::string& name = event->get_ref<const std::string&>();
        // A name not listed below leaves the list of events empty, and the pump simply goes on.
        line.kind = AttachLine::Kind::Events;
        if (name == "output") {
            auto data = attach_event_bytes(object, "data");
            if (!data) {
                return line_error(std::move(data).error());
            }
            line.events.push_back(
                AttachEvent::output(std::move(*data).value_or(std::vector<std::uint8_t>())));
        } else if (name == "resized") {
            return resized_events(object, true);
        } else if (name == "vt-state") {
            return resized_events(object, false);
        } else if (name == "detached") {
            line.events.push_back(AttachEvent::detached());
        } else if (name == "overflow") {
            line.events.push_back(AttachEvent::ended("attach stream overflowed"));
        }
        return line;
    }
    if (const Value* id = member(object, "id")) {
        if (auto number = unsigned_integer(*id)) {
            line.kind = AttachLine::Kind::Reply;
            line.id = *number;
            line.reply = parse_mux_response(object);
        }
    }
    return line;
}

namespace {

// The result is thrown away: a finish that fails and one that runs out of time look the same to
// the caller. The stream is taken by value so that the coroutine's own reference keeps it alive
// meanwhile.
asio::awaitable<void> finish_within(std::shared_ptr<ServiceStream> stream, rt::Clock clock,
                                    std::chrono::seconds limit) {
    (void)co_await rt::timeout(std::move(clock), limit, stream->finish());
}

// Gives up on a request that could not be sent, which releases its waiter. The sender moves to a
// local outside the locked block and so is destroyed after the unlock. An id without a slot, as a
// Send command has, is fine.
void drop_slot(PendingReplies& pending, std::uint64_t id) {
    rt::OneShotSender<AttachReply> slot;
    {
        std::lock_guard guard(pending.lock);
        const auto found = pending.slots.find(id);
        if (found == pending.slots.end()) {
            return;
        }
        slot = std::move(found->second);
        pending.slots.erase(found);
    }
}

} // namespace

// Takes commands in queue order and sends all packets of a line before it takes the next command,
// so lines from here do not mix. Close, a closed queue and a failed send are its exits, and each
// tries to finish the stream within fin_limit.
asio::awaitable<void> run_mux_command_writer(std::shared_ptr<ServiceStream> stream,
                                             rt::Receiver<AttachCommand> commands,
                                             std::shared_ptr<PendingReplies> pending,
                                             rt::Clock clock, std::chrono::seconds fin_limit) {
    std::uint64_t next_id = 1;
    std::uint64_t next_line_id = 1;
    for (;;) {
        auto next = co_await commands.recv();
        if (!next || next->kind == AttachCommand::Kind::Close) {
            co_await finish_within(stream, clock, fin_limit);
            co_return;
        }
        // Its share of the input budget goes back with it, however this pass ends.
        AttachCommand command = std::move(*next);
        // Send commands are numbered too, though no slot is filed for them; the pump drops a reply
        // to one. An id already in the request is overwritten.
        const std::uint64_t id = next_id++;
        command.request["id"] = id;
        const Value* cmd = member(command.request, "cmd");
        const Lane lane = transport::mux_command_name_lane(
            cmd && cmd->is_string() ? std::string_view(cmd->get_ref<const std::string&>())
                                    : std::string_view());
        std::string line;
        line.reserve(128);
        // Serialising comes before the slot is filed, so a throw leaves nothing in the map to
        // undo.
        try {
            line += base::json::to_string(command.request);
        } catch (const std::exception&) {
            continue; // the command and its reply slot are dropped
        }
        line.push_back('\n');
        // The slot must be filed before the first packet leaves: the pump runs on its own and
        // could see the answer before send returns, and an answer without a slot is dropped.
        if (command.kind == AttachCommand::Kind::Request) {
            rt::OneShotSender<AttachReply> replaced;
            std::lock_guard guard(pending->lock);
            auto& slot = pending->slots[id];
            replaced = std::exchange(slot, std::move(command.reply));
        }
        const std::uint64_t line_id = next_line_id++;
        // The line is bounded by what this side builds: a request object of a few fields.
        auto packets =
            transport::split_mux_line_unchecked(line_id, transport::Bytes::copy_of(line).span());
        for (auto& packet : packets) {
            if (auto sent = co_await stream->send(lane, std::move(packet)); !sent) {
                // Only this command's slot goes here. Slots of requests sent earlier stay until
                // their answers come or the pump clears the map.
                drop_slot(*pending, id);
                // Bounded too: a peer that stopped reading must not keep the writer for ever.
                co_await finish_within(stream, clock, fin_limit);
                co_return;
            }
        }
    }
}

namespace {

// How the pump ends: its last event, or none when the app has gone.
struct PumpEnd {
    // Inside std::optional<PumpEnd> this makes three states: no PumpEnd means go on, PumpEnd{}
    // means stop silently, and a PumpEnd with an event means stop and send that event last.
    std::optional<AttachEvent> last;
};

// Refers to values in the frame of run_attach_stream and must not outlive it. The assembler keeps
// unfinished lines between deliveries, which is why one Pump takes both the early and the later
// ones.
struct Pump {
    AttachEventSender& events;
    PendingReplies& pending;
    rt::WatchReceiver<std::optional<std::string>>& end_reason;
    transport::AttachLineAssembler assembler;

    // The payload is handled before the flags, since one delivery can carry both: a final line
    // still gets through, and if that line ends the attachment, its event wins over the flag.
    std::optional<PumpEnd> handle(Delivery delivery) {
        if (!delivery.payload.empty()) {
            auto pushed = assembler.push(delivery.lane, std::move(delivery.payload));
            if (!pushed) {
                return PumpEnd{AttachEvent::ended(transport::to_string(pushed.error()))};
            }
            if (*pushed) {
                if (auto end = handle_line(parse_attach_event((*pushed)->text()))) {
                    return end;
                }
            }
        }
        if (delivery.fin || delivery.reset) {
            // A recorded reason for the connection's end is preferred to what the stream's own fin
            // or reset would say.
            if (auto reason = end_reason.borrow()) {
                return PumpEnd{AttachEvent::ended(std::move(*reason))};
            }
            return PumpEnd{delivery.reset ? AttachEvent::ended("attach stream was reset")
                                          : AttachEvent::detached()};
        }
        return std::nullopt;
    }

    // A last event is handed back, not sent, so that run_attach_stream can first mark the handle
    // as disconnected and release the waiters. Events behind it in the same line are discarded.
    std::optional<PumpEnd> handle_line(AttachLine line) {
        switch (line.kind) {
        case AttachLine::Kind::Events:
            for (auto& event : line.events) {
                if (event.is_last()) {
                    return PumpEnd{std::move(event)};
                }
                if (!events.send(std::move(event))) {
                    return PumpEnd{};
                }
            }
            return std::nullopt;
        case AttachLine::Kind::Reply: {
            rt::OneShotSender<AttachReply> slot;
            {
                std::lock_guard guard(pending.lock);
                const auto found = pending.slots.find(line.id);
                // No slot is normal: the line may answer a Send command, or repeat an answer whose
                // slot was already taken.
                if (found == pending.slots.end()) {
                    return std::nullopt;
                }
                slot = std::move(found->second);
                pending.slots.erase(found);
            }
            (void)slot.send(std::move(line.reply));
            return std::nullopt;
        }
        case AttachLine::Kind::Ignored:
            return std::nullopt;
        case AttachLine::Kind::Error:
            return PumpEnd{AttachEvent::ended(line.error.full_text())};
        }
        return std::nullopt;
    }
};

} // namespace

// Loops until a delivery or a wait yields a PumpEnd, then tears down in a fixed order: the
// connected flag, the waiting requests, the last event, the Close for the writer. Code woken by a
// lost reply or by the last event thus finds the flag already false.
asio::awaitable<void> run_attach_stream(AttachEventSender events, std::deque<Delivery> early,
                                        std::shared_ptr<ServiceStream> stream,
                                        rt::UnboundedSender<AttachCommand> writer,
                                        std::shared_ptr<PendingReplies> pending,
                                        rt::WatchReceiver<std::optional<std::string>> end_reason,
                                        std::shared_ptr<std::atomic<bool>> connected) {
    Pump pump{events, *pending, end_reason, {}};
    std::optional<PumpEnd> end;
    // Deliveries kept from the opening go first, to hold the order in which they came. They are in
    // memory already, so the room check does not apply to them.
    while (!early.empty() && !end) {
        Delivery delivery = std::move(early.front());
        early.pop_front();
        end = pump.handle(std::move(delivery));
    }
    early.clear();
    while (!end) {
        if (auto reason = end_reason.borrow()) {
            end = PumpEnd{AttachEvent::ended(std::move(*reason))};
            break;
        }
        // A full channel means a slow view: read nothing more until it makes room, so that the
        // stream's own limits hold the Mac back. The connection's end still ends the pump.
        const auto ticket = events.room_ticket();
        if (!events.has_room()) {
            auto waited = co_await rt::select(end_reason.changed(), events.wait_for_room(ticket));
            if (waited.index() == 0 && !std::get<0>(waited)) {
                end = PumpEnd{AttachEvent::ended("the connection to the Mac stopped")};
            } else if (events.receiver_gone()) {
                end = PumpEnd{}; // the view went while the pump waited: nobody reads the rest
            }
            continue;
        }
        auto picked = co_await rt::select(end_reason.changed(), stream->recv());
        if (picked.index() == 0) {
            if (!std::get<0>(picked)) {
                end = PumpEnd{AttachEvent::ended("the connection to the Mac stopped")};
            }
            continue; // the reason, if one came, is read at the top
        }
        auto received = std::get<1>(std::move(picked));
        if (!received) {
            end = PumpEnd{AttachEvent::ended(transport::to_string(received.error()))};
        } else if (!*received) {
            end = PumpEnd{AttachEvent::detached()};
        } else {
            end = pump.handle(std::move(**received));
        }
    }
    connected->store(false);
    std::unordered_map<std::uint64_t, rt::OneShotSender<AttachReply>> abandoned;
    {
        std::lock_guard guard(pending->lock);
        // Swapped out under the lock, destroyed after it. A sender destroyed unused makes its
        // waiter's recv come back empty, which await_attach_reply reports as a stream closed too
        // early.
        abandoned.swap(pending->slots);
    }
    abandoned.clear();
    {
        // The app's receiver disconnects right after the last event, not after the FIN.
        AttachEventSender last_sender = std::move(events);
        if (end->last) {
            (void)last_sender.send(std::move(*end->last));
        }
    }
    // The writer ends the stream, after the input and requests queued before this point: the
    // pump finishing it here would refuse keys typed just before the Mac or the view went.
    stream.reset();
    (void)writer.send(AttachCommand{AttachCommand::Kind::Close, Value(), {}});
}

namespace {

RemoteError failed_open(RemoteError error) {
    return error;
}

// Has no time limit of its own; attach_surface_with_timeout bounds it from outside. Three failures
// stay distinct: the queue refused the request, the slot was dropped unanswered, or the Mac
// answered with an error.
asio::awaitable<RemoteResult<Value>> await_attach_reply(const RemoteAttachment& attachment,
                                                        Value request) {
    auto queued = attachment.queue_request(std::move(request));
    if (!queued) {
        co_return std::unexpected(std::move(queued).error());
    }
    auto waiter = std::move(*queued);
    auto reply = co_await waiter.recv();
    if (!reply) {
        co_return std::unexpected(RemoteError::of("attach stream closed before the Mac answered"));
    }
    if (!*reply) {
        co_return std::unexpected(
            RemoteError::of(fmt::format("the Mac refused the attach: {}", reply->error())));
    }
    co_return std::move(**reply);
}

// Reads one delivery of the opening: a marker that makes a lane ready, an error, or an early
// delivery (none).
std::expected<std::optional<Lane>, RemoteError> read_marker(const Delivery& delivery,
                                                            bool& is_marker) {
    is_marker = false;
    auto value = base::json::parse(delivery.payload.text());
    if (!value || !value->is_object()) {
        return std::optional<Lane>();
    }
    const Value* type = member(*value, "type");
    if (!type || !type->is_string()) {
        return std::optional<Lane>();
    }
    const std::string& name = type->get_ref<const std::string&>();
    // Once one of these names is seen, the delivery can no longer be kept as early: it either
    // makes a lane ready or fails the opening.
    if (name != "opened" && name != "rejected" && name != "open") {
        return std::optional<Lane>();
    }
    is_marker = true;
    auto control = transport::ServiceControl::deserialize(*value);
    if (!control) {
        return std::unexpected(RemoteError::caused_by("invalid mux service-open response",
                                                      control.error().to_string()));
    }
    if (const auto* rejected = std::get_if<transport::ServiceControl::Rejected>(&control->value)) {
        return std::unexpected(RemoteError::of(
            fmt::format("daemon rejected the mux control stream: {}", rejected->message)));
    }
    const auto* opened = std::get_if<transport::ServiceControl::Opened>(&control->value);
    if (!opened || opened->service != transport::ServiceProtocol::MuxControl) {
        return std::unexpected(RemoteError::of("invalid mux service-open response"));
    }
    if (delivery.lane == Lane::Tunnel) {
        return std::unexpected(RemoteError::of("mux open marker arrived on the tunnel lane"));
    }
    return std::optional(delivery.lane);
}

// Works in two stages. Until the lanes are ready this coroutine reads the stream itself; after
// that the pump is the reader, and the handshake goes through the same queue and reply slots as
// later requests.
asio::awaitable<RemoteResult<Attached>>
open_surface_stream(std::shared_ptr<RemoteClientShared> shared, std::uint64_t surface,
                    std::uint16_t cols, std::uint16_t rows) {
    std::map<std::string, std::string> metadata;
    auto opening = shared->service_mux->open(transport::ServiceProtocol::MuxControl, metadata);
    auto opened = co_await std::move(opening);
    if (!opened) {
        co_return std::unexpected(RemoteError::of(fmt::format(
            "could not open an attach stream: {}", transport::to_string(opened.error()))));
    }
    std::shared_ptr<ServiceStream> stream = std::move(*opened);
    std::deque<Delivery> early;
    std::uint8_t ready = 0;
    std::optional<RemoteError> failure;
    // Each marker sets the bit of the lane it arrived on, so the order of markers does not matter
    // and a repeated one changes nothing. The loop ends when the three low bits are set.
    while (ready != 7 && !failure) {
        auto received = co_await stream->recv();
        if (!received) {
            failure = RemoteError::caused_by("mux control stream failed while opening",
                                             transport::to_string(received.error()));
        } else if (!*received) {
            failure = RemoteError::of("mux control stream closed before every lane was ready");
        } else {
            bool is_marker = false;
            auto lane = read_marker(**received, is_marker);
            if (!lane) {
                failure = failed_open(std::move(lane).error());
            } else if (*lane) {
                ready = static_cast<std::uint8_t>(ready | transport::lane_bit(**lane));
            } else if (!is_marker) {
                early.push_back(std::move(**received));
            }
        }
    }
    if (failure) {
        early.clear();
        // No writer exists yet, so the stream has to be finished by hand here.
        co_await finish_within(stream, shared->clock, shared->limits.close_step);
        co_return std::unexpected(std::move(*failure));
    }

    auto channel = std::make_shared<detail::EventChannel>();
    // Unbounded as a queue: what bounds it is the input budget its senders take from.
    auto [commands, command_receiver] = rt::unbounded_queue<AttachCommand>();
    auto pending = std::make_shared<PendingReplies>();
    auto connected = std::make_shared<std::atomic<bool>>(true);
    auto budget = std::make_shared<InputBudget>(shared->limits.input_budget);
    // Both tasks must be started before identify is sent: the writer sends it and the pump
    // delivers its answer. The pump gets a copy of the command sender for its final Close, while
    // the original moves into the handle.
    rt::spawn(run_mux_command_writer(stream, std::move(command_receiver), pending, shared->clock,
                                     shared->limits.close_step));
    rt::spawn(run_attach_stream(AttachEventSender(channel), std::move(early), stream, commands,
                                pending, shared->end_reason, connected));
    // From here on an error return destroys attached, whose handle queues a Close, and the writer
    // then finishes the stream.
    Attached attached{AttachEventReceiver(channel),
                      RemoteAttachment(std::move(commands), connected, surface, budget)};

    Value identify = Value::object();
    identify["cmd"] = "identify";
    auto identity = co_await await_attach_reply(attached.attachment, std::move(identify));
    if (!identity) {
        co_return std::unexpected(std::move(identity).error());
    }
    bool initial_size = false;
    if (identity->is_object()) {
        if (const Value* capabilities = member(*identity, "capabilities");
            capabilities && capabilities->is_array()) {
            for (const Value& capability : *capabilities) {
                initial_size =
                    initial_size || (capability.is_string() && capability == "attach-initial-size");
            }
        }
    }
    Value request = Value::object();
    request["cmd"] = "attach-surface";
    request["surface"] = surface;
    // The size travels one of two ways. For 80x24 with the capability, the attach request itself
    // carries cols 80 and rows 24; without it, a resize-surface command with the same numbers is
    // queued after the attach succeeds.
    if (initial_size) {
        request["cols"] = cols;
        request["rows"] = rows;
    }
    auto answered = co_await await_attach_reply(attached.attachment, std::move(request));
    if (!answered) {
        co_return std::unexpected(std::move(answered).error());
    }
    if (!initial_size) {
        if (auto resized = attached.attachment.resize(cols, rows); !resized) {
            co_return std::unexpected(std::move(resized).error());
        }
    }
    co_return std::move(attached);
}

} // namespace

asio::awaitable<RemoteResult<Attached>>
attach_surface_with_timeout(std::shared_ptr<RemoteClientShared> shared, std::uint64_t surface,
                            std::uint16_t cols, std::uint16_t rows) {
    // Both are copied before shared is moved into the call below: the order in which arguments are
    // evaluated is not fixed, and the pointer could be empty by then.
    const auto limit = shared->limits.attach;
    const auto clock = shared->clock;
    auto outcome = co_await rt::timeout(
        clock, limit, open_surface_stream(std::move(shared), surface, cols, rows));
    if (!outcome) {
        co_return std::unexpected(RemoteError::of("attaching to the remote terminal timed out"));
    }
    co_return std::move(*outcome);
}

} // namespace korvan::remote
