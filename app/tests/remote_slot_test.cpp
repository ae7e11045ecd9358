// The pane slot between a session and its pane, the links store on disk and the file names the
// app picks in the tickets folder.

#include <korvan/app/remote/links_store.hpp>
#include <korvan/app/remote/names.hpp>
#include <korvan/app/remote/slot.hpp>
#include <korvan/test/test_folder.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>

namespace korvan::app {
namespace {

namespace fs = std::filesystem;
using Size = std::pair<std::uint16_t, std::uint16_t>;

// Takes the session's place behind the slot: both calls succeed and append to a list, so a test
// can see what reached the session and in which order. The lock covers the appends alone; the
// tests read the lists directly once the calls that fill them have returned.
class RecordingInput final : public RemoteInput {
public:
    std::expected<void, RemoteError> send_input(std::string_view bytes) override {
        const std::lock_guard guard(lock);
        // The view belongs to the caller, so the bytes are kept as an owned string.
        writes.emplace_back(bytes);
        return {};
    }
    std::expected<void, RemoteError> resize(std::uint16_t cols, std::uint16_t rows) override {
        const std::lock_guard guard(lock);
        sizes.emplace_back(cols, rows);
        return {};
    }
    std::mutex lock;
    std::vector<std::string> writes;
    std::vector<Size> sizes;
};

TEST(RemoteTerminalSlot, ResizesAreClampedStoredAndPassedOnOnlyWhenTheyChange) {
    auto slot = std::make_shared<RemoteTerminalSlot>(80, 24);
    auto input = std::make_shared<RecordingInput>();
    // Attaching at the slot's own 80x24 sends no resize, which leaves the list below with nothing
    // but what the host asks for.
    EXPECT_EQ(slot->attach_input(input, 80, 24), 1U);
    RemoteTerminalHost host(slot);
    // One column and no rows are raised to the smallest size, 2x1. The repeat clamps to 2x1 again,
    // equals the stored size and still succeeds, but the input hears of it once.
    EXPECT_TRUE(host.resize(1, 0, 8, 16).has_value());
    EXPECT_TRUE(host.resize(1, 0, 8, 16).has_value());
    EXPECT_EQ(input->sizes, (std::vector<Size>{{2, 1}}));
    EXPECT_EQ(slot->size(), (RemoteTerminalSlot::Size{2, 1}));
}

TEST(RemoteTerminalSlot, ASizeStoredWhileDetachedReachesTheNextAttach) {
    auto slot = std::make_shared<RemoteTerminalSlot>(80, 24);
    RemoteTerminalHost host(slot);
    // With no input attached the resize still succeeds: the size is kept in the slot for later.
    EXPECT_TRUE(host.resize(120, 40, 8, 16).has_value());
    auto input = std::make_shared<RecordingInput>();
    // The attach is made at 80x24 while the slot holds 120x40, so attaching itself sends the one
    // resize.
    slot->attach_input(input, 80, 24);
    EXPECT_EQ(input->sizes, (std::vector<Size>{{120, 40}}));
    // An attach already made at the stored size needs no resize.
    auto second = std::make_shared<RecordingInput>();
    slot->attach_input(second, 120, 40);
    EXPECT_TRUE(second->sizes.empty());
}

TEST(RemoteTerminalSlot, GenerationsCountAttachesAndOnlyTheLiveOneHoldsTheSlot) {
    auto slot = std::make_shared<RemoteTerminalSlot>(2, 1);
    auto first = std::make_shared<RecordingInput>();
    auto second = std::make_shared<RecordingInput>();
    EXPECT_EQ(slot->attach_input(first, 2, 1), 1U);
    // The second attach takes over without a detach in between. A session that still holds number
    // 1 can learn from holds_generation that it was replaced.
    EXPECT_EQ(slot->attach_input(second, 2, 1), 2U);
    EXPECT_FALSE(slot->holds_generation(1));
    EXPECT_TRUE(slot->holds_generation(2));
    RemoteTerminalHost host(slot);
    host.write("x");
    EXPECT_TRUE(first->writes.empty());
    EXPECT_EQ(second->writes, std::vector<std::string>{"x"});
    // Detaching leaves no generation live but does not reset the count: the next attach gets 3, so
    // an old number can't match again.
    slot->detach_input();
    EXPECT_FALSE(slot->holds_generation(2));
    EXPECT_FALSE(slot->is_connected());
    // Text written while nothing is attached is lost, not queued for the next input.
    host.write("dropped");
    EXPECT_EQ(slot->attach_input(first, 2, 1), 3U);
    EXPECT_TRUE(slot->is_connected());
    // Closed for good: writes go nowhere and the slot no longer counts as connected.
    slot->close();
    host.write("after close");
    // This covers both writes: "dropped" was not delivered when the first input came back, and
    // "after close" went nowhere although that input was attached.
    EXPECT_TRUE(first->writes.empty());
    EXPECT_FALSE(slot->is_connected());
    EXPECT_TRUE(host.is_closed());
}

// Binary mode keeps the bytes as they are on disk, which matters for content that isn't text. A
// missing file reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The fields not passed in are the same in every link, so comparing whole links shows a change in
// the machine, the enrolment or the invitation.
model::RemoteLink link_of(std::string machine, bool enrolled, std::optional<std::string> invite) {
    return model::RemoteLink{std::move(machine),
                             "Mac",
                             "wss://r.invalid/v2/relay",
                             "slot-1",
                             std::move(invite),
                             "fp-1",
                             enrolled};
}

TEST(LinksStore, AMissingFileIsNoLinksAndSavesLeaveNoTemporaryFile) {
    test::TestFolder folder;
    // Nothing here creates "sub": loading has to treat a missing folder like a missing file, and
    // the first save has to make it.
    const LinksStore store(fs::path(folder.path()) / "sub" / "links.json");
    auto empty = store.load();
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->links.empty());
    const model::Links links{{link_of("m1", false, "/x/invite-m1.uri")}};
    ASSERT_TRUE(store.save(links).has_value());
    // The first save creates the file and the second replaces it; neither may leave anything
    // beside it.
    ASSERT_TRUE(store.save(links).has_value());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(folder.path()) / "sub")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"links.json"});
    // The comparison holds only if the load succeeded and gave the same links, so a failed load
    // fails here too.
    EXPECT_EQ(store.load(), links);
}

// Bad files are moved aside one after another in the same second: .bad-S, .bad-S-1, .bad-S-2.
TEST(LinksStore, DamagedFilesAreMovedAsideAndTheStoreStartsEmpty) {
    test::TestFolder folder;
    const fs::path file = fs::path(folder.path()) / "links.json";
    const LinksStore store(file);
    // Three kinds of damage: broken JSON, bytes that are not UTF-8, and valid JSON that is a list
    // where the store expects something else.
    const std::string contents[] = {"{]", std::string("\xff\xfe{}", 4), "[1, 2]"};
    // Taken before the first load, this is the lower bound for the seconds in the moved files'
    // names.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (const std::string& content : contents) {
        std::ofstream(file, std::ios::binary) << content;
        // The capture ends before the first assertion, because a failed ASSERT leaves the test at
        // once and stderr would stay captured.
        testing::internal::CaptureStderr();
        auto loaded = store.load();
        const std::string err = testing::internal::GetCapturedStderr();
        // Damage is not an error for the caller: the load succeeds with no links, and the notice
        // on stderr is what tells of it.
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        EXPECT_TRUE(loaded->links.empty());
        EXPECT_TRUE(err.starts_with("korvan: " + file.string() + " is not valid (")) << err;
        EXPECT_NE(err.find("; moved it to " + file.string() + ".bad-"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(file));
    }
    std::vector<std::string> moved;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        moved.push_back(entry.path().filename().string());
    }
    // Folder entries come in no fixed order. Sorted, the plain name comes before its "-1" and "-2"
    // forms, since a prefix sorts first.
    std::ranges::sort(moved);
    ASSERT_EQ(moved.size(), 3U);
    // The three names share one second unless the clock ticked over in between.
    const std::string seconds = moved[0].substr(std::string("links.json.bad-").size(), 10);
    // Ten characters hold the whole number of seconds for dates from 2001 to 2286.
    EXPECT_GE(std::stoll(seconds), before);
    // If the second changed midway, the names could be S, S+1 and S+1-1, so the exact suffixes are
    // checked only when the last one is S-2.
    if (moved[2] == "links.json.bad-" + seconds + "-2") {
        EXPECT_EQ(moved[0], "links.json.bad-" + seconds);
        EXPECT_EQ(moved[1], "links.json.bad-" + seconds + "-1");
        EXPECT_EQ(read_file(fs::path(folder.path()) / moved[1]), contents[1]);
    }
    // Whatever was moved aside, the next save works again.
    EXPECT_TRUE(store.save(model::Links{{link_of("m1", true, std::nullopt)}}).has_value());
}

TEST(LinksStore, TheBadNamesAndAStoreWithoutAPath) {
    // Attempt 0 has no suffix; later attempts add their number.
    EXPECT_EQ(bad_links_name("links.json", 1700000000, 0), "links.json.bad-1700000000");
    EXPECT_EQ(bad_links_name("links.json", 1700000000, 2), "links.json.bad-1700000000-2");
    // A store without a path still loads, as no links, so the app can run; saving fails with the
    // reason given here.
    const LinksStore nowhere = LinksStore::unavailable("LOCALAPPDATA is not set");
    EXPECT_TRUE(nowhere.load()->links.empty());
    auto saved = nowhere.save(model::Links{});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, "LOCALAPPDATA is not set");
}

TEST(LinksStore, UpdateSavedLinkMergesIntoTheSavedEntryAndNeverUnenrols) {
    test::TestFolder folder;
    const LinksStore store(fs::path(folder.path()) / "links.json");
    // No entry: the given link is appended, its invitation cleared.
    auto added = update_saved_link(store, link_of("m1", false, "/t/invite-m1.uri"), false);
    ASSERT_TRUE(added.has_value());
    // Comparing the whole list also shows that passing false leaves a new entry unenrolled.
    EXPECT_EQ(added->links, (std::vector{link_of("m1", false, std::nullopt)}));
    // An entry: its other fields stay, enrolled is set when asked and then stays set.
    model::RemoteLink saved = link_of("m2", false, "/t/invite-m2.uri");
    saved.machine_name = "Studio";
    // Saving replaces the whole list, so m1 is gone and one link is expected below. The saved and
    // the given link share the id m2 but differ in name and invitation, which shows where each
    // field of the result came from.
    ASSERT_TRUE(store.save(model::Links{{saved}}).has_value());
    model::RemoteLink given = link_of("m2", false, "/t/other.uri");
    given.machine_name = "Other";
    auto enrolled = update_saved_link(store, given, true);
    ASSERT_TRUE(enrolled.has_value());
    ASSERT_EQ(enrolled->links.size(), 1U);
    EXPECT_EQ(enrolled->links[0].machine_name, "Studio");
    EXPECT_TRUE(enrolled->links[0].enrolled);
    // The saved invitation is cleared and the given one is not taken over.
    EXPECT_FALSE(enrolled->links[0].invite_path);
    // False means "leave enrolled as it is", not "clear it".
    auto again = update_saved_link(store, given, false);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->links[0].enrolled);
    EXPECT_EQ(store.load(), *again);
}

TEST(RemoteFileNames, ConnectTicketNames) {
    // Capitals become small letters and other characters dashes; "ế" is three bytes in UTF-8 yet
    // gives one dash. The long id is cut to 49 characters: "connect-" is 8 and ".ticket" 7, which
    // makes 64.
    const std::pair<std::string, std::string> rows[] = {
        {"Mac-Mini", "connect-mac-mini.ticket"},
        {"a/b c", "connect-a-b-c.ticket"},
        {"", "connect-.ticket"},
        {"tiếng", "connect-ti-ng.ticket"},
        {std::string(60, 'x'), "connect-" + std::string(49, 'x') + ".ticket"},
    };
    for (const auto& [id, name] : rows) {
        EXPECT_EQ(connect_ticket_file_name(id), name) << id;
        EXPECT_LE(name.size(), 64U);
    }
}

// Each mint's own file: the process and the mint before ".ticket", the id shortened to stay within
// 64 characters.
TEST(RemoteFileNames, MintedTicketNames) {
    EXPECT_EQ(minted_ticket_file_name("connect-mac-mini.ticket", 4711, 3),
              "connect-mac-mini-4711-3.ticket");
    const std::string longest = connect_ticket_file_name(std::string(60, 'x'));
    // The largest process and mint numbers take 32 characters with their dashes. With 8 for
    // "connect-" and 7 for ".ticket" that leaves 17 of the 64 for the id, so the 49 are cut again.
    const std::string minted = minted_ticket_file_name(longest, 4294967295U, 18446744073709551615U);
    EXPECT_EQ(minted,
              "connect-" + std::string(17, 'x') + "-4294967295-18446744073709551615.ticket");
    EXPECT_EQ(minted.size(), 64U);
}

} // namespace
} // namespace korvan::app
