/*
 * Loads and saves the remote links, kept as links.json in the "remote" state folder, and turns
 * file errors into LinksError. A store holds either a path or the reason it has none: loading
 * without a path gives empty links, while saving without one fails. The free functions at the end
 * hold the shared links lock around the store's calls, so one locked update can't slip between
 * another's load and save.
 */
#include <korvan/app/remote/links_store.hpp>
#include <korvan/os/state_folders.hpp>

#include <system_error>
#include <utility>

namespace korvan::app {

namespace {

LinksError error_of(model::LinksFileError error) {
    // A zero code would read as success in std::error_code, so it becomes io_error; a code of 2
    // stays ENOENT in the generic category.
    const std::error_code code = error.code != 0
                                     ? std::error_code(error.code, std::generic_category())
                                     : std::make_error_code(std::errc::io_error);
    return {code, std::move(error.message)};
}

} // namespace

LinksStore links_file_path() {
    auto folder = os::state_subfolder("remote");
    if (!folder) {
        return LinksStore::unavailable(folder.error());
    }
    return LinksStore(*folder / "links.json");
}

std::expected<model::Links, LinksError> LinksStore::load() const {
    const std::filesystem::path* file = path();
    if (file == nullptr) {
        return model::Links{};
    }
    auto links = model::read_links_file(*file);
    if (!links) {
        return std::unexpected(error_of(std::move(links.error())));
    }
    return std::move(*links);
}

std::expected<void, LinksError> LinksStore::save(const model::Links& links) const {
    if (const auto* error = std::get_if<Error>(&location_)) {
        return std::unexpected(LinksError{std::make_error_code(std::errc::io_error), error->text});
    }
    if (auto written = model::write_links_file(*path(), links); !written) {
        return std::unexpected(error_of(std::move(written.error())));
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
    // The saved entry wins over the caller's link, which is used just for a machine not saved yet.
    // `enrolled` can turn on here but not off, and the invitation path is dropped in both cases.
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
