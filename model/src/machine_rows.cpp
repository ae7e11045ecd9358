#include <korvan/model/machine_rows.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace korvan::model {

namespace {

constexpr std::int64_t seconds_per_day = 86400;

// Days from 1970-01-01 of the years 1 to 9999, the dates that are written out.
constexpr std::int64_t first_written_day = -719162;
constexpr std::int64_t last_written_day = 2932896;

// The local day number of a Unix time in a given offset; none when the sum leaves 64 bits.
std::optional<std::int64_t> local_day(std::int64_t unix_s, std::int32_t offset) {
    std::int64_t local = 0;
    if (__builtin_add_overflow(unix_s, static_cast<std::int64_t>(offset), &local)) {
        return std::nullopt;
    }
    const std::int64_t day = local / seconds_per_day;
    return local % seconds_per_day < 0 ? day - 1 : day;
}

std::int32_t offset_at(const LocalClock& clock, std::int64_t unix_s) {
    return clock.utc_offset_at ? clock.utc_offset_at(unix_s) : 0;
}

// "offline · last seen 09:05": the time of day of (last seen + its offset), computed without
// overflow for any pair of values; on another local day than today's, the date before it.
std::string offline_label(const MachineInfo& machine, const LocalClock& clock, Language language) {
    if (machine.last_seen_unix <= 0) {
        return std::string(ui_text(language, TextKey::Offline));
    }
    const std::int32_t offset = offset_at(clock, machine.last_seen_unix);
    std::int64_t time_of_day =
        (machine.last_seen_unix % seconds_per_day + offset % seconds_per_day) % seconds_per_day;
    if (time_of_day < 0) {
        time_of_day += seconds_per_day;
    }
    const std::int64_t hours = time_of_day / 3600;
    const std::int64_t minutes = time_of_day % 3600 / 60;
    std::string when = fmt::format("{:02}:{:02}", hours, minutes);

    const std::optional<std::int64_t> day = local_day(machine.last_seen_unix, offset);
    const std::optional<std::int64_t> today =
        local_day(clock.now_unix, offset_at(clock, clock.now_unix));
    if (day && today && *day != *today && *day >= first_written_day && *day <= last_written_day) {
        const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{*day}}};
        when = fmt::format("{:04}-{:02}-{:02} {}", static_cast<int>(date.year()),
                           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                           when);
    }
    const std::string_view label = ui_text(language, TextKey::Offline);
    return language == Language::En ? fmt::format("{} · last seen {}", label, when)
                                    : fmt::format("{} · lần cuối {}", label, when);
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
                                             const LocalClock& clock, Language language) {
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
            row.offline_label = offline_label(machine, clock, language);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace korvan::model
