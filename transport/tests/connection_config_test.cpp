/*
 * Checks the validation and jitter of ReconnectPolicy and the reading of a LinkLayout from a byte.
 * The validation rows each change a default policy and compare the resulting text, which pins the
 * wording of the errors as well as the order of the checks. Jitter is tested with given random
 * values for exact results, and with drawn ones for the range.
 */
#include <korvan/transport/connection/connection_config.hpp>

#include <gtest/gtest.h>

#include <string>

namespace korvan::transport {
namespace {

using namespace std::chrono_literals;

// Turns success and failure alike into text, so one expected column serves both kinds of row.
std::string verdict(const ReconnectPolicy& policy) {
    auto checked = policy.validate();
    return checked ? std::string("ok") : to_string(checked.error());
}

TEST(ReconnectPolicy, ValidationReportsTheFirstFailingCheck) {
    const std::string delays =
        "connection protocol failed: reconnect delays and attempt timeout must be positive, with "
        "max delay at least initial";
    const std::string attempts =
        "connection protocol failed: reconnect maximum attempts must be positive or unlimited";
    const std::string duration =
        "connection protocol failed: reconnect maximum duration must be positive or unlimited";
    const std::string heartbeat = "connection protocol failed: heartbeat interval and timeout "
                                  "must be positive when heartbeats are enabled";
    struct Case {
        const char* name;
        void (*change)(ReconnectPolicy&);
        std::string expected;
    };
    // Rows rely on the defaults they leave alone: "max below initial" sets only max_delay, so it
    // fails validation only while the default initial_delay is above 249 ms.
    const Case cases[] = {
        {"client values", [](ReconnectPolicy&) {}, "ok"},
        {"max equal to initial", [](ReconnectPolicy& p) { p.max_delay = p.initial_delay; }, "ok"},
        {"max below initial", [](ReconnectPolicy& p) { p.max_delay = 249ms; }, delays},
        {"zero initial", [](ReconnectPolicy& p) { p.initial_delay = 0ms; }, delays},
        {"zero attempt timeout", [](ReconnectPolicy& p) { p.attempt_timeout = 0ms; }, delays},
        {"several faults",
         [](ReconnectPolicy& p) {
             // Breaks the delay and the attempt rule at once; expecting the delay message shows
             // that delays are checked first.
             p.initial_delay = 0ms;
             p.max_attempts = 0;
         },
         delays},
        {"zero attempts", [](ReconnectPolicy& p) { p.max_attempts = 0; }, attempts},
        {"unlimited",
         [](ReconnectPolicy& p) {
             // An unset limit means unlimited and is valid, unlike the zero limits in the rows
             // around it.
             p.max_attempts.reset();
             p.max_duration.reset();
         },
         "ok"},
        {"zero duration", [](ReconnectPolicy& p) { p.max_duration = 0ms; }, duration},
        {"zero heartbeat timeout",
         [](ReconnectPolicy& p) {
             // The interval comes first and the timeout second, so this row zeroes the timeout.
             p.heartbeat = HeartbeatPolicy{5s, 0s};
         },
         heartbeat},
        {"zero heartbeat interval",
         [](ReconnectPolicy& p) {
             p.heartbeat = HeartbeatPolicy{0s, 15s};
         },
         heartbeat},
        {"no heartbeat", [](ReconnectPolicy& p) { p.heartbeat.reset(); }, "ok"},
        {"timeout shorter than interval",
         [](ReconnectPolicy& p) {
             // Both values only have to be positive; the timeout may be shorter than the interval.
             p.heartbeat = HeartbeatPolicy{5s, 1s};
         },
         "ok"},
    };
    for (const auto& row : cases) {
        // A new policy for each row, so that no change carries over to the next.
        ReconnectPolicy policy;
        row.change(policy);
        EXPECT_EQ(verdict(policy), row.expected) << row.name;
    }
}

TEST(ReconnectPolicy, JitterScalesTheDelayByARandomFraction) {
    ReconnectPolicy plain;
    plain.jitter = false;
    EXPECT_EQ(plain.jittered(4s), 4s);
    // Left at its defaults, so the cases below also need jitter to be on by default.
    ReconnectPolicy jittered;
    struct Case {
        std::uint64_t random;
        Duration expected;
    };
    // The delay is scaled by random / 2^64: 2^63 is a half and turns 4 s into 2 s, 2^62 is a
    // quarter and gives 1 s.
    const Case cases[] = {
        {0, 0s},
        {std::uint64_t{1} << 63, 2s},
        {std::uint64_t{1} << 62, 1s},
        // Rounds up to 2^64 in the conversion: the factor is 1.
        {~std::uint64_t{0}, 4s},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(jittered.jittered(4s, row.random), row.expected);
    }
    EXPECT_EQ(jittered.jittered(0s), 0s);
    // Without a given random value the result cannot be predicted, so only the range is checked.
    // Both ends belong to it, as the table above reaches 0 s and 4 s.
    for (int i = 0; i < 100; ++i) {
        const auto wait = jittered.jittered(4s);
        EXPECT_GE(wait, 0s);
        EXPECT_LE(wait, 4s);
    }
}

TEST(LinkLayout, UnknownBytesActAsTheSharedBulkLayout) {
    EXPECT_EQ(link_layout_from_byte(0), LinkLayout::SingleLink);
    EXPECT_EQ(link_layout_from_byte(1), LinkLayout::LinkPerLane);
    EXPECT_EQ(link_layout_from_byte(2), LinkLayout::SharedBulkLink);
    // 7 stands for the bytes without a layout of their own: they give the same layout as 2 and no
    // error.
    EXPECT_EQ(link_layout_from_byte(7), LinkLayout::SharedBulkLink);
}

} // namespace
} // namespace korvan::transport
