/*
 * Formats core errors as plain and debug text, and orders machines by online state and then by
 * name.
 */
#include "unicode.hpp"

#include <korvan/base/debug_text.hpp>
#include <korvan/model/core_api.hpp>

#include <fmt/format.h>

#include <tuple>

namespace korvan::model {

std::string CoreErr::to_string() const {
    return fmt::format("{}: {}", code, message);
}

std::string CoreErr::debug_string() const {
    return "CoreErr { code: " + base::debug_quoted(code) +
           ", message: " + base::debug_quoted(message) + " }";
}

bool machine_row_less(const MachineInfo& a, const MachineInfo& b) {
    // Negation puts online machines first, since false sorts before true; machine_id settles equal
    // lowercased names.
    return std::forward_as_tuple(!a.online, detail::to_lower_full(a.name), a.machine_id) <
           std::forward_as_tuple(!b.online, detail::to_lower_full(b.name), b.machine_id);
}

} // namespace korvan::model
