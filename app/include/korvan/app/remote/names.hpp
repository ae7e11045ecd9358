#pragma once

// File names the app chooses in the core's tickets folder.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvan::app {

// "connect-<id>.ticket": the id in lower case, every character outside a-z 0-9 - . _ as one
// "-", cut to 49 bytes; the whole name is at most 64 characters.
std::string connect_ticket_file_name(std::string_view machine_id);

// The file of one mint's ticket: the session's ticket name with "-<process>-<mint>" before
// ".ticket", the id cut short where the whole name would pass 64 characters. A mint number is
// never used twice in a process, so no attempt, of one session or of another for the same Mac,
// can read (and delete) a ticket minted for another.
std::string minted_ticket_file_name(std::string_view ticket_name, std::uint32_t process,
                                    std::uint64_t mint);

// "invite-<id>.uri" for an id that is already plain (lower case, digits, . _ -) and shorter than
// 54 bytes; otherwise "invite-<sanitised, at most 44 bytes>-<8 hex digits>.uri" with the upper
// half of FNV-1a 64 of the id's bytes. At most 64 characters.
std::string invite_file_name(std::string_view machine_id);

} // namespace korvan::app
