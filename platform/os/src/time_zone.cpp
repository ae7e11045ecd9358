#include <korvan/os/time_zone.hpp>

#include <ctime>

namespace korvan::os {

std::int32_t local_utc_offset() {
    // The zone may have changed since the last call (TZ, a new system zone).
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        return 0;
    }
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::int32_t utc_offset_at(std::int64_t unix_s) {
    const auto when = static_cast<std::time_t>(unix_s);
    std::tm local{};
    if (static_cast<std::int64_t>(when) != unix_s || localtime_r(&when, &local) == nullptr) {
        return 0;
    }
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

} // namespace korvan::os
