#pragma once

// Picks the next item among four lane queues: by priority (Interactive, Control, Tunnel, Bulk)
// for at most 32 picks in a row, then once by rotation so that a saturated lane cannot starve
// the others. Used once for the receive side of a lane mux and once per link for its egress.

#include <korvan/rt/queue.hpp>
#include <korvan/rt/select.hpp>
#include <korvan/rt/watch.hpp>
#include <korvan/transport/wire/frame.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace korvan::transport::lane_mux_detail {

// Lane numbers in priority order: Tunnel before Bulk.
inline constexpr std::array<std::size_t, 4> lane_priority = {0, 1, 3, 2};
inline constexpr std::uint64_t priority_streak_limit = 32;

using LaneMask = std::array<bool, 4>;
inline constexpr LaneMask all_lanes_enabled = {true, true, true, true};

template <class T>
struct Picked {
    enum class Kind { Item, Nothing, WatchChanged };
    Kind kind = Kind::Nothing;
    std::optional<T> item;
};

template <class T>
class LaneScheduler {
public:
    explicit LaneScheduler(std::array<std::optional<rt::Receiver<T>>, 4> receivers)
        : receivers_(std::move(receivers)), never_(rt::unbounded_queue<T>()) {}

    // Drops every receiver, and with them whatever is still queued.
    void drop_all() {
        for (auto& receiver : receivers_) {
            receiver.reset();
        }
    }

    // The next item of an enabled lane. Waits while every enabled queue is empty, unless the
    // watch changes first (it is asked first); gives nothing once every enabled queue is closed.
    template <class W>
    boost::asio::awaitable<Picked<T>> pick(LaneMask enabled, rt::WatchReceiver<W>& watch) {
        for (;;) {
            if (auto item = try_pick(enabled)) {
                co_return Picked<T>{Picked<T>::Kind::Item, std::move(item)};
            }
            bool any = false;
            for (std::size_t lane = 0; lane < 4; ++lane) {
                any = any || (enabled[lane] && receivers_[lane].has_value());
            }
            if (!any) {
                co_return Picked<T>{};
            }
            const bool rotating = streak_ >= priority_streak_limit;
            auto outcome =
                co_await rt::select(watch.changed(), source(enabled, 0), source(enabled, 1),
                                    source(enabled, 2), source(enabled, 3));
            if (outcome.index() == 0) {
                co_return Picked<T>{Picked<T>::Kind::WatchChanged, std::nullopt};
            }
            const std::size_t position = outcome.index() - 1;
            const std::size_t lane = lane_priority[position];
            std::optional<T> item = take(std::move(outcome), position);
            if (!item) {
                // Closed and empty: the wait goes on over the rest.
                receivers_[lane].reset();
                continue;
            }
            if (rotating) {
                cursor_ = (position + 1) % 4;
                streak_ = 0;
            } else {
                ++streak_;
            }
            co_return Picked<T>{Picked<T>::Kind::Item, std::move(item)};
        }
    }

    std::uint64_t streak() const { return streak_; }
    std::uint64_t cursor() const { return cursor_; }

private:
    // One pass without waiting.
    std::optional<T> try_pick(LaneMask enabled) {
        if (streak_ < priority_streak_limit) {
            for (const std::size_t lane : lane_priority) {
                if (auto item = try_lane(enabled, lane)) {
                    ++streak_;
                    return item;
                }
            }
            return std::nullopt;
        }
        for (std::uint64_t k = 0; k < 4; ++k) {
            const std::size_t lane = lane_priority[(cursor_ + k) % 4];
            if (auto item = try_lane(enabled, lane)) {
                cursor_ = (cursor_ + k + 1) % 4;
                streak_ = 0;
                return item;
            }
        }
        return std::nullopt;
    }

    std::optional<T> try_lane(LaneMask enabled, std::size_t lane) {
        if (!enabled[lane] || !receivers_[lane]) {
            return std::nullopt;
        }
        auto item = receivers_[lane]->try_recv();
        if (item) {
            return std::move(*item);
        }
        if (item.error() == rt::TryRecvError::Closed) {
            receivers_[lane].reset();
        }
        return std::nullopt;
    }

    // The receive source of the lane at `position` in priority order, or one that never fires.
    rt::RecvSource<T> source(LaneMask enabled, std::size_t position) {
        const std::size_t lane = lane_priority[position];
        if (enabled[lane] && receivers_[lane]) {
            return receivers_[lane]->recv();
        }
        return never_.second.recv();
    }

    template <class Outcome>
    static std::optional<T> take(Outcome&& outcome, std::size_t position) {
        switch (position) {
        case 0:
            return std::get<1>(std::move(outcome));
        case 1:
            return std::get<2>(std::move(outcome));
        case 2:
            return std::get<3>(std::move(outcome));
        default:
            return std::get<4>(std::move(outcome));
        }
    }

    std::array<std::optional<rt::Receiver<T>>, 4> receivers_;
    std::uint64_t streak_ = 0;
    std::uint64_t cursor_ = 0;
    // A queue nothing is sent on, standing in for lanes that cannot give an item.
    std::pair<rt::UnboundedSender<T>, rt::Receiver<T>> never_;
};

} // namespace korvan::transport::lane_mux_detail
