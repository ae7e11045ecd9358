// links.json against crashes and failing disks: every writer of the app flushes the new file
// before it replaces the old one and flushes the folder after, a read that fails never moves a
// good file aside, and the app and the model change the file under one lock.
//
// The test watches the system calls through its own `fsync` and `read`, which this executable
// puts in front of the C library's for every caller (the base library's writer and reader
// included); they pass every call on and only look while a test asks them to.

#include <korvan/app/remote/links_store.hpp>
#include <korvan/test/test_folder.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string path_of(int fd) {
    char link[PATH_MAX];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(proc.c_str(), link, sizeof link);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One flush to the disk: which file or folder, and what links.json held at that moment.
struct Flush {
    std::string path;
    std::string links_text;
};

struct Watch {
    std::mutex lock;
    std::atomic<bool> flushes{false};
    std::atomic<bool> failing_reads{false};
    fs::path links_file;
    std::vector<Flush> seen;
} watch;

} // namespace

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    if (watch.flushes.load()) {
        Flush flush{path_of(fd), text_of(watch.links_file)};
        const std::lock_guard guard(watch.lock);
        watch.seen.push_back(std::move(flush));
    }
    return real(fd);
}

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, void*, size_t)>(::dlsym(RTLD_NEXT, "read"));
    if (watch.failing_reads.load() && path_of(fd) == watch.links_file.string()) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count);
}

namespace korvan::app {
namespace {

model::RemoteLink link_of(std::string machine_id, bool enrolled) {
    return model::RemoteLink{std::move(machine_id),
                             "Mac",
                             "wss://r.invalid/v2/relay",
                             "slot-1",
                             std::nullopt,
                             "fp-1",
                             enrolled};
}

// A folder with a links.json that holds one link, saved by the app.
struct SavedLinks {
    SavedLinks() { EXPECT_TRUE(store.save(model::Links{{link_of("m1", false)}}).has_value()); }

    test::TestFolder folder;
    const fs::path file = folder.path() / "links.json";
    const LinksStore store{file};
};

// Before: the app wrote links.json with a rename and no flush, so after a power cut the new
// name could point at blocks that never reached the disk, and the next start moved the empty
// or cut file aside with every pairing in it.
TEST(LinksFile, EverySaveReachesTheDiskBeforeItReplacesTheFile) {
    const SavedLinks saved;
    const fs::path& file = saved.file;
    const fs::path& folder = saved.folder.path();
    const std::string before = text_of(file);
    watch.links_file = file;
    watch.seen.clear();
    watch.flushes = true;
    // The connect job's path and the pairing service's path.
    const auto updated = update_saved_link(saved.store, link_of("m1", false), true);
    watch.flushes = false;
    ASSERT_TRUE(updated.has_value()) << updated.error().message;
    const std::string after = text_of(file);
    ASSERT_NE(after, before);

    // The temporary file beside it is flushed while links.json still holds the old text, and
    // the folder once the rename has put the new text in place.
    std::optional<std::size_t> temp_flush;
    std::optional<std::size_t> folder_flush;
    for (std::size_t i = 0; i < watch.seen.size(); ++i) {
        const Flush& flush = watch.seen[i];
        const fs::path flushed(flush.path);
        if (flushed.parent_path() == folder &&
            flushed.filename().string().starts_with("links.json.tmp") &&
            flush.links_text == before) {
            temp_flush = temp_flush.value_or(i);
        }
        if (flushed == folder && flush.links_text == after) {
            folder_flush = folder_flush.value_or(i);
        }
    }
    ASSERT_TRUE(temp_flush) << "no flush of the temporary file before the rename";
    ASSERT_TRUE(folder_flush) << "no flush of the folder after the rename";
    EXPECT_LT(*temp_flush, *folder_flush);

    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(LinksFile, AReadThatFailsNeverMovesAGoodFileAside) {
    const SavedLinks saved;
    const fs::path& file = saved.file;
    const LinksStore& store = saved.store;
    const std::string before = text_of(file);
    watch.links_file = file;
    watch.failing_reads = true;
    const auto loaded = store.load();
    const auto updated = update_saved_link(store, link_of("m2", false), true);
    watch.failing_reads = false;
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().code, std::errc::io_error);
    EXPECT_EQ(loaded.error().message,
              "could not read " + file.string() + ": " + std::strerror(EIO));
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(text_of(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(saved.folder.path()), fs::directory_iterator()),
              1);
    EXPECT_EQ(store.load(), model::Links{{link_of("m1", false)}});
}

// Before: the model kept a lock of its own, so a pairing saved through it and a session's
// enrolment saved through the app could read the same file and the later write drop the other.
TEST(LinksFile, TheModelAndTheAppChangeTheFileUnderOneLock) {
    test::TestFolder folder;
    const fs::path file = folder.path() / "links.json";
    std::future<std::expected<model::Links, std::string>> change;
    {
        const std::lock_guard held(links_lock());
        change = std::async(std::launch::async, [&] {
            return model::update_links(file, [](model::Links& links) {
                model::Links::upsert(links, link_of("m2", false));
            });
        });
        EXPECT_EQ(change.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        // What the holder saves meanwhile is what the change then reads.
        ASSERT_TRUE(LinksStore(file).save(model::Links{{link_of("m1", true)}}).has_value());
    }
    const auto changed = change.get();
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(*changed, (model::Links{{link_of("m1", true), link_of("m2", false)}}));
}

} // namespace
} // namespace korvan::app
