/*
 * Exercises atomic writes, capped reads, folder creation and file removal against a real file
 * system. Each test works in its own new folder under /tmp and then compares the target's bytes,
 * the folder listing, permission bits or the step recorded in an error. The listing is what
 * exposes leftover temporary files, so entries a test makes itself must be counted in it too. Two
 * tests fork children, because a file size limit and a SIGKILL must not hit the test runner.
 */
#include <korvan/base/state_file.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvan::base {
namespace {

namespace fs = std::filesystem;

class StateFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvan-state-XXXXXX";
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and is copied to folder_ only afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    // Runs in the parent even after a failed ASSERT in the test body. The forked children never
    // get here, as they end by _exit or SIGKILL, so they cannot delete the folder under the
    // parent.
    void TearDown() override { fs::remove_all(folder_); }

    // A file that cannot be opened yields an empty string, so a missing target shows up as a
    // content mismatch.
    std::string content(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            found.push_back(entry.path().filename().string());
        }
        // Directory iteration has no specified order, so sorting makes the comparison with a
        // literal list stable.
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path folder_;
};

TEST_F(StateFile, ReplaceLeavesTheLastContentPrivateAndNoTemporaryFile) {
    const fs::path target = folder_ / "session.json";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    const auto second = write_file_atomic(target, "second");
    ASSERT_TRUE(second);
    // True although the target already existed: the flag says that this call put its content in
    // place, not that the name was new.
    EXPECT_TRUE(second->created);
    EXPECT_EQ(content(target), "second");
    EXPECT_EQ(names(), std::vector<std::string>{"session.json"});
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
}

TEST_F(StateFile, NoClobberKeepsTheOldBytes) {
    const fs::path target = folder_ / "device.key";
    AtomicWriteOptions no_clobber;
    no_clobber.placement = Placement::NoClobber;
    const auto first = write_file_atomic(target, "old key", no_clobber);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created);
    const auto second = write_file_atomic(target, "new key", no_clobber);
    ASSERT_TRUE(second);
    // Under NoClobber an existing target counts as success, so a caller learns only from this flag
    // that its bytes were not stored.
    EXPECT_FALSE(second->created);
    EXPECT_EQ(content(target), "old key");
    EXPECT_EQ(names(), std::vector<std::string>{"device.key"});
}

TEST_F(StateFile, EveryFailedStepLeavesTheTargetAndNoTemporaryFile) {
    // The target is a folder: the rename fails after the temporary file was written.
    fs::create_directory(folder_ / "busy");
    const auto rename = write_file_atomic(folder_ / "busy", "x");
    ASSERT_FALSE(rename);
    EXPECT_EQ(rename.error().step, FileStep::Rename);
    EXPECT_EQ(rename.error().to_string(),
              "rename " + (folder_ / "busy").string() + ": Is a directory");
    EXPECT_EQ(names(), std::vector<std::string>{"busy"});

    // The folder is gone: the temporary file cannot be created, and no folder is made for it.
    const auto missing = write_file_atomic(folder_ / "tickets" / "t", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, FileStep::CreateTemp);
    EXPECT_EQ(verb(missing.error().step), "create temp");
    EXPECT_FALSE(fs::exists(folder_ / "tickets"));

    // The disk fills up while writing (a file size limit stands in for it, in a child process).
    const fs::path target = folder_ / "machine.json";
    ASSERT_TRUE(write_file_atomic(target, "kept"));
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. Of the 5000 bytes at most 1000 fit, and the write beyond
        // them fails with an error, since the ignored SIGXFSZ would otherwise kill the child.
        const rlimit small{.rlim_cur = 1000, .rlim_max = RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The child reports through its exit status, because a failed expectation recorded in its
        // memory would never reach the parent.
        const auto full = write_file_atomic(target, std::string(5000, 'x'));
        ::_exit(!full && full.error().step == FileStep::Write ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(content(target), "kept");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((names()), (std::vector<std::string>{"busy", "machine.json"}));
}

TEST_F(StateFile, AGivenTemporaryNameIsUsedAndAStaleOneCanBeReused) {
    const fs::path target = folder_ / "korvan-slots.json";
    std::ofstream(folder_ / "korvan-slots.tmp42-0") << "left by a crash";
    AtomicWriteOptions exclusive;
    exclusive.temp_name = "korvan-slots.tmp42-0";
    const auto refused = write_file_atomic(target, "{}", exclusive);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().temp_path, folder_ / "korvan-slots.tmp42-0");
    EXPECT_TRUE(fs::exists(folder_ / "korvan-slots.tmp42-0")) << "not ours to remove";

    // Copying the options keeps the same temporary name, so the reuse flag alone turns the refusal
    // into success.
    AtomicWriteOptions reuse = exclusive;
    reuse.reuse_stale_temp = true;
    ASSERT_TRUE(write_file_atomic(target, "{}", reuse));
    EXPECT_EQ(content(target), "{}");
    EXPECT_EQ(names(), std::vector<std::string>{"korvan-slots.json"});
}

// A writer killed at any moment leaves the old file or the new one, never a mix. Each writer
// alternates two large contents; after the kill the target must be exactly one of them.
TEST_F(StateFile, AWriterKilledMidWayNeverLeavesATornFile) {
    const fs::path target = folder_ / "links.json";
    // Both contents have 262144 bytes, so a mix of them could not be told by its size; the
    // differing letters reveal it.
    const std::string a(256 * 1024, 'a');
    const std::string b(256 * 1024, 'b');
    std::mt19937 random(20240611);
    constexpr int rounds = 60;
    // Counts leftover temporary files as proof that kills landed mid-write; without it the test
    // could pass having interrupted nothing.
    int killed_mid_write = 0;
    for (int round = 0; round < rounds; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Has no exit on purpose: the child must never fall through into the parent's part of
            // the loop, and only SIGKILL ends it.
            for (unsigned i = 0;; ++i) {
                (void)write_file_atomic(target, i % 2 == 0 ? a : b);
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 8000)(random));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // An early kill can come before the first rename, so the target may not exist yet.
        if (fs::exists(target)) {
            const std::string found = content(target);
            ASSERT_TRUE(found == a || found == b)
                << "round " << round << ": " << found.size() << " bytes";
        }
        // A killed writer may leave its temporary file; a fresh writer never reads it.
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path() != target) {
                // Clearing leftovers each round keeps one from being counted again in the next.
                fs::remove(entry.path());
                ++killed_mid_write;
            }
        }
    }
    EXPECT_TRUE(fs::exists(target));
    EXPECT_GT(killed_mid_write, 0) << "no kill landed while a temporary file was being written";
}

TEST_F(StateFile, ReadsAreCappedAndTakeOnlyRegularFiles) {
    const fs::path file = folder_ / "session.json";
    ASSERT_TRUE(write_file_atomic(file, std::string(1024, 'x')));
    const auto exact = read_file_capped(file, 1024);
    // The outer result tells failure from success, the inner one whether a file was there at all.
    ASSERT_TRUE(exact && *exact);
    EXPECT_EQ((*exact)->size(), 1024U);
    const auto over = read_file_capped(file, 1023);
    ASSERT_TRUE(over && *over);
    EXPECT_EQ((*over)->size(), 1024U) << "limit + 1 bytes tell the caller the file is too large";

    EXPECT_EQ(read_file_capped(folder_ / "absent", 10), std::nullopt);
    EXPECT_EQ(read_file_capped(folder_ / "absent" / "deeper", 10), std::nullopt);
    // Using a regular file as a parent folder gives a different system error than a missing name,
    // yet it also has to read as absent.
    EXPECT_EQ(read_file_capped(file / "below-a-file", 10), std::nullopt);

    // Nothing opens this pipe for writing, so a plain blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
    for (const fs::path& other : {folder_ / "fifo", fs::path("/dev/null"), folder_}) {
        const auto refused = read_file_capped(other, 10); // must return at once, not block
        ASSERT_FALSE(refused) << other;
        EXPECT_EQ(refused.error().to_string(), "read " + other.string() + ": not a regular file");
    }
}

TEST_F(StateFile, FoldersArePrivateAndRemovingAMissingFileSucceeds) {
    const fs::path tickets = folder_ / "Korvan" / "native" / "core" / "tickets";
    ASSERT_TRUE(create_folders(tickets));
    ASSERT_TRUE(create_folders(tickets)) << "existing folders are fine";
    struct stat status {};
    // Checks the topmost new folder, since the parents made on the way must be private too, not
    // just the last one.
    ASSERT_EQ(::stat((folder_ / "Korvan").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);

    ASSERT_TRUE(write_file_atomic(folder_ / "plain", "x"));
    const auto blocked = create_folders(folder_ / "plain" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().step, FileStep::CreateFolder);

    EXPECT_TRUE(remove_file(folder_ / "plain"));
    EXPECT_TRUE(remove_file(folder_ / "plain"));
    EXPECT_TRUE(remove_file(folder_ / "gone" / "deeper"));
    EXPECT_FALSE(fs::exists(folder_ / "plain"));
    // The folder is empty, so the refusal comes from its being a folder and not from its contents.
    const auto folder_removal = remove_file(tickets);
    ASSERT_FALSE(folder_removal);
    EXPECT_EQ(verb(folder_removal.error().step), "remove");
}

} // namespace
} // namespace korvan::base
