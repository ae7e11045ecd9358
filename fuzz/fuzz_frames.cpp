// Session frames from untrusted bytes: decoding never reads past the input, and every accepted
// frame encodes back to exactly the bytes it came from.

#include <korvan/transport/wire/frame.hpp>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvan::transport::SessionFrame;
    const auto frame = SessionFrame::decode({data, size});
    if (!frame) {
        return 0;
    }
    const auto encoded = frame->encode();
    if (!encoded || encoded->size() != size || std::memcmp(encoded->data(), data, size) != 0) {
        __builtin_trap();
    }
    return 0;
}
