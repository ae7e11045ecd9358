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

} // namespace korvan::os
