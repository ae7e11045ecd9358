#pragma once

// `machine.json`: this device's registration with the web service.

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

} // namespace korvan::core::detail
