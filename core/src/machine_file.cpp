#include "machine_file.hpp"

#include "records.hpp"

#include <korvan/core/state_files.hpp>

#include <fmt/format.h>

namespace korvan::core::detail {

CoreResult<std::optional<MachineFile>> read_machine_file(const std::filesystem::path& state_dir) {
    KORVAN_TRY_ASSIGN(const auto bytes, read_state_file(state_dir, machine_file_name));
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

std::string write_machine_file(const MachineFile& machine) {
    return base::json::to_string(machine);
}

} // namespace korvan::core::detail
