/*
 * Checks how a connect ticket travels from a source, through a file, into a cache shared by its
 * copies. A source names a file, `load_connect_ticket` reads and deletes it, and the trimmed text
 * is served until thirty seconds pass on a manual clock or the cache is invalidated. Most tests
 * script the source's answers and count its calls, so a cache hit shows as an unchanged count. The
 * last test puts a fake core behind the source, so each fetch becomes a `tickets.mint` call.
 * Failures are checked both in the returned error and in the cache's `last_error`.
 */
#include <korvan/model/core_calls.hpp>
#include <korvan/model/scripted_core.hpp>
#include <korvan/remote/ticket.hpp>
#include <korvan/rt/runtime.hpp>
#include <korvan/test/test_folder.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace korvan::remote {
namespace {

using namespace std::chrono_literals;
using korvan::test::read_file;
using korvan::test::TestFolder;
using korvan::test::write_file;

// Hands out the given paths (or errors) in turn and counts its calls.
class ListSource final : public ConnectTicketSource {
public:
    void push(std::filesystem::path path) { answers_.emplace_back(std::move(path)); }
    void push_error(RemoteError error) { answers_.emplace_back(std::unexpected(std::move(error))); }

    base::Result<std::filesystem::path, RemoteError> fresh_ticket() override {
        // Counted before the empty check, so an unscripted request shows in the count too, and its
        // error text shows up in the failing test.
        ++calls;
        if (answers_.empty()) {
            return std::unexpected(RemoteError::of("no ticket scripted"));
        }
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

    // Atomic because loads may reach the source from threads other than the test's own.
    std::atomic<int> calls{0};

private:
    std::deque<base::Result<std::filesystem::path, RemoteError>> answers_;
};

struct Fixture {
    TestFolder folder;
    rt::ManualClock clock;
    std::shared_ptr<ListSource> source = std::make_shared<ListSource>();
    // Built from `source` and `clock`, so it must stay declared after both: members are
    // initialized in declaration order.
    ConnectTicketCache cache{source, clock.clock()};

    // Writes the file and queues its path, so tickets are handed out in the order of these calls.
    std::filesystem::path ticket(std::string_view name, std::string_view content) {
        const auto path = folder / name;
        write_file(path, content);
        source->push(path);
        return path;
    }
};

TEST(ConnectTicket, ReadDeletedAndCachedForThirtySeconds) {
    Fixture f;
    const auto first = f.ticket("connect-a.ticket", "  tic ket\r\n");
    const auto second = f.ticket("connect-b.ticket", "second");

    const auto loaded = load_connect_ticket(f.cache);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(loaded->view(), "tic ket"); // a space inside passes unchanged
    EXPECT_FALSE(std::filesystem::exists(first));

    f.clock.advance(5s);
    EXPECT_EQ(load_connect_ticket(f.cache)->view(), "tic ket");
    // Brings the total to 29.9 s, not 29.9 s more. The load at 5 s must not have renewed the
    // lifetime, or the ticket would outlive the 30 s mark below.
    f.clock.advance(29900ms - 5s);
    EXPECT_EQ(load_connect_ticket(f.cache)->view(), "tic ket");
    EXPECT_EQ(f.source->calls, 1);
    // The second file is still there because a cache hit neither asks the source nor touches a
    // file.
    EXPECT_TRUE(std::filesystem::exists(second));

    // At exactly 30 s the ticket has already expired: the age limit is exclusive.
    f.clock.advance(100ms); // 30 s after the read
    EXPECT_EQ(load_connect_ticket(f.cache)->view(), "second");
    EXPECT_EQ(f.source->calls, 2);
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_EQ(f.cache.last_error(), std::nullopt);
}

TEST(ConnectTicket, CopiesShareTheStateAndInvalidateAsksAgain) {
    Fixture f;
    f.ticket("one", "first");
    f.ticket("two", "second");
    const ConnectTicketCache copy = f.cache;
    EXPECT_EQ(load_connect_ticket(copy)->view(), "first");
    EXPECT_EQ(load_connect_ticket(f.cache)->view(), "first");
    // Invalidating through the const copy empties the original's cache as well; the clock has not
    // moved, so expiry cannot explain the second fetch.
    copy.invalidate();
    EXPECT_EQ(load_connect_ticket(f.cache)->view(), "second");
    EXPECT_EQ(f.source->calls, 2);
}

struct BadFileCase {
    std::string_view name;
    std::string content;
    std::string text; // the full failure text
};

TEST(ConnectTicket, BadFilesAreDeletedAndLeaveTheirText) {
    // The size limit applies before trimming: 4000 spaces and 97 letters make 4097 bytes and fail,
    // though only 97 would remain. UTF-8 errors give the zero-based offset where the bad sequence
    // starts: "tick" fills bytes 0 to 3, so 0xff is at 4, and the cut-off three-byte sequence
    // after "ticket" is reported at 6, not at the end of the input.
    const BadFileCase cases[] = {
        {"too large", std::string(4097, 'a'), "connect ticket is larger than 4096 bytes"},
        {"too large after trimming", std::string(4000, ' ') + std::string(97, 'a'),
         "connect ticket is larger than 4096 bytes"},
        {"only white space", " \t\r\n\xe3\x80\x80 ", "connect ticket file is empty"},
        {"empty", "", "connect ticket file is empty"},
        {"not UTF-8", "tick\xff", "connect ticket is not UTF-8: invalid UTF-8 at byte 4"},
        {"truncated sequence", "ticket\xe3\x80",
         "connect ticket is not UTF-8: invalid UTF-8 at byte 6"},
    };
    for (const BadFileCase& row : cases) {
        SCOPED_TRACE(row.name);
        Fixture f;
        const auto path = f.ticket("connect-m.ticket", row.content);
        const auto loaded = load_connect_ticket(f.cache);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().full_text(), row.text);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(f.cache.last_error(), row.text);

        // The failure does not stick: the next load asks the source again.
        f.ticket("connect-n.ticket", "good");
        EXPECT_EQ(load_connect_ticket(f.cache)->view(), "good");
        EXPECT_EQ(f.cache.last_error(), std::nullopt);
        // One call for the bad file and one for the good one.
        EXPECT_EQ(f.source->calls, 2);
    }
}

TEST(ConnectTicket, LimitAndTrimmingEdges) {
    Fixture f;
    f.ticket("exact", std::string(4096, 'x'));
    EXPECT_EQ(load_connect_ticket(f.cache)->size(), 4096U);
    // Without this the ticket of 4096 bytes, still fresh on the unmoved clock, would be returned
    // again.
    f.cache.invalidate();
    // Unicode white space (an ideographic space, a no-break space) is trimmed as well.
    f.ticket("unicode", "\xe3\x80\x80\xc2\xa0t\xc3\xa9\xc2\xa0\n");
    // Four spaces or line breaks go, from both ends, while the two-byte letter next to them stays
    // whole.
    EXPECT_EQ(load_connect_ticket(f.cache)->view(), "t\xc3\xa9");
}

TEST(ConnectTicket, MissingFileAndFailingSource) {
    Fixture f;
    const auto missing = f.folder / "connect-gone.ticket";
    // Pushed directly, since `ticket` would create the file.
    f.source->push(missing);
    const auto loaded = load_connect_ticket(f.cache);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "could not read the connect ticket " + missing.string());
    // `message` is the headline alone; `last_error` holds the full text, with the cause after a
    // colon.
    EXPECT_EQ(f.cache.last_error(), "could not read the connect ticket " + missing.string() +
                                        ": No such file or directory");

    // The source's own failure touches no file and replaces the text; invalidate keeps it.
    const auto bystander = f.folder / "connect-other.ticket";
    write_file(bystander, "other");
    f.source->push_error(RemoteError::caused_by("mint failed", "core: not_logged_in"));
    const auto failed = load_connect_ticket(f.cache);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "mint failed");
    EXPECT_EQ(f.cache.last_error(), "mint failed: core: not_logged_in");
    f.cache.invalidate();
    EXPECT_EQ(f.cache.last_error(), "mint failed: core: not_logged_in");
    EXPECT_EQ(read_file(bystander), "other");
}

TEST(ConnectTicket, AFailureDropsTheCachedTicket) {
    Fixture f;
    f.ticket("a", "first");
    ASSERT_TRUE(load_connect_ticket(f.cache));
    // Past the 30 s lifetime, so the next load has to reach the source and meet its error.
    f.clock.advance(31s);
    f.source->push_error(RemoteError::of("offline"));
    ASSERT_FALSE(load_connect_ticket(f.cache));
    // The stale ticket is gone with the failure: the next load asks the source, never hands it out.
    f.ticket("b", "second");
    EXPECT_EQ(load_connect_ticket(f.cache)->view(), "second");
}

TEST(ConnectTicket, ConcurrentRequestsShareOneFreshTicket) {
    Fixture f;
    // Only one answer is scripted: a second fetch would put "no ticket scripted" into one of the
    // results.
    f.ticket("only", "shared");
    std::vector<std::thread> threads;
    std::vector<std::string> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // `i` is captured by value, so each thread writes its own element; `seen` already has its
        // full size and never reallocates under them.
        threads.emplace_back([&, i] {
            auto ticket = load_connect_ticket(f.cache);
            seen[i] = ticket ? std::string(ticket->view()) : ticket.error().full_text();
        });
    }
    // All threads must finish before `seen` is read and before the fixture they refer to goes
    // away.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(f.source->calls, 1);
    EXPECT_EQ(seen, std::vector<std::string>(4, "shared"));
}

TEST(ConnectTicket, CredentialFetchesOnTheBlockingPool) {
    auto runtime = rt::Runtime::start({.worker_threads = 2, .thread_name = "korvan-remote"});
    ASSERT_TRUE(runtime);
    Fixture f;
    f.ticket("a", "relay-ticket\n");
    const ConnectTicketCredential credential = connect_ticket_credential(f.cache);

    auto first = runtime->block_on(credential(), 10s);
    ASSERT_TRUE(first);
    // Two layers: the outer result tells whether `block_on` delivered, the inner one whether the
    // credential gave a ticket. The failing case below passes the first check and not the second.
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->view(), "relay-ticket");

    // A failed read yields none; its text stays with the cache.
    f.cache.invalidate();
    f.ticket("b", "   ");
    auto second = runtime->block_on(credential(), 10s);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(f.source->calls, 2);
    EXPECT_EQ(f.cache.last_error(), "connect ticket file is empty");
}

// Mints a ticket through the core on every call, as the app's source does after its first one.
class MintingSource final : public ConnectTicketSource {
public:
    MintingSource(model::CoreApi& core, std::string machine_id)
        : core_(core), machine_id_(std::move(machine_id)) {}

    base::Result<std::filesystem::path, RemoteError> fresh_ticket() override {
        // The file name depends on the machine id alone, so every mint for "mac-7" asks for
        // "connect-mac-7.ticket" again.
        auto minted = model::tickets_mint(core_, machine_id_, "connect-" + machine_id_ + ".ticket");
        if (!minted) {
            return std::unexpected(RemoteError::of(minted.error().to_string()));
        }
        return std::filesystem::path(minted->path);
    }

private:
    // Held by reference: the core must outlive this source and any cache that shares it.
    model::CoreApi& core_;
    std::string machine_id_;
};

// Writes each minted ticket into its tickets folder under the asked name, like the core.
class TicketCore final : public model::CoreApi {
public:
    explicit TicketCore(std::filesystem::path tickets) : tickets_(std::move(tickets)) {}

    std::expected<model::Json, model::CoreErr> call(std::string_view method,
                                                    model::Json params) override {
        // Logged before the method is checked, so calls that are refused count as well.
        log.push_back({std::string(method), params});
        if (method != "tickets.mint") {
            return std::unexpected(model::CoreErr("unknown_method", std::string(method)));
        }
        const auto path = tickets_ / params.at("write_to").get<std::string>();
        // The number tells the mints apart, "ticket-1" then "ticket-2"; the line break is left for
        // the loader to trim.
        write_file(path, "ticket-" + std::to_string(++minted) + "\n");
        return model::Json{{"path", path.string()},
                           {"expires_at_unix", 1'900'000'000},
                           {"relay_url", "wss://relay.example"}};
    }

    std::vector<model::ScriptedCore::Call> log;
    int minted = 0;

private:
    std::filesystem::path tickets_;
};

TEST(ConnectTicket, MintsThroughTheCoreWhenAsked) {
    TestFolder folder;
    TicketCore core(folder.path());
    rt::ManualClock clock;
    ConnectTicketCache cache(std::make_shared<MintingSource>(core, "mac-7"), clock.clock());

    EXPECT_EQ(load_connect_ticket(cache)->view(), "ticket-1");
    EXPECT_EQ(load_connect_ticket(cache)->view(), "ticket-1");
    ASSERT_EQ(core.log.size(), 1U);
    // The source passes only the machine id and file name; `tickets_mint` adds the "connect"
    // permission.
    EXPECT_EQ(
        core.log[0].params.dump(),
        R"({"permission":"connect","target_machine_id":"mac-7","write_to":"connect-mac-7.ticket"})");
    EXPECT_FALSE(std::filesystem::exists(folder / "connect-mac-7.ticket"));

    clock.advance(30s);
    EXPECT_EQ(load_connect_ticket(cache)->view(), "ticket-2");
    cache.invalidate();
    EXPECT_EQ(load_connect_ticket(cache)->view(), "ticket-3");
    // Four loads but three mints: the second load was served from the cache, the others followed a
    // cold start, expiry and `invalidate`.
    EXPECT_EQ(core.log.size(), 3U);

    // A core that refuses: its error is the failure text, and nothing is read.
    model::ScriptedCore refusing;
    refusing.reply("tickets.mint", std::unexpected(model::CoreErr(
                                       "not_logged_in", "auth.login has not been called")));
    ConnectTicketCache refused(std::make_shared<MintingSource>(refusing, "mac-7"), clock.clock());
    ASSERT_FALSE(load_connect_ticket(refused));
    // The source flattens the core's error into one message, its code and text joined by a colon,
    // and the cache keeps it unchanged.
    EXPECT_EQ(refused.last_error(), "not_logged_in: auth.login has not been called");
}

} // namespace
} // namespace korvan::remote
