// Feeds arbitrary bytes to the links.json reader, whose text must write and read back to the same
// set, and, parsed as a value, to every decoder of the core's replies.

#include <korvan/base/json.hpp>
#include <korvan/model/core_replies.hpp>
#include <korvan/model/links.hpp>

#include <cstdlib>

namespace model = korvan::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto links = model::Links::from_json(text)) {
        const std::string written = model::Links::to_json(*links);
        auto again = model::Links::from_json(written);
        if (!again || *again != *links || model::Links::to_json(*again) != written) {
            std::abort(); // the writer produced a file the reader reads differently
        }
    }

    if (auto value = korvan::base::json::parse(text)) {
        (void)model::PairRequested::deserialize(*value);
        (void)model::TicketFile::deserialize(*value);
        (void)model::PairPoll::deserialize(*value);
        (void)model::VersionInfo::deserialize(*value);
        (void)model::Resp::deserialize(*value);
        (void)model::Registered::deserialize(*value);
        (void)model::LoginInfo::deserialize(*value);
        (void)model::machines_from_json(std::move(*value));
    }
    return 0;
}
