// Enrollment invitation links from untrusted text. Inputs that do not start with the link prefix
// are taken as the invitation's JSON and wrapped into a link, so the fuzzer reaches the record and
// route checks rather than stopping at the base64 layer.

#include <korvan/base/base64.hpp>
#include <korvan/transport/wire/invitation.hpp>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvan;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    if (input.starts_with("zarn")) {
        (void)transport::parse_enrollment_uri(input, now);
        return 0;
    }
    const std::string link = std::string(transport::enrollment_uri_prefix) +
                             base::base64_encode(input, base::base64_url_unpadded);
    (void)transport::parse_enrollment_uri(link, now);
    return 0;
}
