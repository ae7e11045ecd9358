/*
 * Plays back prepared replies by method name and logs each call, with one mutex guarding both the
 * script and the log. Replies are set first, then call() steps through them and calls() returns a
 * copy of the log.
 */
#include <korvan/base/result.hpp>
#include <korvan/model/scripted_core.hpp>

#include <algorithm>
#include <exception>

namespace korvan::model {

namespace {

// Marks the lock broken when the holder leaves by an exception (a failed copy of a reply), so
// the next user stops instead of working on a half-changed script.
class BreakOnUnwind {
public:
    explicit BreakOnUnwind(bool& broken) noexcept : broken_(broken) {
        base::invariant(!broken_, "the scripted core's lock was broken by an earlier holder");
    }
    BreakOnUnwind(const BreakOnUnwind&) = delete;
    BreakOnUnwind& operator=(const BreakOnUnwind&) = delete;
    // Runs before the mutex is released, because the guard is declared after the lock.
    ~BreakOnUnwind() {
        if (std::uncaught_exceptions() > exceptions_) {
            broken_ = true;
        }
    }

private:
    bool& broken_;
    // A baseline count, so a guard created during some other unwinding reacts only to a new
    // exception.
    int exceptions_ = std::uncaught_exceptions();
};

} // namespace

ScriptedCore& ScriptedCore::replies(std::string_view method, std::vector<Reply> results) {
    std::lock_guard lock(mutex_);
    BreakOnUnwind guard(broken_);
    replies_.insert_or_assign(std::string(method), Script{std::move(results), 0});
    return *this;
}

ScriptedCore& ScriptedCore::reply(std::string_view method, Reply result) {
    std::vector<Reply> results;
    results.push_back(std::move(result));
    return replies(method, std::move(results));
}

std::expected<Json, CoreErr> ScriptedCore::call(std::string_view method, Json params) {
    std::lock_guard lock(mutex_);
    BreakOnUnwind guard(broken_);
    // Logged before the lookup, so calls to unknown methods appear too.
    calls_.push_back(Call{std::string(method), std::move(params)});
    const auto script = replies_.find(method);
    if (script == replies_.end() || script->second.results.empty()) {
        return std::unexpected(CoreErr("unknown_method", std::string(method)));
    }
    Script& entry = script->second;
    // The last reply repeats: two results give indexes 0, 1, 1 and so on.
    const std::size_t index = std::min(entry.next, entry.results.size() - 1);
    ++entry.next;
    return entry.results[index];
}

std::vector<ScriptedCore::Call> ScriptedCore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

} // namespace korvan::model
