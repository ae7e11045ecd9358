// The client's request path over the shared mux-control lanes, the answer reader, and the
// terminal operations that ride on it.

#include <korvan/remote/client.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/transport/mux/mux_client.hpp>
#include <korvan/transport/wire/errors.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace korvan::remote {

namespace asio = boost::asio;
using base::json::Value;

namespace {

// A non-negative integer that fits in 64 bits; fractions, negatives and texts are not.
std::optional<std::uint64_t> unsigned_integer(const Value& value) {
    // Tested first because values above 9223372036854775807 do not fit the signed read below. A 7
    // stored as signed still gives 7, while -1 and 1.5 give nothing.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) {
            return static_cast<std::uint64_t>(signed_value);
        }
    }
    return std::nullopt;
}

// A value that is not an object and a key that is absent both give null, so the parsers below can
// walk an answer of any shape without throwing. The pointer refers into the object and is valid
// only while that lives unchanged.
const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const Value* array_member(const Value& object, std::string_view key) {
    const Value* found = member(object, key);
    return found && found->is_array() ? found : nullptr;
}

// Zero stands for an unknown size: no size, no such key, not an unsigned integer, or 65536 and
// above. Smaller numbers are capped at the limit for that direction.
std::uint16_t size_field(const Value* size, std::string_view key) {
    if (!size) {
        return 0;
    }
    const Value* value = member(*size, key);
    if (!value) {
        return 0;
    }
    const auto number = unsigned_integer(*value);
    // The range is checked before the cast, which would otherwise wrap: 65616 would turn into a
    // believable 80. Such a value gives 0 and not the limit.
    if (!number || *number >= 65536) {
        return 0;
    }
    // Any key other than "cols" gets the row limit.
    const std::uint16_t limit = key == "cols" ? max_remote_cols : max_remote_rows;
    return std::min(static_cast<std::uint16_t>(*number), limit);
}

// A missing member and one that is not a string give the same empty text as an empty string, which
// callers take as "try the next source".
std::string non_empty_text(const Value& object, std::string_view key) {
    const Value* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

} // namespace

// Sets the ID itself, replacing one already in the request, and ends the JSON with the newline
// that closes the line.
std::string mux_request_line(Value request, std::uint64_t id) {
    request["id"] = id;
    std::string line;
    line.reserve(128);
    line += base::json::to_string(request);
    line.push_back('\n');
    return line;
}

// Only a boolean true in "ok" is success; a missing "ok", or 1 or "true" in its place, is a
// refusal. Success without "data" gives a null value, not an error.
std::expected<Value, std::string> parse_mux_response(const Value& answer) {
    const Value* ok = member(answer, "ok");
    if (ok && ok->is_boolean() && ok->get<bool>()) {
        const Value* data = member(answer, "data");
        return data ? *data : Value();
    }
    const Value* error = member(answer, "error");
    if (!error) {
        return std::unexpected(std::string("daemon rejected the request"));
    }
    // The reason may be a plain text or an object with a "message": {"message":"busy"} gives
    // "busy". Any other shape, such as {"code":5}, is returned as its JSON text so that nothing
    // the Mac said is lost.
    if (error->is_string()) {
        return std::unexpected(error->get<std::string>());
    }
    if (error->is_object()) {
        if (const Value* message = member(*error, "message"); message && message->is_string()) {
            return std::unexpected(message->get<std::string>());
        }
    }
    return std::unexpected(base::json::to_string(*error));
}

// Tells three failures apart: no answer within the limit, a failed mux, and an answer that
// refuses. The shared state is held by value, so it outlives the suspension. mux_client must
// already be set.
asio::awaitable<RemoteResult<Value>> mux_control_request(std::shared_ptr<RemoteClientShared> shared,
                                                         Value request) {
    // The atomic increment gives requests that run at the same time different IDs.
    const std::uint64_t id = shared->next_request_id.fetch_add(1);
    request["id"] = id;
    const auto limit = shared->limits.request;
    auto answer = co_await rt::timeout(shared->clock, limit, shared->mux_client->request(request));
    if (!answer) {
        co_return std::unexpected(
            RemoteError::of(fmt::format("the Mac did not answer in {}s", limit.count())));
    }
    if (!*answer) {
        co_return std::unexpected(RemoteError::of(
            fmt::format("mux control request failed: {}", transport::to_string(answer->error()))));
    }
    auto data = parse_mux_response(**answer);
    if (!data) {
        co_return std::unexpected(
            RemoteError::of(fmt::format("the Mac refused: {}", data.error())));
    }
    co_return std::move(*data);
}

// Walks workspaces, screens, panes and tabs in the order sent. A level that is missing or is no
// array is skipped with all below it, and the rest is still listed, so an empty result can mean
// either no terminals or an answer of another shape.
std::vector<RemoteTerminalInfo> parse_workspace_list(const Value& data) {
    std::vector<RemoteTerminalInfo> terminals;
    const Value* workspaces = array_member(data, "workspaces");
    if (!workspaces) {
        return terminals;
    }
    for (const Value& workspace : *workspaces) {
        const std::string workspace_name = non_empty_text(workspace, "name");
        const Value* screens = array_member(workspace, "screens");
        if (!screens) {
            continue;
        }
        for (const Value& screen : *screens) {
            const Value* panes = array_member(screen, "panes");
            if (!panes) {
                continue;
            }
            for (const Value& pane : *panes) {
                const Value* tabs = array_member(pane, "tabs");
                if (!tabs) {
                    continue;
                }
                for (const Value& tab : *tabs) {
                    const Value* kind = member(tab, "kind");
                    if (!kind || !kind->is_string() || kind->get<std::string>() != "pty") {
                        continue;
                    }
                    const Value* dead = member(tab, "dead");
                    // A tab counts as alive unless "dead" is a boolean true; a missing flag does
                    // not hide it.
                    if (dead && dead->is_boolean() && dead->get<bool>()) {
                        continue;
                    }
                    const Value* surface = member(tab, "surface");
                    const auto surface_id = surface ? unsigned_integer(*surface) : std::nullopt;
                    // Without a usable surface number the terminal could not be addressed, so the
                    // tab is left out.
                    if (!surface_id) {
                        continue;
                    }
                    RemoteTerminalInfo info;
                    info.id = std::to_string(*surface_id);
                    info.title = non_empty_text(tab, "name");
                    // The title comes from the tab's name, then its title, then the workspace's
                    // name. It stays empty if all three are.
                    if (info.title.empty()) {
                        info.title = non_empty_text(tab, "title");
                    }
                    if (info.title.empty()) {
                        info.title = workspace_name;
                    }
                    const Value* size = member(tab, "size");
                    info.cols = size_field(size, "cols");
                    info.rows = size_field(size, "rows");
                    terminals.push_back(std::move(info));
                }
            }
        }
    }
    return terminals;
}

namespace {

asio::awaitable<RemoteResult<std::vector<RemoteTerminalInfo>>>
list_operation(std::shared_ptr<RemoteClientShared> shared) {
    Value request = Value::object();
    request["cmd"] = "list-workspaces";
    auto data = co_await mux_control_request(shared, std::move(request));
    if (!data) {
        co_return std::unexpected(std::move(data).error());
    }
    co_return parse_workspace_list(*data);
}

// The new terminal's ID is the "surface" of the answer, as decimal text. An accepted request that
// brings no such number is still an error, because the caller would have nothing to open.
asio::awaitable<RemoteResult<std::string>>
new_workspace_operation(std::shared_ptr<RemoteClientShared> shared) {
    Value request = Value::object();
    request["cmd"] = "new-workspace";
    request["name"] = "Korvan";
    auto data = co_await mux_control_request(shared, std::move(request));
    if (!data) {
        co_return std::unexpected(std::move(data).error());
    }
    const Value* surface = member(*data, "surface");
    const auto id = surface ? unsigned_integer(*surface) : std::nullopt;
    if (!id) {
        co_return std::unexpected(RemoteError::of("the Mac did not return the new terminal"));
    }
    co_return std::to_string(*id);
}

} // namespace

RemoteResult<std::vector<RemoteTerminalInfo>> RemoteClient::list_workspaces() const {
    return block_on(list_operation(shared_));
}

// Takes two requests: the first creates the terminal and yields only its ID, the second lists the
// terminals to find its title and size.
RemoteResult<RemoteTerminalInfo> RemoteClient::open_terminal() const {
    auto id = block_on(new_workspace_operation(shared_));
    if (!id) {
        return std::unexpected(std::move(id).error());
    }
    auto listed = list_workspaces();
    if (!listed) {
        return std::unexpected(std::move(listed).error());
    }
    for (auto& terminal : *listed) {
        // Comparing texts works because both IDs come from std::to_string of an unsigned number,
        // so surface 7 is "7" on either side.
        if (terminal.id == *id) {
            return std::move(terminal);
        }
    }
    // The new terminal may be absent from the list. Its ID is known all the same, so it is
    // returned with the name it was created under and 0 by 0, the same unknown size that
    // size_field gives.
    return RemoteTerminalInfo{*id, "Korvan", 0, 0};
}

} // namespace korvan::remote
