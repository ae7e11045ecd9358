/*
 * Checks the way from a folder reported by a terminal program to what is shown for it: the URL
 * becomes a path, the path is shortened for display, and the git branch of the folder is looked up
 * and cached. The first two are tables of inputs and results. The branch tests build small
 * repositories in a test folder and pass the time in as a number of milliseconds, so the ageing of
 * cache entries is tested without waiting.
 */
#include "test_folder.hpp"

#include <korvan/app/cwd.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace korvan::app {
namespace {

using namespace std::chrono_literals;

TEST(CwdFromOsc7, TurnsFileUrlsIntoPaths) {
    struct Case {
        std::string url;
        std::optional<std::string> path;
    };
    // A drive letter followed by a slash or the end gives a Windows path, and "C:" alone gets its
    // root; "C:x" is no drive path and stays as it is. Escapes are decoded once, so "%2541"
    // becomes "%41", and malformed ones such as "%zz" are kept. A byte that is not UTF-8 becomes
    // U+FFFD. Five slashes give a network path with backslashes, four keep their slashes.
    const Case cases[] = {
        {"file://host/C:/Users/Ana%20B/src", "C:\\Users\\Ana B\\src"},
        {"file:///C:", "C:\\"},
        {"file:///c:/", "c:\\"},
        {"file:///C:x", "/C:x"},
        {"file:///home/ana", "/home/ana"},
        {"file://vm/home/ana/a%20%C3%A9%2541%20b", "/home/ana/a \xC3\xA9%41 b"},
        {"file://host", std::nullopt},
        {"FILE:///home/ana", std::nullopt},
        {"file:/", std::nullopt},
        {"http://host/x", std::nullopt},
        {"file:///a%zz/b%4", "/a%zz/b%4"},
        {"file:///%e2%82%ac", "/\xE2\x82\xAC"},
        {"file:///%ff", "/\xEF\xBF\xBD"},
        {"file://///srv/share/x", "\\\\srv\\share\\x"},
        {"file:////srv/share/x", "//srv/share/x"},
    };
    for (const auto& test_case : cases) {
        EXPECT_EQ(cwd_from_osc7(test_case.url), test_case.path) << test_case.url;
    }
}

TEST(DisplayPath, ShortensTheHomeFolder) {
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> given;
        std::optional<std::string> home;
        std::optional<DisplayPath> shown;
    };
    // A given name wins over the path and is the one result flagged false. The home folder is cut
    // off at a separator only, so "/home/anatole" is not under "/home/ana", and a home that is
    // empty or all slashes shortens nothing. Windows paths are compared without regard to case,
    // others with it, and "/" does not match "\\".
    const Case cases[] = {
        {"/home/ana/src", "Studio Mac", "/home/ana", DisplayPath{"Studio Mac", false}},
        {std::nullopt, std::nullopt, "/home/ana", std::nullopt},
        {"/home/ana/src", std::nullopt, std::nullopt, DisplayPath{"/home/ana/src", true}},
        {"/home/ana/src", std::nullopt, "", DisplayPath{"/home/ana/src", true}},
        {"/home/ana/src", std::nullopt, "///", DisplayPath{"/home/ana/src", true}},
        {"/home/ana/src", std::nullopt, "/home/ana/", DisplayPath{"~/src", true}},
        {"/home/ana", std::nullopt, "/home/ana", DisplayPath{"~", true}},
        {"/home/anatole", std::nullopt, "/home/ana", DisplayPath{"/home/anatole", true}},
        {"/home", std::nullopt, "/home/ana", DisplayPath{"/home", true}},
        {"/HOME/ANA/x", std::nullopt, "/home/ana", DisplayPath{"/HOME/ANA/x", true}},
        {"c:\\users\\ana\\src", std::nullopt, "C:\\Users\\Ana\\", DisplayPath{"~\\src", true}},
        {"C:\\Users\\Anatole", std::nullopt, "C:\\Users\\Ana\\",
         DisplayPath{"C:\\Users\\Anatole", true}},
        {"C:\\Users\\Ana", std::nullopt, "C:\\Users\\Ana\\", DisplayPath{"~", true}},
        {"C:/Users/Ana/x", std::nullopt, "C:\\Users\\Ana", DisplayPath{"C:/Users/Ana/x", true}},
        // Full lower-case mappings: "İ" lowers to "i" + U+0307, which is not "i".
        {"C:\\\xC3\x89T\xC3\x89\\x", std::nullopt, "c:\\\xC3\xA9t\xC3\xA9",
         DisplayPath{"~\\x", true}},
        {"C:\\\xC4\xB0\\x", std::nullopt, "c:\\i", DisplayPath{"C:\\\xC4\xB0\\x", true}},
    };
    for (const auto& test_case : cases) {
        EXPECT_EQ(display_path(test_case.path, test_case.given, test_case.home), test_case.shown)
            << test_case.path.value_or("(none)") << " under " << test_case.home.value_or("(none)");
    }
}

// Small repositories on disk, the HEAD forms, and the things a hostile URL could point at.
class GitBranch : public ::testing::Test {
protected:
    std::optional<std::string> branch(const std::string& path) {
        // A fresh cache for each call, so no answer carries over from an earlier case.
        BranchCache cache;
        return git_branch(cache, path, 0);
    }
    test::TestFolder root_;
};

TEST_F(GitBranch, ReadsTheHeadOfTheRepositoryHoldingThePath) {
    root_.write("plain/.git/HEAD", "ref: refs/heads/feature/x\n");
    root_.make_folder("plain/src/deep");
    // The extra space after the colon and the blank and line ending after the name must not end up
    // in the branch.
    root_.write("main/.git/worktrees/b/HEAD", "ref:  refs/heads/topic \r\n");
    // A worktree has a .git file in place of a folder. The relative target counts from the folder
    // holding that file, and the line before it is skipped.
    root_.write("b/.git", "# a worktree\r\ngitdir: ../main/.git/worktrees/b\r\n");
    root_.write("absolute/.git", "gitdir: " + root_.path() + "/main/.git/worktrees/b\n");
    // A detached HEAD shows the first 7 digits of its commit id. Ids of 40 and 64 digits are
    // accepted; the one of 39 below is not.
    root_.write("detached/.git/HEAD", "0123456789abcdef0123456789ABCDEF01234567\n");
    root_.write("sha256/.git/HEAD", std::string(64, 'e'));
    root_.write("short/.git/HEAD", std::string(39, 'a'));
    root_.write("tag/.git/HEAD", "ref: refs/tags/release\n");
    root_.write("empty-branch/.git/HEAD", "ref: refs/heads/");
    root_.write("no-gitdir/.git", "nothing useful\n");
    root_.make_folder("no-gitdir/inner");
    root_.write("outer/.git/HEAD", "ref: refs/heads/outer\n");
    root_.write("outer/no-gitdir/.git", "nothing useful\n");
    root_.make_folder("none");

    struct Case {
        std::string path;
        std::optional<std::string> branch;
    };
    // An empty branch name is an answer and differs from no answer. In "outer/no-gitdir" the
    // useless .git file does not end the search, which goes on to the parent. For the same reason
    // "none" holds only while the test folder itself lies in no repository.
    const Case cases[] = {
        {"plain", "feature/x"},  {"plain/src/deep/", "feature/x"},
        {"b", "topic"},          {"absolute", "topic"},
        {"detached", "0123456"}, {"sha256", "eeeeeee"},
        {"short", std::nullopt}, {"tag", std::nullopt},
        {"empty-branch", ""},    {"outer/no-gitdir", "outer"},
        {"none", std::nullopt},
    };
    for (const auto& test_case : cases) {
        EXPECT_EQ(branch(root_.path() + "/" + test_case.path), test_case.branch) << test_case.path;
    }
}

// The path comes from program output: a FIFO or device must not block, a huge file must not be
// read, and nothing but an absolute local path is looked at.
TEST_F(GitBranch, NeverBlocksOrReadsWhatItShouldNot) {
    root_.make_folder("fifo");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo((root_.path() + "/fifo/.git").c_str(), 0600), 0);
    root_.make_folder("fifo-head/.git");
    ASSERT_EQ(::mkfifo((root_.path() + "/fifo-head/.git/HEAD").c_str(), 0600), 0);
    root_.make_folder("device");
    // This device delivers zero bytes without end, so reading up to the end of the file would not
    // finish.
    std::filesystem::create_symlink("/dev/zero", root_.path() + "/device/.git");
    root_.make_folder("device-head/.git");
    std::filesystem::create_symlink("/dev/zero", root_.path() + "/device-head/.git/HEAD");
    // Read whole, this would lead to a branch.
    root_.write("repository/.git/HEAD", "ref: refs/heads/main\n");
    std::string huge = root_.write("huge/.git", "gitdir: ../repository/.git\n");
    std::filesystem::resize_file(huge, std::uintmax_t{1} << 32); // sparse: costs no disk
    root_.write("network/.git", "gitdir: //server/share/.git\n");
    root_.write("relative/.git/HEAD", "ref: refs/heads/main\n");

    // The lookups run on another thread, so that one that blocks is reported after 10 seconds.
    auto lookups = std::async(std::launch::async, [&] {
        std::vector<std::optional<std::string>> results;
        for (const char* path : {"fifo", "fifo-head", "device", "device-head", "huge", "network"}) {
            results.push_back(branch(root_.path() + "/" + path));
        }
        return results;
    });
    ASSERT_EQ(lookups.wait_for(10s), std::future_status::ready) << "a lookup blocked";
    for (const auto& result : lookups.get()) {
        EXPECT_EQ(result, std::nullopt);
    }

    char own[4096];
    ASSERT_NE(::getcwd(own, sizeof own), nullptr);
    ASSERT_EQ(::chdir((root_.path() + "/relative").c_str()), 0);
    // The working folder is a repository here, and the absolute path to it gives "main" on the
    // next line, so the empty answer is due to the path being relative.
    EXPECT_EQ(branch("."), std::nullopt);
    EXPECT_EQ(branch(root_.path() + "/relative"), "main");
    // The working folder belongs to the whole process, so later tests need it back. The checks
    // since the change are EXPECT and not ASSERT, so that a failing one still reaches this line.
    ASSERT_EQ(::chdir(own), 0);
    for (const char* path : {"//server/share", "\\\\server\\share", "C:\\Users\\ana"}) {
        EXPECT_EQ(branch(path), std::nullopt) << path;
    }
}

TEST_F(GitBranch, ReusesALookupForUnderTwoSeconds) {
    std::string head = root_.write("repo/.git/HEAD", "ref: refs/heads/one\n");
    std::string path = root_.path() + "/repo";
    BranchCache cache;
    // Stored at 10,000. At 11,999 the entry is 1,999 old and still answers "one" though the file
    // has changed; at 12,000 it is 2,000 old and the file is read again. The path with a slash
    // added has no entry yet, so it sees "two" at once.
    EXPECT_EQ(git_branch(cache, path, 10'000), "one");
    root_.write("repo/.git/HEAD", "ref: refs/heads/two\n");
    EXPECT_EQ(git_branch(cache, path, 11'999), "one");
    EXPECT_EQ(git_branch(cache, path, 5'000), "one") << "a clock that went back counts as 0";
    EXPECT_EQ(git_branch(cache, path + "/", 11'999), "two") << "the key is the text as passed";
    EXPECT_EQ(git_branch(cache, path, 12'000), "two");
    ASSERT_NE(cache.find(path), nullptr);
    EXPECT_EQ(cache.find(path)->checked_ms, 12'000u);
}

TEST(BranchCache, KeepsTheMostRecentlyUsedPaths) {
    BranchCache cache(2);
    cache.store("/a", {1, "a"});
    cache.store("/b", {2, "b"});
    // A find counts as use, so /b is now the oldest and makes room for /c.
    ASSERT_NE(cache.find("/a"), nullptr); // /a is now the more recent
    cache.store("/c", {3, "c"});
    EXPECT_EQ(cache.size(), 2U);
    EXPECT_EQ(cache.find("/b"), nullptr);
    ASSERT_NE(cache.find("/a"), nullptr);
    ASSERT_NE(cache.find("/c"), nullptr);
    cache.store("/a", {4, "a2"}); // replacing keeps one entry
    EXPECT_EQ(cache.size(), 2U);
    EXPECT_EQ(cache.find("/a")->branch, "a2");

    // Without an entry, or with one 2 seconds old, a lookup is due; the old answer still shows.
    EXPECT_TRUE(cached_branch(cache, "/z", 0).due);
    // The entry was stored at 4: at 2,003 it is 1,999 old and not yet due, at 2,004 it is 2,000
    // old and due.
    EXPECT_EQ(cached_branch(cache, "/a", 2'003).branch, "a2");
    EXPECT_FALSE(cached_branch(cache, "/a", 2'003).due);
    EXPECT_TRUE(cached_branch(cache, "/a", 2'004).due);
}

} // namespace
} // namespace korvan::app
