#pragma once

// Where `links.json` lives, and the app's view of the file's one reader and writer (the model's):
// a missing file is no links; a damaged one is moved aside beside itself so the app can start
// clean, while one cut short by an interrupted write is kept and refused; a write replaces the
// file through a flushed temporary file. Every load-modify-save runs under the one process-wide
// `links_lock`.

#include <korvan/model/links.hpp>

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <variant>

namespace korvan::app {

// A file-system failure: its kind and the text shown for it.
struct LinksError {
    std::error_code code;
    std::string message;
};

// The file's path, or why it could not be determined; such a store reads as no links and
// refuses to write.
class LinksStore {
public:
    explicit LinksStore(std::filesystem::path path) : location_(std::move(path)) {}
    static LinksStore unavailable(std::string why) { return LinksStore(Error{std::move(why)}); }

    std::expected<model::Links, LinksError> load() const;
    std::expected<void, LinksError> save(const model::Links& links) const;

    const std::filesystem::path* path() const {
        return std::get_if<std::filesystem::path>(&location_);
    }
    // The path, or the text of why there is none.
    std::expected<std::filesystem::path, std::string> location() const {
        if (const auto* file = path()) {
            return *file;
        }
        return std::unexpected(std::get<Error>(location_).text);
    }

private:
    struct Error {
        std::string text;
    };
    explicit LinksStore(Error error) : location_(std::move(error)) {}
    std::variant<std::filesystem::path, Error> location_;
};

// The lock around every read-modify-write of `links.json` in this process, the model's own.
using model::links_lock;

// "<remote state folder>/links.json", or the error text when the folder cannot be had.
LinksStore links_file_path();

std::expected<model::Links, LinksError> load_links_locked(const LinksStore& store);
std::expected<void, LinksError> save_links_locked(const LinksStore& store,
                                                  const model::Links& links);

// Under the lock: the saved entry of the link's machine (or the link itself) with `enrolled`
// set when asked (never cleared) and the invitation path cleared, saved back.
std::expected<model::Links, LinksError>
update_saved_link(const LinksStore& store, const model::RemoteLink& link, bool enrolled);

using model::bad_links_name;

} // namespace korvan::app
