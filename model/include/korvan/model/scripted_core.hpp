#pragma once

// A fake core for the self-tests: each method answers from a list of replies scripted in advance
// (the last one repeating for ever), and every call is logged with its parameters as sent.

#include <korvan/model/core_api.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::model {

class ScriptedCore final : public CoreApi {
public:
    using Reply = std::expected<Json, CoreErr>;

    struct Call {
        std::string method;
        Json params;
        bool operator==(const Call&) const = default;
    };

    // Replaces any list scripted before for the method; its next call gets the first reply.
    ScriptedCore& replies(std::string_view method, std::vector<Reply> results);
    ScriptedCore& reply(std::string_view method, Reply result);

    // Logs the call, then answers with the method's next reply, or "unknown_method" with the
    // method name as its message when nothing (or an empty list) is scripted for it.
    std::expected<Json, CoreErr> call(std::string_view method, Json params) override;

    // A copy of the log, in the order the calls arrived.
    std::vector<Call> calls() const;

private:
    struct Script {
        std::vector<Reply> results;
        std::size_t next = 0;
    };

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, Script, std::less<>> replies_;
    // Set when a holder of the lock left it by an exception; every later use then stops.
    bool broken_ = false;
};

} // namespace korvan::model
