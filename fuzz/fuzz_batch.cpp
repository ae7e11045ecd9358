// Relay batches from untrusted bytes, under a frame limit taken from the input: every accepted
// batch encodes back to exactly the bytes it came from.

#include <korvan/transport/wire/relay_batch.hpp>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvan::transport;
    if (size < 2) {
        return 0;
    }
    const std::size_t frame_limit = (std::size_t{data[0]} << 8 | data[1]) + 1;
    const auto frames = decode_relay_batch(Bytes::copy_of({data + 2, size - 2}), frame_limit);
    if (!frames) {
        return 0;
    }
    for (const Bytes& frame : *frames) {
        if (frame.empty() || frame.size() > frame_limit) {
            __builtin_trap();
        }
    }
    const auto encoded = encode_relay_batch(*frames);
    if (!encoded || encoded->size() != size - 2 ||
        std::memcmp(encoded->data(), data + 2, size - 2) != 0) {
        __builtin_trap();
    }
    return 0;
}
