/*
 * Tests the helpers that keep small files in one state folder with a "tickets" folder inside it. A
 * name is checked and turned into a path, and writes go to a temporary file first, so the tests
 * look for leftovers as well as content. Most tests start from folders made by ensure_state_dirs
 * under a temporary folder, then compare results with what is on disk, read by local helpers and
 * not by the code under test.
 */
#include "printers.hpp"

#include <korvan/core/state_files.hpp>
#include <korvan/test/test_folder.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace korvan::core {
namespace {

namespace fs = std::filesystem;
using korvan::test::TestFolder;

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Puts content in place without the state file code, so a test can make files that code would
// treat as special. The unnamed stream closes at the end of the statement, so the bytes are
// written out before the next line runs.
void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The mask keeps the permission bits and drops the file type. If stat fails, the zeroed struct
// gives mode 0, so the caller's comparison fails too.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

// Counts folders as well as files, and the order is unspecified, so the tests compare just the
// number of names.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(StateFileNameTest, AcceptsOnlyTheTwoForms) {
    const fs::path dir = "/state";
    const std::string max_name(64, 'a');
    // A name starts with a small letter or digit and has at most 64 characters, either alone or
    // after "tickets/". The limit applies to the last part: "tickets/" plus 64 letters passes
    // although it is 72 long. "tickets" alone is refused because it would name the folder itself,
    // while "ticketsx" is an ordinary file and "tickets/tickets" a file inside the folder.
    const struct {
        std::string name;
        std::string path; // empty when refused
    } cases[] = {
        {"session.json", "/state/session.json"},
        {"a", "/state/a"},
        {"7", "/state/7"},
        {"a.b_c-d", "/state/a.b_c-d"},
        {max_name, "/state/" + max_name},
        {max_name + "a", ""},
        {"", ""},
        {".hidden", ""},
        {"_x", ""},
        {"-x", ""},
        {"Session.json", ""},
        {"a/b", ""},
        {"a\\b", ""},
        {"tickets", ""},
        {"ticketsx", "/state/ticketsx"},
        {"tickets/invite.uri", "/state/tickets/invite.uri"},
        {"tickets/tickets", "/state/tickets/tickets"},
        {"tickets/", ""},
        {"tickets/.x", ""},
        {"tickets/a/b", ""},
        {"tickets/" + max_name, "/state/tickets/" + max_name},
        {"tickets/" + max_name + "a", ""},
        {"../x", ""},
    };
    for (const auto& test : cases) {
        const auto path = state_file_path(dir, test.name);
        if (!test.path.empty()) {
            // Stops the test here on a refusal, since the next line reads the value.
            ASSERT_TRUE(path.has_value()) << test.name;
            EXPECT_EQ(*path, fs::path(test.path));
        } else {
            ASSERT_FALSE(path.has_value()) << test.name;
            EXPECT_EQ(path.error(), CoreErr("invalid_params", "invalid state file name"));
        }
    }
}

TEST(StateFileNameTest, ChecksPlainFolders) {
    EXPECT_TRUE(is_plain_state_dir("/home/u/.local/share/Korvan/native/core"));
    // Refused are an empty path, one ending in a slash or backslash, and one whose last part is
    // "." or "..".
    for (const char* path : {"/a/", "/a\\", "/a/.", "/a/..", "/", ""}) {
        EXPECT_FALSE(is_plain_state_dir(path)) << path;
    }
}

class StateFilesTest : public ::testing::Test {
protected:
    // A failed assertion in SetUp keeps the test body from running without its folders.
    void SetUp() override { ASSERT_TRUE(ensure_state_dirs(dir()).has_value()); }
    // Two levels below the temporary folder, so ensure_state_dirs has to create a parent as well.
    fs::path dir() const { return folder_.path() / "Korvan" / "core"; }

    TestFolder folder_;
};

TEST_F(StateFilesTest, CreatesOwnerOnlyFoldersAndFiles) {
    // The parent made on the way gets the same owner-only mode as the state folder itself.
    EXPECT_EQ(mode_of(folder_.path() / "Korvan"), 0700u);
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(dir() / "tickets"), 0700u);

    const auto written = write_state_file(dir(), "session.json", text_bytes("{}"));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, dir() / "session.json");
    EXPECT_EQ(mode_of(*written), 0600u);
    const auto ticket = write_state_file(dir(), "tickets/register.ticket", text_bytes("t"));
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(mode_of(*ticket), 0600u);
}

TEST_F(StateFilesTest, ReplacesAndKeepsNoTemporaryFile) {
    ASSERT_TRUE(write_state_file(dir(), "machine.json", text_bytes("first")).has_value());
    ASSERT_TRUE(write_state_file(dir(), "machine.json", text_bytes("second")).has_value());
    EXPECT_EQ(read_file(dir() / "machine.json"), "second");
    // A temporary file left by either write would make this three.
    EXPECT_EQ(names_in(dir()).size(), 2u); // machine.json and tickets
}

TEST_F(StateFilesTest, NoClobberKeepsTheFirstFile) {
    const auto first =
        write_state_file_atomic(dir(), "device.key", text_bytes("first"), WriteMode::NoClobber);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->created);
    const auto second =
        write_state_file_atomic(dir(), "device.key", text_bytes("second"), WriteMode::NoClobber);
    ASSERT_TRUE(second.has_value());
    // Losing to an existing file is a success with created set to false, not an error. A caller
    // has to look at created to know whose content is on disk.
    EXPECT_FALSE(second->created);
    EXPECT_EQ(read_file(dir() / "device.key"), "first");
    EXPECT_EQ(names_in(dir()).size(), 2u);
}

TEST_F(StateFilesTest, ConcurrentNoClobberWritersAgreeOnOneWinner) {
    std::vector<std::thread> writers;
    // Sized before the threads start, so no element moves while they write. Each thread writes its
    // own int; in a vector of bool, neighbours can share a byte and the writes would race.
    std::vector<int> created(8, 0);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        writers.emplace_back([&, i] {
            const std::string content = "writer " + std::to_string(i);
            const auto written = write_state_file_atomic(dir(), "device.key", text_bytes(content),
                                                         WriteMode::NoClobber);
            created[i] = written.has_value() && written->created ? 1 : 0;
        });
    }
    // Joining comes before the results are read, and a thread destroyed while still joinable would
    // end the program.
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(std::count(created.begin(), created.end(), 1), 1);
    // Which thread wins is not fixed, so just the start of the content is checked.
    EXPECT_TRUE(read_file(dir() / "device.key").starts_with("writer "));
    EXPECT_EQ(names_in(dir()).size(), 2u);
}

TEST_F(StateFilesTest, ReadsMissingAndCappedFiles) {
    // The result has two layers: the outer one tells whether reading failed, the inner one whether
    // there was a file. A missing file is therefore no error, and a missing folder is treated the
    // same way.
    const auto missing = read_state_file(dir(), "session.json");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
    const auto missing_folder = read_state_file(folder_.path() / "absent", "session.json");
    ASSERT_TRUE(missing_folder.has_value());
    EXPECT_FALSE(missing_folder->has_value());

    write_file(dir() / "big", std::string(state_file_limit, 'x'));
    // The limit itself is still allowed; one byte more is refused with an error, not cut short.
    const auto at_limit = read_state_file(dir(), "big");
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ((*at_limit)->size(), state_file_limit);

    write_file(dir() / "big", std::string(state_file_limit + 1, 'x'));
    const auto over = read_state_file(dir(), "big");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), CoreErr("io", (dir() / "big").string() + ": file too large"));
}

TEST_F(StateFilesTest, RefusesFifosAndFoldersWithoutBlocking) {
    // A FIFO nobody writes to would block a plain open and read for ever.
    ASSERT_EQ(::mkfifo((dir() / "session.json").c_str(), 0600), 0);
    const auto fifo = read_state_file(dir(), "session.json");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error(),
              CoreErr("io", "read " + (dir() / "session.json").string() + ": not a regular file"));

    // A folder may be refused at another step than the FIFO, so just the code and the start of the
    // message are pinned.
    fs::create_directory(dir() / "machine.json");
    const auto folder = read_state_file(dir(), "machine.json");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().code, "io");
    EXPECT_TRUE(folder.error().message.starts_with("read " + (dir() / "machine.json").string()))
        << folder.error().message;
}

TEST_F(StateFilesTest, RemovesAndToleratesMissingFiles) {
    ASSERT_TRUE(write_state_file(dir(), "session.json", text_bytes("x")).has_value());
    EXPECT_TRUE(remove_state_file(dir(), "session.json").has_value());
    EXPECT_FALSE(fs::exists(dir() / "session.json"));
    // Removing again succeeds, because the file being gone is the wanted result. A bad name is
    // still an error, as the next line shows.
    EXPECT_TRUE(remove_state_file(dir(), "session.json").has_value());
    EXPECT_EQ(remove_state_file(dir(), "Bad").error().message, "invalid state file name");
}

TEST_F(StateFilesTest, ReportsTheTargetPathAndLeavesNothingBehind) {
    // With its folder gone, the temporary file cannot be created. The error names the file the
    // caller asked for, not the temporary one.
    fs::remove(dir() / "tickets");
    const auto written = write_state_file(dir(), "tickets/connect.ticket", text_bytes("t"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(),
              CoreErr("io", "create temp " + (dir() / "tickets" / "connect.ticket").string() +
                                ": No such file or directory"));
    EXPECT_FALSE(fs::exists(dir() / "tickets")); // not created again

    // A rename onto a folder fails after the temporary file was written: it must go.
    fs::create_directory(dir() / "machine.json");
    write_file(dir() / "machine.json" / "keep", "x");
    const auto renamed = write_state_file(dir(), "machine.json", text_bytes("{}"));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_TRUE(renamed.error().message.starts_with("rename " + (dir() / "machine.json").string()))
        << renamed.error().message;
    // "tickets" was removed above, so the folder named machine.json is all that may remain.
    EXPECT_EQ(names_in(dir()).size(), 1u);
}

TEST_F(StateFilesTest, MakesTheFolderPathAndReportsMkdirFailures) {
    // An ordinary file stands where a parent folder is needed. The message names the deepest
    // folder, "tickets", although the obstacle is two levels higher.
    write_file(folder_.path() / "plain-file", "x");
    const auto blocked = ensure_state_dirs(folder_.path() / "plain-file" / "core");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().code, "io");
    EXPECT_TRUE(blocked.error().message.starts_with(
        "mkdir " + (folder_.path() / "plain-file" / "core" / "tickets").string() + ": "))
        << blocked.error().message;
    // Each byte gives two small hex digits with leading zeros kept, so three bytes give six
    // characters.
    EXPECT_EQ(random_hex(std::vector<std::uint8_t>{0x00, 0xab, 0x7f}), "00ab7f");
}

} // namespace
} // namespace korvan::core
