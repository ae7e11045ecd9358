#include <korvan/model/machine_rows.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace korvan::model {

namespace {

constexpr std::int64_t seconds_per_day = 86400;

// "offline · last seen 09:05": the time of day of (last seen + offset), computed without
// overflow for any pair of values.
std::string offline_label(const MachineInfo& machine, std::int32_t utc_offset_s,
                          Language language) {
    if (machine.last_seen_unix <= 0) {
        return std::string(ui_text(language, TextKey::Offline));
    }
    std::int64_t time_of_day =
        (machine.last_seen_unix % seconds_per_day + utc_offset_s % seconds_per_day) %
        seconds_per_day;
    if (time_of_day < 0) {
        time_of_day += seconds_per_day;
    }
    const std::int64_t hours = time_of_day / 3600;
    const std::int64_t minutes = time_of_day % 3600 / 60;
    const std::string_view label = ui_text(language, TextKey::Offline);
    return language == Language::En
               ? fmt::format("{} · last seen {:02}:{:02}", label, hours, minutes)
               : fmt::format("{} · lần cuối {:02}:{:02}", label, hours, minutes);
}

MachineRow base_row(const MachineInfo& machine) {
    MachineRow row;
    row.machine_id = machine.machine_id;
    row.name = machine.name;
    row.not_mac = machine.platform != "macos";
    return row;
}

} // namespace

std::vector<MachineRow> sidebar_machine_rows(std::span<const MachineInfo> machines,
                                             const MachineAccessLookup& lookup,
                                             std::int32_t utc_offset_s, Language language) {
    std::vector<MachineRow> rows;
    rows.reserve(machines.size());
    for (const MachineInfo& machine : machines) {
        if (!machine.is_this_machine) {
            continue;
        }
        MachineRow row = base_row(machine);
        row.this_label = std::string(ui_text(language, TextKey::ThisMachine));
        row.online = true;
        row.offline = false;
        row.can_open = true;
        rows.push_back(std::move(row));
    }

    // A stable sort by `machine_row_less`: rows that compare equal keep their list order.
    // (std::stable_sort is avoided because clang rejects libstdc++ 12's use of the deprecated
    // std::get_temporary_buffer under C++23.)
    std::vector<std::pair<const MachineInfo*, std::size_t>> others;
    for (const MachineInfo& machine : machines) {
        if (!machine.is_this_machine) {
            others.emplace_back(&machine, others.size());
        }
    }
    std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
        if (machine_row_less(*a.first, *b.first)) {
            return true;
        }
        return !machine_row_less(*b.first, *a.first) && a.second < b.second;
    });

    for (const auto& [other, position] : others) {
        const MachineInfo& machine = *other;
        MachineRow row = base_row(machine);
        row.online = machine.online;
        row.offline = !machine.online;
        if (machine.online) {
            const std::optional<RemotePaneError> error = lookup(machine.machine_id);
            if (!error) {
                row.access = MachineAccess::Ready{};
                row.can_open = true;
            } else if (const auto* failed = error->get<RemotePaneError::Failed>()) {
                row.access = MachineAccess::Failed{failed->text};
            } else {
                row.access = MachineAccess::NoLink{};
            }
        } else {
            row.offline_label = offline_label(machine, utc_offset_s, language);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace korvan::model
