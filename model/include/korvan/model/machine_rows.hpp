#pragma once

// The rows of the sidebar's machine list: this PC first, then the other machines in row order,
// each with its presence text and what it offers.

#include <korvan/model/core_api.hpp>
#include <korvan/model/remote_pane_error.hpp>
#include <korvan/model/ui_text.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvan::model {

// What the row of an online machine other than this PC offers.
struct MachineAccess {
    // A saved link and no open failure: the row can open a terminal.
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct NoLink {
        bool operator==(const NoLink&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };

    MachineAccess(Ready value) : value(value) {}
    MachineAccess(NoLink value) : value(value) {}
    MachineAccess(Failed value) : value(std::move(value)) {}

    template <class Variant>
    const Variant* get() const {
        return std::get_if<Variant>(&value);
    }
    bool operator==(const MachineAccess&) const = default;

    std::variant<Ready, NoLink, Failed> value;
};

struct MachineRow {
    std::string machine_id;
    std::string name;
    std::optional<std::string> this_label;    // only this PC's row: `ThisMachine`
    std::optional<std::string> offline_label; // only offline rows
    std::optional<MachineAccess> access;      // only online machines other than this PC
    bool not_mac = true;                      // the platform is not exactly "macos"
    bool online = false;
    bool offline = true;
    bool can_open = false;
    bool operator==(const MachineRow&) const = default;
};

// Given a machine id: none when the machine has a saved link, else why it has no pane.
using MachineAccessLookup = std::function<std::optional<RemotePaneError>(std::string_view)>;

// The local clock of the last-seen times: now, and the local time zone's offset from UTC in
// force at a given Unix time (summer time differs from winter time).
struct LocalClock {
    std::int64_t now_unix = 0;
    std::function<std::int32_t(std::int64_t unix_s)> utc_offset_at;
};

// A last-seen time is its local time of day ("last seen 09:05") when it fell on today's local
// date, else its local date and time ("last seen 2026-12-24 09:05"), each day in its own offset.
std::vector<MachineRow> sidebar_machine_rows(std::span<const MachineInfo> machines,
                                             const MachineAccessLookup& lookup,
                                             const LocalClock& clock, Language language);

} // namespace korvan::model
