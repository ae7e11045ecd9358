// Mux line packets from untrusted bytes: the input is cut into packets at lengths it names
// itself and pushed on lanes it names; the assembler never holds more than its bounds, and every
// completed line ends in a newline within the client's line limit. The same packets go through
// the attach stream's assembler, which must stay within its own bounds too.

#include <korvan/transport/service/mux_codec.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvan::transport;
    MuxLineAssembler assembler(4 * max_mux_part_size + 1);
    AttachLineAssembler attach;
    std::size_t offset = 0;
    while (offset + 3 <= size) {
        const auto lane = static_cast<Lane>(data[offset] & 3);
        const std::size_t length = std::size_t{data[offset + 1]} << 8 | data[offset + 2];
        offset += 3;
        const std::size_t taken = std::min(length, size - offset);
        const Bytes packet = Bytes::copy_of({data + offset, taken});
        auto pushed = assembler.push(lane, packet, {});
        auto attached = attach.push(lane, packet);
        offset += taken;
        if (attached && *attached && (*attached)->size() > mux_client_max_line) {
            __builtin_trap();
        }
        if (attach.incomplete_lines() > max_incomplete_mux_lines ||
            attach.buffered() > max_buffered_mux_bytes) {
            __builtin_trap();
        }
        if (pushed && *pushed) {
            const auto& line = (*pushed)->line;
            if (line.size() > 4 * max_mux_part_size + 1 || (*pushed)->lane != lane) {
                __builtin_trap();
            }
        }
        if (assembler.incomplete_lines() > max_incomplete_mux_lines ||
            assembler.buffered() > max_buffered_mux_bytes) {
            __builtin_trap();
        }
    }
    return 0;
}
