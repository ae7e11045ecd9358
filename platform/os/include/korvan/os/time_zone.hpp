#pragma once

// The offset of local time from UTC, for showing times of day of the web service's timestamps.

#include <cstdint>

namespace korvan::os {

// Local time minus UTC, in seconds, for the period in force now (daylight saving included); 0
// when the local time cannot be worked out.
std::int32_t local_utc_offset();

// The same for the period in force at Unix time `unix_s` (a date of summer time has the summer
// offset); 0 when that local time cannot be worked out.
std::int32_t utc_offset_at(std::int64_t unix_s);

} // namespace korvan::os
