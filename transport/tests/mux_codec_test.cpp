#include <korvan/rt/semaphore.hpp>
#include <korvan/transport/service/mux_codec.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvan::transport {
namespace {

std::vector<std::uint8_t> line_of(std::size_t content, bool newline = true) {
    std::vector<std::uint8_t> line(content, 'x');
    if (newline) {
        line.push_back('\n');
    }
    return line;
}

std::string text_of(const std::expected<std::optional<AssembledMuxLine>, MuxLineError>& pushed) {
    if (!pushed) {
        return to_string(pushed.error());
    }
    return *pushed ? "line of " + std::to_string((*pushed)->line.size()) : "incomplete";
}

Bytes packet(std::uint64_t id, std::uint32_t index, std::uint32_t count, std::size_t length = 1) {
    return write_mux_line_packet(id, index, count, std::vector<std::uint8_t>(length, '\n'));
}

TEST(MuxLines, SplitCutsLinesIntoFrameChunks) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> parts;
    };
    const Case cases[] = {
        {0, {0}},
        {49132, {49132}},
        {49133, {49132, 1}},
    };
    for (const auto& row : cases) {
        const std::vector<std::uint8_t> line(row.length, 'a');
        auto packets = split_mux_line(7, line).value();
        std::vector<std::size_t> parts;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const auto& p = packets[i];
            EXPECT_EQ(p.text().substr(0, 4), "ZRNL");
            EXPECT_EQ(p.data()[11], 7);
            EXPECT_EQ(p.data()[15], i);
            EXPECT_EQ(p.data()[19], packets.size());
            parts.push_back(p.size() - 20);
        }
        EXPECT_EQ(parts, row.parts);
    }
    EXPECT_EQ(split_mux_line(1, line_of(16777216)).value().size(), 342u);
    EXPECT_EQ(to_string(split_mux_line(1, line_of(16777217)).error()),
              "mux line is too large: 16777218");
    EXPECT_EQ(to_string(split_mux_line(1, line_of(16777217, false)).error()),
              "mux line is too large: 16777217");
}

TEST(MuxLines, AssemblerRefusesMalformedPackets) {
    MuxLineAssembler assembler;
    auto bad_magic = packet(1, 0, 1);
    auto changed = std::vector<std::uint8_t>(bad_magic.data(), bad_magic.data() + bad_magic.size());
    changed[0] = 'X';
    struct Case {
        const char* name;
        Bytes packet;
        std::string expected;
    };
    const Case cases[] = {
        {"19 bytes", Bytes(std::vector<std::uint8_t>(19, 0)), "invalid mux line packet"},
        {"magic", Bytes(std::move(changed)), "invalid mux line packet"},
        {"count 0", packet(1, 0, 0), "invalid mux line packet"},
        {"index equal to count", packet(1, 2, 2), "invalid mux line packet"},
        {"count 684", packet(1, 0, 684), "invalid mux line packet"},
        {"count 683", packet(1, 682, 683), "incomplete"},
        {"same index twice", packet(1, 682, 683), "invalid mux line packet"},
        {"other count", packet(1, 0, 682), "invalid mux line packet"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(text_of(assembler.push(Lane::Control, row.packet, {})), row.expected) << row.name;
    }
    EXPECT_EQ(text_of(assembler.push(Lane::Bulk, packet(1, 0, 683), {})),
              "invalid mux line packet");
    EXPECT_EQ(assembler.incomplete_lines(), 1u);
    EXPECT_EQ(assembler.buffered(), 1u);
}

TEST(MuxLines, AssemblerPutsPartsBackInOrder) {
    MuxLineAssembler assembler;
    const auto line = line_of(60000);
    auto packets = split_mux_line(3, line).value();
    EXPECT_EQ(text_of(assembler.push(Lane::Bulk, packets[1], {})), "incomplete");
    auto done = assembler.push(Lane::Bulk, packets[0], {}).value();
    EXPECT_EQ(done->line.span().size(), line.size());
    EXPECT_TRUE(std::equal(line.begin(), line.end(), done->line.data()));
    EXPECT_EQ(done->lane, Lane::Bulk);
    EXPECT_TRUE(done->charges.empty()); // each part gave its charge back when stored
    EXPECT_EQ(assembler.buffered(), 0u);
    // An empty line completes at once; a line id may be used again.
    EXPECT_EQ(text_of(assembler.push(Lane::Bulk, split_mux_line(3, {}).value()[0], {})),
              "line of 0");
}

TEST(MuxLines, AssemblerBoundsIncompleteLinesAndTheirBytes) {
    MuxLineAssembler assembler;
    for (std::uint64_t id = 0; id < 256; ++id) {
        EXPECT_EQ(text_of(assembler.push(Lane::Control, packet(id, 0, 2), {})), "incomplete");
    }
    EXPECT_EQ(text_of(assembler.push(Lane::Control, packet(999, 0, 1), {})),
              "too many incomplete mux lines");
    EXPECT_EQ(text_of(assembler.push(Lane::Control, packet(5, 1, 2), {})), "line of 2");

    // The largest line the client accepts completes; one byte more of a part cannot.
    MuxLineAssembler big;
    const auto largest = line_of(33554432);
    const std::uint32_t count = 683;
    std::size_t offset = 0;
    std::string last;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t length = std::min<std::size_t>(largest.size() - offset, 49132);
        last = text_of(big.push(
            Lane::Bulk,
            write_mux_line_packet(1, i, count, std::span(largest).subspan(offset, length)), {}));
        offset += length;
    }
    EXPECT_EQ(last, "line of 33554433");
    // A completed line of the same size without its newline is too large.
    MuxLineAssembler no_newline;
    const auto plain = line_of(33554433, false);
    offset = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t length = std::min<std::size_t>(plain.size() - offset, 49132);
        last = text_of(no_newline.push(
            Lane::Bulk,
            write_mux_line_packet(2, i, count, std::span(plain).subspan(offset, length)), {}));
        offset += length;
    }
    EXPECT_EQ(last, "mux line is too large: 33554433");
    // A part that would take a line past the limit is refused with the would-be total.
    MuxLineAssembler small(49132 * 2);
    EXPECT_EQ(text_of(small.push(Lane::Bulk, packet(1, 0, 2, 49132), {})), "incomplete");
    EXPECT_EQ(text_of(small.push(Lane::Bulk, packet(1, 1, 2, 49132), {})), "line of 98264");
    MuxLineAssembler tight(49132 + 10);
    EXPECT_EQ(text_of(tight.push(Lane::Bulk, packet(1, 0, 2, 49132), {})), "incomplete");
    EXPECT_EQ(text_of(tight.push(Lane::Bulk, packet(1, 1, 2, 11), {})),
              "mux line is too large: 49143");
    EXPECT_EQ(tight.incomplete_lines(), 1u);
}

// Each stored part gives its inbound budget back: a line larger than its lane's budget can
// complete, and lines a peer never finishes do not pin the shared budget. The assembler's own
// bound on what incomplete lines hold stands in for the budget.
TEST(MuxLines, StoredPartsGiveTheirInboundBudgetBack) {
    rt::Semaphore budget(3 * max_mux_part_size);
    MuxLineAssembler assembler;
    const std::vector<std::uint8_t> part(max_mux_part_size, 'b');
    for (std::uint32_t index = 0; index < 5; ++index) {
        auto permit = budget.try_acquire(part.size());
        ASSERT_TRUE(permit.has_value()) << "part " << index << " found the budget held";
        InboundCharge charge;
        charge.permits.push_back(std::move(*permit));
        auto pushed =
            assembler.push(Lane::Bulk, write_mux_line_packet(8, index, 5, part), std::move(charge));
        ASSERT_TRUE(pushed.has_value());
        EXPECT_EQ(pushed->has_value(), index == 4);
    }
    EXPECT_EQ(budget.available(), 3 * max_mux_part_size);
}

std::string attach_text(const std::expected<std::optional<Bytes>, MuxLineError>& pushed) {
    if (!pushed) {
        return to_string(pushed.error());
    }
    return *pushed ? "line " + std::string((*pushed)->text()) : "incomplete";
}

// The attach stream's lines: cut at every byte position and put back, with an unchecked
// splitter that takes lines past the mux client's own limit.
TEST(AttachLines, SplitAtEveryByteReassembles) {
    const std::string text = R"({"cmd":"attach-surface","id":4})"
                             "\n";
    std::vector<std::uint8_t> line(text.begin(), text.end());
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        // Two parts of arbitrary sizes: the assembler takes what the packets say.
        const auto head = std::span(line).first(cut);
        const auto tail = std::span(line).subspan(cut);
        AttachLineAssembler assembler;
        EXPECT_EQ(attach_text(assembler.push(Lane::Bulk, write_mux_line_packet(9, 1, 2, tail))),
                  "incomplete");
        EXPECT_EQ(attach_text(assembler.push(Lane::Bulk, write_mux_line_packet(9, 0, 2, head))),
                  "line " + text)
            << cut;
        EXPECT_EQ(assembler.incomplete_lines(), 0u);
        EXPECT_EQ(assembler.buffered(), 0u);
    }
    EXPECT_EQ(split_mux_line_unchecked(1, line_of(16777217)).size(), 342u);
    EXPECT_EQ(split_mux_line_unchecked(1, {}).size(), 1u);
}

TEST(AttachLines, OnePartLineIsThePacketsOwnBytes) {
    AttachLineAssembler assembler;
    const Bytes one = write_mux_line_packet(3, 0, 1, line_of(5));
    auto pushed = assembler.push(Lane::Interactive, one);
    ASSERT_TRUE(pushed && *pushed);
    EXPECT_EQ((*pushed)->data(), one.data() + 20);
    EXPECT_EQ((*pushed)->size(), 6u);
}

TEST(AttachLines, InterleavedLinesAndPacketFaults) {
    AttachLineAssembler assembler;
    // Two lines whose parts alternate, on two lanes.
    EXPECT_EQ(attach_text(
                  assembler.push(Lane::Control, write_mux_line_packet(1, 0, 2, line_of(2, false)))),
              "incomplete");
    EXPECT_EQ(attach_text(assembler.push(Lane::Bulk, write_mux_line_packet(2, 1, 2, line_of(0)))),
              "incomplete");
    EXPECT_EQ(
        attach_text(assembler.push(Lane::Bulk, write_mux_line_packet(2, 0, 2, line_of(3, false)))),
        "line xxx\n");
    // A part of line 1 on another lane, with another count, or repeated, is refused and line 1
    // still completes.
    const std::pair<Lane, Bytes> faults[] = {
        {Lane::Bulk, write_mux_line_packet(1, 1, 2, line_of(0))},
        {Lane::Control, write_mux_line_packet(1, 1, 3, line_of(0))},
        {Lane::Control, write_mux_line_packet(1, 0, 2, line_of(0))},
        {Lane::Control, Bytes::copy_of(std::string_view("ZRNL0123456789abcde"))},
        {Lane::Control, Bytes::copy_of(std::string_view("ZRNX00000000000000000001"))},
        {Lane::Control, write_mux_line_packet(5, 0, 0, {})},
        {Lane::Control, write_mux_line_packet(5, 684, 684, {})},
    };
    for (const auto& [lane, bytes] : faults) {
        EXPECT_EQ(attach_text(assembler.push(lane, bytes)), "invalid mux line packet");
    }
    EXPECT_EQ(
        attach_text(assembler.push(Lane::Control, write_mux_line_packet(1, 1, 2, line_of(0)))),
        "line xx\n");
    // Unlike the mux client's assembler, no bound on the count from a line limit.
    EXPECT_EQ(attach_text(assembler.push(Lane::Control, write_mux_line_packet(6, 682, 683, {}))),
              "incomplete");
}

TEST(AttachLines, ByteBoundsRefuseOversizeWithoutHoldingIt) {
    AttachLineAssembler assembler;
    const std::vector<std::uint8_t> part(max_mux_part_size, 'p');
    // One line may hold 32 MiB + 1 bytes: 683 full parts are 33,557,156 bytes, so the part
    // that crosses the limit is refused and not kept.
    std::string refused;
    for (std::uint32_t index = 0; index < 683; ++index) {
        auto pushed = assembler.push(Lane::Bulk, write_mux_line_packet(1, index, 683, part));
        if (!pushed) {
            refused = to_string(pushed.error());
            EXPECT_EQ(index, 682u);
            break;
        }
    }
    EXPECT_EQ(refused, "mux line is too large: " + std::to_string(683ull * max_mux_part_size));
    EXPECT_EQ(assembler.buffered(), 682ull * max_mux_part_size);
    // All lines together stay under twice that: a second line may not take the total past
    // the shared bound.
    std::uint32_t refused_on = 0;
    for (std::uint64_t id = 2; id <= 3 && refused_on == 0; ++id) {
        for (std::uint32_t index = 0; index < 682; ++index) {
            auto pushed = assembler.push(Lane::Bulk, write_mux_line_packet(id, index, 683, part));
            if (!pushed) {
                refused_on = static_cast<std::uint32_t>(id);
                break;
            }
        }
    }
    EXPECT_EQ(refused_on, 3u);
    EXPECT_LE(assembler.buffered(), max_buffered_mux_bytes);
    EXPECT_GT(assembler.buffered() + max_mux_part_size, max_buffered_mux_bytes);
    // A whole line in one packet is not held, so it still passes.
    EXPECT_EQ(attach_text(assembler.push(Lane::Bulk, write_mux_line_packet(4, 0, 1, line_of(1)))),
              "line x\n");
    // 256 incomplete lines at most.
    AttachLineAssembler many;
    for (std::uint64_t id = 0; id < max_incomplete_mux_lines; ++id) {
        ASSERT_TRUE(many.push(Lane::Control, write_mux_line_packet(id, 0, 2, line_of(1))));
    }
    EXPECT_EQ(attach_text(many.push(Lane::Control, write_mux_line_packet(999, 0, 1, line_of(1)))),
              "too many incomplete mux lines");
    EXPECT_EQ(attach_text(many.push(Lane::Control, write_mux_line_packet(7, 1, 2, line_of(0)))),
              "line x\n\n");
}

} // namespace
} // namespace korvan::transport
