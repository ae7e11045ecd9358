/*
 * Runs one pairing attempt as a state machine that does no I/O and reads no clock: each event
 * arrives with the current time, and the answer is a list of effects for the caller to carry out.
 * A request leads to a reply, then to a cycle of WakeAt, Tick, Poll and Polled until the attempt
 * is approved, denied, expired, failed or cancelled. The caller has to feed each outcome back as
 * an event, since a new poll is scheduled only after the last one was answered.
 */
#include "due_time.hpp"

#include <korvan/base/debug_text.hpp>
#include <korvan/model/pairing_flow.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace korvan::model {

namespace {

using detail::later;

class Reducer {
public:
    Reducer(PairingFlow& flow, std::uint64_t now_ms, std::vector<PairingFlowEffect>& effects)
        : flow_(flow), now_(now_ms), effects_(effects) {}

    void operator()(PairingFlowEvent::Request&& request) {
        // A second request while one is running is dropped; from the other states a new attempt
        // may start.
        if (flow_.is<PairingFlow::Requesting>() || flow_.is<PairingFlow::Waiting>()) {
            return;
        }
        flow_ = PairingFlow::Requesting{};
        effects_.emplace_back(PairingFlowEffect::SendRequest{std::move(request.machine_id)});
    }

    void operator()(PairingFlowEvent::Requested&& requested) {
        // A reply that comes after Cancel finds the flow in Idle and is dropped here.
        if (!flow_.is<PairingFlow::Requesting>()) {
            return;
        }
        if (!requested.result) {
            finish(PairingFlow::Failed{std::move(requested.result).error()});
            return;
        }
        // The reply's fingerprint is not kept here; the pairing service shows it.
        const std::uint64_t first_poll = later(now_, pairing_poll_spacing_ms);
        // The lifetime counts from the arrival of this reply, not from the moment the request was
        // sent.
        flow_ = PairingFlow::Waiting{std::move(requested.result->pairing_id),
                                     std::move(requested.result->code), now_, first_poll, false};
        effects_.emplace_back(PairingFlowEffect::WakeAt{first_poll});
    }

    void operator()(PairingFlowEvent::Tick&&) {
        auto* waiting = std::get_if<PairingFlow::Waiting>(&flow_.value);
        if (waiting == nullptr) {
            return;
        }
        // Expiry is tested before the poll time, so a tick that is late for both ends the attempt
        // instead of polling again.
        if (now_ >= expiry(*waiting)) {
            finish(PairingFlow::Expired{});
        } else if (now_ >= waiting->next_poll_ms && !waiting->poll_in_flight) {
            // Set before the effect goes out, so further ticks add no second poll until Polled
            // clears it.
            waiting->poll_in_flight = true;
            effects_.emplace_back(PairingFlowEffect::Poll{waiting->pairing_id});
        }
    }

    void operator()(PairingFlowEvent::Polled&& polled) {
        auto* waiting = std::get_if<PairingFlow::Waiting>(&flow_.value);
        // Only the answer to the outstanding poll of the current pairing counts; one left over
        // from an earlier attempt carries another id.
        if (waiting == nullptr || !waiting->poll_in_flight ||
            waiting->pairing_id != polled.pairing_id) {
            return;
        }
        waiting->poll_in_flight = false;
        const std::uint64_t expiry_ms = expiry(*waiting);
        if (!polled.result) {
            // A failed poll does not end the request; the next one follows on the schedule.
            flow_.schedule_poll(now_, expiry_ms, effects_);
            return;
        }
        PairPoll& poll = *polled.result;
        switch (poll.status) {
        case PairStatus::Pending:
            flow_.schedule_poll(now_, expiry_ms, effects_);
            return;
        case PairStatus::Approved:
            // Approval is usable only with all four details; if one is absent the attempt ends as
            // Failed with "bad_response".
            if (poll.invite_path && poll.relay_route && poll.relay_slot &&
                poll.daemon_fingerprint) {
                finish(PairingFlow::Approved{
                    std::move(*poll.invite_path), std::move(*poll.relay_route),
                    std::move(*poll.relay_slot), std::move(*poll.daemon_fingerprint)});
            } else {
                finish(PairingFlow::Failed{
                    CoreErr("bad_response", "approved without invite details")});
            }
            return;
        case PairStatus::Denied:
            finish(PairingFlow::Denied{});
            return;
        case PairStatus::Expired:
            finish(PairingFlow::Expired{});
            return;
        }
    }

    void operator()(PairingFlowEvent::Cancel&&) {
        if (flow_.is<PairingFlow::Requesting>() || flow_.is<PairingFlow::Waiting>()) {
            finish(PairingFlow::Idle{});
        }
    }

private:
    static std::uint64_t expiry(const PairingFlow::Waiting& waiting) {
        return later(waiting.requested_at_ms, pairing_lifetime_ms);
    }

    // Replaces the variant, so a pointer to the old Waiting state dangles afterwards and callers
    // must return without using it.
    void finish(PairingFlow::Variant state) {
        flow_.value = std::move(state);
        effects_.emplace_back(PairingFlowEffect::Changed{});
    }

    PairingFlow& flow_;
    std::uint64_t now_;
    std::vector<PairingFlowEffect>& effects_;
};

} // namespace

std::string PairingFlowEffect::debug_string() const {
    struct Visitor {
        std::string operator()(const SendRequest& request) const {
            return "SendRequest(" + base::debug_quoted(request.machine_id) + ")";
        }
        std::string operator()(const Poll& poll) const {
            return "Poll(" + base::debug_quoted(poll.pairing_id) + ")";
        }
        std::string operator()(const WakeAt& wake) const {
            return fmt::format("WakeAt({})", wake.at_ms);
        }
        std::string operator()(const Changed&) const { return "Changed"; }
    };
    return std::visit(Visitor{}, value);
}

std::vector<PairingFlowEffect> PairingFlow::update(PairingFlowEvent event, std::uint64_t now_ms) {
    std::vector<PairingFlowEffect> effects;
    std::visit(Reducer(*this, now_ms, effects), std::move(event.value));
    return effects;
}

// Changes the state only if the expiry is reached; otherwise it moves the poll time and asks for a
// wake-up.
void PairingFlow::schedule_poll(std::uint64_t now_ms, std::uint64_t expiry_ms,
                                std::vector<PairingFlowEffect>& effects) {
    auto* waiting = std::get_if<Waiting>(&value);
    if (waiting == nullptr) {
        return;
    }
    if (now_ms >= expiry_ms) {
        value = Expired{};
        effects.emplace_back(PairingFlowEffect::Changed{});
        return;
    }
    // Capped so that the last wake-up falls on the expiry: with now 9500, a next poll due at 11500
    // and expiry 10000, the wake is at 10000 and that Tick ends the attempt.
    waiting->next_poll_ms = std::min(later(now_ms, pairing_poll_spacing_ms), expiry_ms);
    effects.emplace_back(PairingFlowEffect::WakeAt{waiting->next_poll_ms});
}

} // namespace korvan::model
