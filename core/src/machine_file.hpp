#pragma once

// `machine.json`: this device's registration with the web service, and beside it
// `machine-owner.json`: the user whose session registered it.

#include <korvan/core/error.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace korvan::core::detail {

inline constexpr std::string_view machine_file_name = "machine.json";

struct MachineFile {
    std::string machine_id;               // never empty
    std::string slot;                     // never empty
    std::optional<std::string> link_slot; // absent rather than empty
};

// None when the file is absent; "machine.json: not a valid machine record" or
// "machine.json: empty machine_id or slot" for a broken one.
CoreResult<std::optional<MachineFile>> read_machine_file(const std::filesystem::path& state_dir);

// The record, or `not_registered` "machines.register has not been called" when there is none.
CoreResult<MachineFile> require_machine_file(const std::filesystem::path& state_dir);

// Compact JSON: machine_id, slot, and link_slot only when present.
std::string write_machine_file(const MachineFile& machine);

// Whose the registration is, kept in a file of its own so that machine.json keeps its format. A
// sign-in after the session was lost (the service refused its token, or the file broke) can then
// still tell the same user, who keeps the registration, from another, who does not.
inline constexpr std::string_view machine_owner_file_name = "machine-owner.json";

struct MachineOwner {
    std::string user_id;
};

// The user id recorded with the registration; none without a readable record, as in an
// installation from before the record was kept.
std::optional<std::string> read_machine_owner(const std::filesystem::path& state_dir);

// Records the user before the registration it goes with is written.
CoreResult<void> write_machine_owner(const std::filesystem::path& state_dir,
                                     const MachineOwner& owner);

// Removes machine.json, then the record of its owner.
CoreResult<void> remove_machine_file(const std::filesystem::path& state_dir);

} // namespace korvan::core::detail
