#include <korvan/app/remote/links_store.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/os/state_folders.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace korvan::app {

namespace fs = std::filesystem;

namespace {

LinksError error_of(const std::error_code& code, const std::string& what) {
    return {code, fmt::format("{}: {}", what, code.message())};
}

std::atomic<std::uint64_t> temp_counter{0};

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Moves a file that does not parse aside so that the next approval can write a fresh one.
std::expected<model::Links, LinksError> move_aside(const fs::path& file,
                                                   const std::string& reason) {
    const std::uint64_t seconds = unix_seconds_now();
    const std::string name =
        file.has_filename() ? base::to_valid_utf8(file.filename().string()) : "links.json";
    fs::path candidate;
    for (std::uint64_t n = 0;; ++n) {
        candidate = file.parent_path() / bad_links_name(name, seconds, n);
        // A name that cannot even be looked at ends the search too; the rename then reports it.
        std::error_code probe;
        if (!fs::exists(fs::symlink_status(candidate, probe))) {
            break;
        }
    }
    std::error_code moved;
    fs::rename(file, candidate, moved);
    if (moved) {
        return std::unexpected(
            error_of(moved, fmt::format("could not move {} aside", file.string())));
    }
    std::fprintf(stderr,
                 "korvan: %s is not valid (%s); moved it to %s and starting with no links\n",
                 file.string().c_str(), reason.c_str(), candidate.string().c_str());
    return model::Links{};
}

} // namespace

std::string bad_links_name(const std::string& file_name, std::uint64_t seconds, std::uint64_t n) {
    if (n == 0) {
        return fmt::format("{}.bad-{}", file_name, seconds);
    }
    return fmt::format("{}.bad-{}-{}", file_name, seconds, n);
}

std::mutex& links_lock() {
    static std::mutex lock;
    return lock;
}

LinksStore links_file_path() {
    auto folder = os::state_subfolder("remote");
    if (!folder) {
        return LinksStore::unavailable(folder.error());
    }
    return LinksStore(*folder / "links.json");
}

std::expected<model::Links, LinksError> LinksStore::load() const {
    const fs::path* file = path();
    if (file == nullptr) {
        return model::Links{};
    }
    std::ifstream in(*file, std::ios::binary);
    if (!in) {
        std::error_code status;
        const auto kind = fs::status(*file, status);
        if (status == std::errc::no_such_file_or_directory ||
            status == std::errc::not_a_directory || (!status && !fs::exists(kind))) {
            return model::Links{};
        }
        const std::error_code code =
            status ? status : std::make_error_code(std::errc::permission_denied);
        return std::unexpected(error_of(code, fmt::format("could not read {}", file->string())));
    }
    std::string bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure& failure) {
        // The library throws when the read itself fails (a folder in the file's place).
        return std::unexpected(LinksError{
            failure.code(), fmt::format("could not read {}: {}", file->string(), failure.what())});
    }
    if (in.bad()) {
        return std::unexpected(error_of(std::make_error_code(std::errc::io_error),
                                        fmt::format("could not read {}", file->string())));
    }
    if (!base::is_valid_utf8(bytes)) {
        return move_aside(*file, "stream did not contain valid UTF-8");
    }
    auto parsed = model::Links::from_json(bytes);
    if (!parsed) {
        return move_aside(*file, parsed.error());
    }
    return std::move(*parsed);
}

std::expected<void, LinksError> LinksStore::save(const model::Links& links) const {
    if (const auto* error = std::get_if<Error>(&location_)) {
        return std::unexpected(LinksError{std::make_error_code(std::errc::io_error), error->text});
    }
    const fs::path& file = *path();
    std::error_code code;
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), code);
        if (code) {
            return std::unexpected(
                error_of(code, fmt::format("could not create {}", file.parent_path().string())));
        }
    }
    const std::uint64_t counter = temp_counter.fetch_add(1);
    fs::path temp = file;
    temp.replace_extension(
        fmt::format("json.tmp{}-{}", static_cast<std::uint32_t>(::getpid()), counter));
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        const std::string text = model::Links::to_json(links);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            return std::unexpected(error_of(std::make_error_code(std::errc::io_error),
                                            fmt::format("could not write {}", temp.string())));
        }
    }
    fs::rename(temp, file, code);
    if (code) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(error_of(code, fmt::format("could not replace {}", file.string())));
    }
    return {};
}

std::expected<model::Links, LinksError> load_links_locked(const LinksStore& store) {
    const std::lock_guard guard(links_lock());
    return store.load();
}

std::expected<void, LinksError> save_links_locked(const LinksStore& store,
                                                  const model::Links& links) {
    const std::lock_guard guard(links_lock());
    return store.save(links);
}

std::expected<model::Links, LinksError>
update_saved_link(const LinksStore& store, const model::RemoteLink& link, bool enrolled) {
    const std::lock_guard guard(links_lock());
    auto links = store.load();
    if (!links) {
        return std::unexpected(std::move(links.error()));
    }
    const model::RemoteLink* saved = model::Links::find(*links, link.machine_id);
    model::RemoteLink updated = saved != nullptr ? *saved : link;
    updated.enrolled = updated.enrolled || enrolled;
    updated.invite_path.reset();
    model::Links::upsert(*links, std::move(updated));
    if (auto saved_now = store.save(*links); !saved_now) {
        return std::unexpected(std::move(saved_now.error()));
    }
    return links;
}

} // namespace korvan::app
