/*
 * Covers the relay settings from plain checks to running a helper program: slot names, limits,
 * credential texts, the bearer header and the sources a credential can come from. The first tests
 * call the validators directly. The `CredentialSources` fixture instead runs the resolver
 * coroutine on a small runtime and blocks for its result. Errors are compared through
 * `error_text`, which shows both the kind and the message: validators report configuration errors,
 * while a source that fails reports a transport error.
 */
#include <korvan/rt/runtime.hpp>
#include <korvan/transport/relay/relay_config.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace korvan::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The error's own text, without the prefix of its variant.
std::string error_text(const TransportError& error) {
    // The prefix is added here so that a comparison also catches an error with the right text but
    // the wrong kind. Other kinds fall back to `to_string`.
    if (const auto* configuration = std::get_if<TransportError::Configuration>(&error.value)) {
        return "configuration: " + configuration->text;
    }
    if (const auto* transport = std::get_if<TransportError::Transport>(&error.value)) {
        return "transport: " + transport->text;
    }
    return to_string(error);
}

std::shared_ptr<const RelayCredentialSource> value_source(std::string_view text) {
    return std::make_shared<RelayCredentialSource>(
        RelayCredentialSource{RelayCredentialSource::Value{base::SecretString(text)}});
}

TEST(RelayConfig, SlotsAndLimits) {
    struct Case {
        std::string slot;
        bool valid;
    };
    // Whitespace is refused wherever it stands, including the Unicode spaces U+3000 and U+00A0,
    // yet the control byte 0x01 is allowed. The text must also be valid UTF-8: a lone 0xFF, a
    // sequence cut off after 0xC3 and an encoded surrogate all fail, while the complete é passes.
    const std::vector<Case> cases = {
        {std::string(256, 's'), true},
        {std::string(257, 's'), false},
        {"", false},
        {"a b", false},
        {"slot\xE3\x80\x80", false},
        {"tab\tslot", false},
        {"nbsp\xC2\xA0", false},
        {"ctl\x01slot", true},
        {"slot-\xC3\xA9", true},
        {"slot\xFF", false},
        {"slot-\xC3", false},
        {"\xED\xA0\x80", false},
    };
    for (const auto& c : cases) {
        auto checked = validate_relay_slot(c.slot);
        EXPECT_EQ(checked.has_value(), c.valid) << c.slot;
        if (!checked) {
            EXPECT_EQ(error_text(checked.error()), "configuration: relay slot is invalid")
                << c.slot;
        }
    }

    const std::string positive =
        "configuration: relay frame limit and control timeout must be positive";
    auto no_frames = RelayConfig::create("slot", base::SecretString(), 1s, 0, value_source("t"));
    ASSERT_FALSE(no_frames.has_value());
    EXPECT_EQ(error_text(no_frames.error()), positive);
    auto no_time = RelayConfig::create("slot", base::SecretString(), 0s, 10, value_source("t"));
    ASSERT_FALSE(no_time.has_value());
    EXPECT_EQ(error_text(no_time.error()), positive);
    // Slot, timeout and frame limit are all invalid here, and the slot is the one reported, which
    // fixes the order of the checks.
    auto bad_slot = RelayConfig::create("", base::SecretString(), 0s, 0, value_source("t"));
    ASSERT_FALSE(bad_slot.has_value());
    EXPECT_EQ(error_text(bad_slot.error()), "configuration: relay slot is invalid");

    // One nanosecond is enough to count as a positive timeout. The secret passed in is not kept:
    // `discarded_secret` comes back empty.
    auto made =
        RelayConfig::create("slot", base::SecretString("hunter2"), 1ns, 65535, value_source("t"));
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->discarded_secret.empty());
    EXPECT_EQ(made->frame_limit, 65535u);
}

TEST(RelayConfig, CredentialTexts) {
    const std::string refused =
        "configuration: relay credential must be 1-4096 visible ASCII bytes";
    struct Case {
        std::string input;
        std::optional<std::string> output;
    };
    // Whitespace is trimmed at the ends only, so an inner space is refused, and a text of nothing
    // but whitespace ends up empty and fails too.
    const std::vector<Case> cases = {
        {"  ticket-1\n", "ticket-1"},
        {std::string(4096, 'x'), std::string(4096, 'x')},
        {std::string(4097, 'x'), std::nullopt},
        // The length counts before trimming.
        {std::string(4095, 'x') + "  ", std::nullopt},
        {"inner space", std::nullopt},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"del\x7F", std::nullopt},
        {"high\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        auto checked = validate_relay_credential(base::SecretString(c.input));
        ASSERT_EQ(checked.has_value(), c.output.has_value()) << c.input.substr(0, 20);
        if (checked) {
            EXPECT_EQ(checked->view(), *c.output);
            // The result must have no spare room beyond its text, which a string trimmed in place
            // would still have.
            EXPECT_EQ(checked->capacity(), c.output->size());
        } else {
            EXPECT_EQ(error_text(checked.error()), refused);
        }
    }
}

TEST(RelayConfig, BearerHeaderValue) {
    struct Case {
        std::string credential;
        bool safe;
    };
    // This check is looser than the one for credentials: a tab or a byte above 0x7F may be in a
    // header value, but a newline, which would end the header line, and DEL may not.
    const std::vector<Case> cases = {
        {"abc", true}, {"a\tb", true}, {"a\x80z", true}, {"a\nb", false}, {"a\x7F", false},
    };
    for (const auto& c : cases) {
        auto value = bearer_header_value(c.credential);
        ASSERT_EQ(value.has_value(), c.safe) << c.credential;
        if (value) {
            EXPECT_EQ(value->view(), "Bearer " + c.credential);
            // The header value contains the credential, so it has to stay a secret string whose
            // debug form shows nothing of it.
            EXPECT_EQ(value->debug_string(), "SecretString([REDACTED])");
        } else {
            EXPECT_EQ(error_text(value.error()),
                      "configuration: relay credential is not header-safe");
        }
    }
}

class CredentialSources : public ::testing::Test {
protected:
    CredentialSources() : runtime_(std::move(*rt::Runtime::start({.worker_threads = 1}))) {}

    // Runs the resolver to its end on the runtime and returns its own result, with the outer one
    // from `block_on` unwrapped. The 10 s limit is longer than the 5 s default of `shell`, so a
    // command's own timeout is reported first.
    std::expected<base::SecretString, TransportError> resolve(RelayCredentialSource::Kind kind) {
        auto source =
            std::make_shared<RelayCredentialSource>(RelayCredentialSource{std::move(kind)});
        return runtime_.block_on(resolve_relay_credential(source), 10s).value();
    }

    static RelayCredentialSource::Command shell(std::string script, Duration timeout = 5s) {
        return {"/bin/sh", {"-c", std::move(script)}, timeout};
    }

    rt::Runtime runtime_;
};

TEST_F(CredentialSources, ValueFileAndCallback) {
    // A fixed value is handed over as it is, spaces included, whereas the text of a callback is
    // trimmed and checked further down.
    auto value = resolve(RelayCredentialSource::Value{base::SecretString(" spaced ")});
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->view(), " spaced ");

    auto file = resolve(RelayCredentialSource::File{"/etc/hostname"});
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(error_text(file.error()),
              "transport: relay credential source file could not be read");

    // A lambda coroutine reads its captures from the closure object and not from its own frame, so
    // the closure must outlive the run. `resolve` holds the source until `block_on` has returned.
    auto yields = [](std::optional<std::string> text) {
        return RelayCredentialSource::Callback{
            [text]() -> asio::awaitable<std::optional<base::SecretString>> {
                if (!text) {
                    co_return std::nullopt;
                }
                co_return base::SecretString(*text);
            }};
    };
    auto nothing = resolve(yields(std::nullopt));
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(error_text(nothing.error()), "transport: relay credential source callback failed");
    auto trimmed = resolve(yields(" ticket "));
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->view(), "ticket");
    // The same kind of text that the validator calls a configuration error becomes a transport
    // error when a source delivers it.
    auto invalid = resolve(yields("two words"));
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(error_text(invalid.error()),
              "transport: relay credential source returned invalid data");
}

// The credential helper inherits its three standard descriptors and nothing else of this
// process, even a descriptor opened without close-on-exec.
TEST_F(CredentialSources, ACommandInheritsOnlyItsPipes) {
    // Opened without O_CLOEXEC on purpose, and `dup2` leaves that flag off on the copy too, so a
    // plain fork and exec would pass 57 on to the helper.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // A number far from the ones the shell itself uses while it lists its descriptors.
    const int leaked = ::dup2(opened, 57);
    ::close(opened);
    ASSERT_EQ(leaked, 57);
    // The shell expands the pattern itself, so `self` is the helper process. The names are joined
    // with commas because the output must pass as a credential, which allows no spaces or inner
    // newlines.
    auto listed = resolve(shell("for f in /proc/self/fd/*; do printf '%s,' \"${f##*/}\"; done"));
    ::close(leaked);
    ASSERT_TRUE(listed.has_value());
    // The added comma puts one on both sides of every number, so the search for `,57,` cannot
    // match part of a longer number. Descriptors that the shell opens for itself may follow 0, 1
    // and 2.
    const std::string descriptors = "," + std::string(listed->view());
    EXPECT_TRUE(descriptors.starts_with(",0,1,2,")) << descriptors;
    EXPECT_EQ(descriptors.find(",57,"), std::string::npos) << descriptors;
}

TEST_F(CredentialSources, Commands) {
    struct Case {
        RelayCredentialSource::Command command;
        std::optional<std::string> credential;
        std::string failure;
    };
    const std::string big = "head -c 4096 /dev/zero | tr '\\0' x";
    // Output of 4096 bytes passes and 4097 does not. The row with 100000 bytes must fail on size
    // without waiting for its sleep. A ticket printed before a non-zero exit is not used. `exec
    // >&-` closes the output while the process lives on, so the timeout has to cover the wait for
    // the exit and not just the reading. The octal escape prints the byte 0xFF, which has an error
    // of its own, apart from invalid data.
    const std::vector<Case> cases = {
        {shell("printf 'ticket-7\\n'"), "ticket-7", ""},
        {shell(big), std::string(4096, 'x'), ""},
        {shell("head -c 4097 /dev/zero | tr '\\0' x"), std::nullopt, "was too large"},
        {shell("head -c 100000 /dev/zero | tr '\\0' x; sleep 30"), std::nullopt, "was too large"},
        {shell("printf 'ticket'; exit 1"), std::nullopt, "command was unsuccessful"},
        {shell("exit 0"), std::nullopt, "returned invalid data"},
        {shell("printf '\\377'"), std::nullopt, "was not UTF-8"},
        {shell("exec >&-; sleep 30", 200ms), std::nullopt, "command timed out"},
        {shell("printf t", 0s), std::nullopt, "command timeout is invalid"},
        {{"/nonexistent/credential-helper", {}, 5s}, std::nullopt, "command could not be started"},
    };
    for (const auto& c : cases) {
        // The bound of 5 s is far below the 30 s sleeps, so a resolver that waited for such a
        // child would fail here even with the right error.
        const auto started = std::chrono::steady_clock::now();
        auto resolved = resolve(c.command);
        // A child that never ends is killed, not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.command.args.back();
        ASSERT_EQ(resolved.has_value(), c.credential.has_value()) << c.command.args.back();
        if (resolved) {
            EXPECT_EQ(resolved->view(), *c.credential);
        } else {
            EXPECT_EQ(error_text(resolved.error()),
                      "transport: relay credential source " + c.failure)
                << c.command.args.back();
        }
    }
}

} // namespace
} // namespace korvan::transport
