// Feeds arbitrary bytes to the readers of the identity, known-daemon and slot files; whatever
// they accept must write and read back to the same record.

#include <korvan/remote/store.hpp>

#include <cstdlib>

namespace remote = korvan::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = "fuzz.json";

    if (auto daemons = remote::parse_known_daemons(text, file)) {
        auto again = remote::parse_known_daemons(remote::serialize_known_daemons(*daemons), file);
        if (!again || *again != *daemons) {
            std::abort();
        }
    }
    if (auto slots = remote::parse_slot_map(text, file)) {
        auto again = remote::parse_slot_map(remote::serialize_slot_map(*slots), file);
        if (!again || *again != *slots) {
            std::abort();
        }
    }
    if (auto identity = remote::parse_identity(text, file)) {
        auto again = remote::parse_identity(remote::serialize_identity(*identity).view(), file);
        if (!again || !(again->private_key == identity->private_key)) {
            std::abort();
        }
        (void)remote::decode_daemon_public_key(identity->private_key.view());
    }
    return 0;
}
