/*
 * Reads, checks and removes this device's registration record and the separate record of its
 * owner. The two are treated differently: a broken registration is an error, while an owner that
 * cannot be read counts as unknown.
 */
#include "machine_file.hpp"

#include "records.hpp"

#include <korvan/core/state_files.hpp>

#include <fmt/format.h>

namespace korvan::core::detail {

CoreResult<std::optional<MachineFile>> read_machine_file(const std::filesystem::path& state_dir) {
    KORVAN_TRY_ASSIGN(const auto bytes, read_state_file(state_dir, machine_file_name));
    // An absent file is a success with an empty optional, so callers can tell "not registered"
    // from a failed read.
    if (!bytes) {
        return std::optional<MachineFile>();
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto machine = base::json::from_text<MachineFile>(text);
    if (!machine) {
        return fail(code::io, fmt::format("{}: not a valid machine record", machine_file_name));
    }
    if (machine->machine_id.empty() || machine->slot.empty()) {
        return fail(code::io, fmt::format("{}: empty machine_id or slot", machine_file_name));
    }
    return std::optional<MachineFile>(std::move(*machine));
}

CoreResult<MachineFile> require_machine_file(const std::filesystem::path& state_dir) {
    KORVAN_TRY_ASSIGN(auto machine, read_machine_file(state_dir));
    if (!machine) {
        return fail(code::not_registered, "machines.register has not been called");
    }
    return std::move(*machine);
}

// Produces only the text; the caller stores it under machine_file_name.
std::string write_machine_file(const MachineFile& machine) {
    return base::json::to_string(machine);
}

std::optional<std::string> read_machine_owner(const std::filesystem::path& state_dir) {
    auto bytes = read_state_file(state_dir, machine_owner_file_name);
    // The first test covers a failed read, the second an absent file. Neither is reported to the
    // caller.
    if (!bytes || !*bytes) {
        return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
    auto owner = base::json::from_text<MachineOwner>(text);
    if (!owner || owner->user_id.empty()) {
        return std::nullopt;
    }
    return std::move(owner->user_id);
}

CoreResult<void> write_machine_owner(const std::filesystem::path& state_dir,
                                     const MachineOwner& owner) {
    KORVAN_TRY(write_state_file(state_dir, machine_owner_file_name,
                                text_bytes(base::json::to_string(owner))));
    return {};
}

CoreResult<void> remove_machine_file(const std::filesystem::path& state_dir) {
    // If this removal fails, the owner record is left alone, so a registration still on disk keeps
    // its owner.
    KORVAN_TRY(remove_state_file(state_dir, machine_file_name));
    return remove_state_file(state_dir, machine_owner_file_name);
}

} // namespace korvan::core::detail
