/*
 * Turns the stored session JSON into a SessionFile and back. Reading goes from raw bytes through
 * the JSON parser to a token check, so a caller gets no session, one with a non-empty token, or an
 * error.
 */
#include "session_file.hpp"

#include "records.hpp"

#include <korvan/core/state_files.hpp>

#include <fmt/format.h>

namespace korvan::core::detail {

CoreResult<std::optional<SessionFile>> read_session_file(const std::filesystem::path& state_dir) {
    KORVAN_TRY_ASSIGN(const auto bytes, read_state_file(state_dir, session_file_name));
    if (!bytes) {
        return std::optional<SessionFile>();
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto session = base::json::from_text<SessionFile>(text);
    if (!session) {
        // The message gives the size but no content, because the bytes may hold the token.
        return fail(code::io, fmt::format("{}: not a valid session ({} bytes)", session_file_name,
                                          bytes->size()));
    }
    if (session->token.empty()) {
        return fail(code::io, fmt::format("{}: empty token", session_file_name));
    }
    return std::optional<SessionFile>(std::move(*session));
}

base::SecretString write_session_file(const SessionFile& session) {
    return base::json::to_secret_string(session);
}

} // namespace korvan::core::detail
