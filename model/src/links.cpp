
/*
 * Loads, changes and saves the list of remote links kept in a JSON file. load_links and
 * update_links take links_lock and then use read_links_file and write_links_file, which do not
 * lock by themselves. Reading tells two kinds of invalid content apart: a file that looks cut
 * short stays in place and is reported as an error, while one damaged in another way is renamed
 * aside and reading goes on with no links. Writing goes through a temporary file that replaces the
 * old one. In memory, machine_id is the key by which links are found, replaced and matched to a
 * pane's error.
 */
#include <korvan/base/debug_text.hpp>
#include <korvan/base/json.hpp>
#include <korvan/base/state_file.hpp>
#include <korvan/base/utf8.hpp>
#include <korvan/model/links.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace json = korvan::base::json;

namespace korvan::base::json {

// `invite_path` may be absent, or left out of the array form before `daemon_fingerprint`;
// `enrolled` may be absent or left out at the end of the array form.
template <>
struct Record<model::RemoteLink> {
    using T = model::RemoteLink;
    static constexpr std::string_view name = "RemoteLink";
    static constexpr auto fields = std::tuple{field("machine_id", &T::machine_id),
                                              field("machine_name", &T::machine_name),
                                              field("relay_route", &T::relay_route),
                                              field("relay_slot", &T::relay_slot),
                                              field("invite_path", &T::invite_path, defaulted),
                                              field("daemon_fingerprint", &T::daemon_fingerprint),
                                              field("enrolled", &T::enrolled, defaulted)};
};

template <>
struct Record<model::Links> {
    static constexpr std::string_view name = "Links";
    // With `links` defaulted, a file that holds just {} reads as an empty list.
    static constexpr auto fields = std::tuple{field("links", &model::Links::links, defaulted)};
};

} // namespace korvan::base::json

namespace korvan::model {

namespace {

namespace fs = std::filesystem;

// links.json holds a few hundred bytes per Mac; anything near this is not a links file.
constexpr std::size_t links_file_limit = 4 * 1024 * 1024;

// Numbers the temporary files of this process's writes.
std::atomic<std::uint64_t> temp_counter{0};

// Keeps the error number beside the readable text, which joins the attempted action and the reason
// with a colon.
LinksFileError file_error(const base::FileError& error, std::string what) {
    return {error.code, fmt::format("{}: {}", what, error.reason())};
}

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which would become a huge number when cast
    // to unsigned.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The text stops inside a character: a lead byte followed by fewer continuation bytes than it
// announces, and nothing else.
bool ends_inside_character(std::string_view tail) {
    // A UTF-8 character has at most four bytes, so an unfinished one has at most three.
    if (tail.empty() || tail.size() > 3) {
        return false;
    }
    const auto lead = static_cast<unsigned char>(tail.front());
    // For example, the tail e2 82 announces three bytes and holds two, and 82 is a continuation
    // byte, so the text was cut. In e2 41 the second byte continues nothing, so the text is
    // damaged instead.
    const std::size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4
                               : lead >= 0xe0               ? 3
                               : lead >= 0xc2               ? 2
                                                            : 0;
    return length > tail.size() && std::ranges::all_of(tail.substr(1), [](char c) {
               // char may be signed, and then bytes from 0x80 up would compare as negative
               // numbers.
               const auto byte = static_cast<unsigned char>(c);
               return byte >= 0x80 && byte <= 0xbf;
           });
}

// Moves a damaged file aside so that the next approval can write a fresh one; the bytes stay
// beside it for whoever wants them.
std::expected<Links, LinksFileError> move_aside(const fs::path& file, const std::string& reason) {
    const std::uint64_t seconds = unix_seconds_now();
    // The name is repaired only for building the new one; the rename below still uses the original
    // path as its source.
    const std::string name =
        file.has_filename() ? base::to_valid_utf8(file.filename().string()) : "links.json";
    fs::path candidate;
    // rename would replace an existing file, so a free name is looked for first. symlink_status
    // does not follow links, so a link to a missing target also counts as taken.
    for (std::uint64_t n = 0;; ++n) {
        candidate = file.parent_path() / bad_links_name(name, seconds, n);
        // A name that cannot even be looked at ends the search too; the rename then reports it.
        std::error_code probe;
        if (!fs::exists(fs::symlink_status(candidate, probe))) {
            break;
        }
    }
    if (::rename(file.c_str(), candidate.c_str()) != 0) {
        // Saved at once, because the formatting that follows may change errno.
        const int code = errno;
        if (code == ENOENT) {
            return Links{}; // gone meanwhile: nothing is left to start from
        }
        return std::unexpected(LinksFileError{
            code, fmt::format("could not move {} aside: {}", file.string(), std::strerror(code))});
    }
    std::fprintf(stderr,
                 "korvan: %s is not valid (%s); moved it to %s and starting with no links\n",
                 file.string().c_str(), reason.c_str(), candidate.string().c_str());
    return Links{};
}

LinksFileError cut_short(const fs::path& file, std::string_view reason) {
    // The code is 0 because no system call failed; the verdict comes from the content alone.
    return {0, fmt::format("{} is incomplete ({}); it is kept as it is", file.string(), reason)};
}

} // namespace

// The mutex is created on first use, which C++ guarantees to happen once even with several
// threads. It covers the threads of this process only, and it is not recursive: a thread that
// holds it must not ask for it again.
std::mutex& links_lock() {
    static std::mutex lock;
    return lock;
}

std::string bad_links_name(const std::string& file_name, std::uint64_t seconds, std::uint64_t n) {
    // The first try is links.json.bad-1700000000 for that second; if it is taken, the next are
    // links.json.bad-1700000000-1 and then -2.
    if (n == 0) {
        return fmt::format("{}.bad-{}", file_name, seconds);
    }
    return fmt::format("{}.bad-{}-{}", file_name, seconds, n);
}

// Callers hold links_lock, since this may rename the file. The order of the checks decides the
// outcome: blank content is tested before NUL bytes, so a file of zeros alone reads as no links
// while zeros among data mean an incomplete file. UTF-8 is tested before parsing, so that a cut
// character can be told from bad bytes.
std::expected<Links, LinksFileError> read_links_file(const fs::path& file) {
    auto bytes = base::read_file_capped(file, links_file_limit);
    if (!bytes) {
        return std::unexpected(file_error(bytes.error(), "could not read " + file.string()));
    }
    if (!*bytes) {
        return Links{};
    }
    // Exactly 4194304 bytes are still accepted; one more is an error, and the file stays where it
    // is.
    if ((*bytes)->size() > links_file_limit) {
        return std::unexpected(
            LinksFileError{EFBIG, fmt::format("could not read {}: larger than {} bytes",
                                              file.string(), links_file_limit)});
    }
    const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
    // An interrupted write of an earlier writer that did not flush its file leaves it empty or
    // with blocks of zeros where data never reached the disk.
    const bool holds_nothing = std::ranges::all_of(
        text, [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
    if (holds_nothing) {
        return Links{};
    }
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(cut_short(file, "it holds NUL bytes"));
    }
    const std::size_t valid = base::valid_utf8_prefix(text);
    if (valid != text.size()) {
        // `valid` counts the leading well-formed bytes, so the rest begins at the first byte that
        // does not fit.
        if (ends_inside_character(text.substr(valid))) {
            return std::unexpected(cut_short(file, "it ends inside a character"));
        }
        return move_aside(file, "stream did not contain valid UTF-8");
    }
    json::Expected<Links> links = json::from_text<Links>(text);
    if (links) {
        return std::move(*links);
    }
    // Text that merely stops too early is kept, because its beginning may still hold links; other
    // parse errors send the file aside.
    if (links.error().category() == json::Error::Category::Eof) {
        return std::unexpected(cut_short(file, links.error().to_string()));
    }
    return move_aside(file, links.error().to_string());
}

// Callers hold links_lock. The error text depends on the step that failed, since the state of the
// file differs between them.
std::expected<void, LinksFileError> write_links_file(const fs::path& file, const Links& links) {
    if (file.has_parent_path()) {
        if (auto made = base::create_folders(file.parent_path()); !made) {
            return std::unexpected(
                file_error(made.error(), "could not create " + file.parent_path().string()));
        }
    }
    fs::path temp = file;
    // For links.json, process 123 and counter 0 this gives links.json.tmp123-0. The counter rises
    // with each use, so two writes of one process do not share a name until it wraps.
    temp.replace_extension(fmt::format("json.tmp{}-{}", static_cast<std::uint32_t>(::getpid()),
                                       temp_counter.fetch_add(1)));
    base::AtomicWriteOptions options;
    options.temp_name = temp.filename().string();
    // A temporary file of this name can only be left by a crashed process of the same id.
    options.reuse_stale_temp = true;
    auto written = base::write_file_atomic(file, Links::to_json(links), options);
    if (written) {
        return {};
    }
    const base::FileError& error = written.error();
    switch (error.step) {
    case base::FileStep::Rename:
        return std::unexpected(file_error(error, "could not replace " + file.string()));
    case base::FileStep::Fsync:
        // Two flushes report this step; an empty temp_path marks the one after the replacement.
        // The other falls through to the general message below.
        if (error.temp_path.empty()) {
            // The new file is in place, but the folder's record of it may not be on the disk.
            return std::unexpected(
                file_error(error, "could not flush the folder of " + file.string()));
        }
        break;
    default:
        break;
    }
    return std::unexpected(file_error(error, "could not write " + temp.string()));
}

std::string RemoteLink::debug_string() const {
    return fmt::format("RemoteLink {{ machine_id: {}, machine_name: {}, relay_route: {}, "
                       "relay_slot: {}, invite_path: {}, daemon_fingerprint: {}, enrolled: {} }}",
                       base::debug_quoted(machine_id), base::debug_quoted(machine_name),
                       base::debug_quoted(relay_route), base::debug_quoted(relay_slot),
                       invite_path ? "Some(" + base::debug_quoted(*invite_path) + ")" : "None",
                       base::debug_quoted(daemon_fingerprint), enrolled);
}

std::string Links::debug_string() const {
    std::string out = "Links { links: [";
    for (std::size_t i = 0; i < links.size(); ++i) {
        out += i == 0 ? "" : ", ";
        out += links[i].debug_string();
    }
    out += "] }";
    return out;
}

std::string RemotePaneError::debug_string() const {
    if (const auto* failed = get<Failed>()) {
        return "Failed(" + base::debug_quoted(failed->text) + ")";
    }
    return "NoLink";
}

std::string Links::to_json(const Links& links) {
    // The writer cannot fail: ill-formed UTF-8 in a text is written as U+FFFD.
    return json::to_string_pretty(links);
}

// Unlike read_links_file, this has no file to move aside: a parse error of any category comes back
// as text.
std::expected<Links, std::string> Links::from_json(std::string_view bytes) {
    json::Expected<Links> links = json::from_text<Links>(bytes);
    if (!links) {
        return std::unexpected(links.error().to_string());
    }
    return std::move(*links);
}

// Returns the first match, or null if there is none. The pointer leads into the vector, so adding
// a link may leave it dangling.
const RemoteLink* Links::find(const Links& links, std::string_view machine_id) {
    for (const RemoteLink& link : links.links) {
        if (link.machine_id == machine_id) {
            return &link;
        }
    }
    return nullptr;
}

RemoteLink* Links::find(Links& links, std::string_view machine_id) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is allowed because the caller's list is not const.
    return const_cast<RemoteLink*>(find(std::as_const(links), machine_id));
}

// A known machine_id has its whole record replaced in its old position, with no merging of single
// fields, so an invite_path missing from the new link is lost. An unknown one goes to the end.
void Links::upsert(Links& links, RemoteLink link) {
    if (RemoteLink* existing = find(links, link.machine_id)) {
        *existing = std::move(link);
    } else {
        links.links.push_back(std::move(link));
    }
}

// A stored link wins over a text for the same machine, so an old failure text does not block a
// machine that has since been linked.
std::optional<RemotePaneError> remote_pane_error(const Links& links, std::string_view machine_id,
                                                 const MachineTexts& texts) {
    if (Links::find(links, machine_id) != nullptr) {
        return std::nullopt;
    }
    if (const auto text = texts.find(machine_id); text != texts.end()) {
        return RemotePaneError::Failed{text->second};
    }
    return RemotePaneError::NoLink{};
}

// Even a load can change the disk, because reading may move a damaged file aside. The error number
// is dropped and only the message returned.
std::expected<Links, std::string> load_links(const fs::path& file) {
    const std::lock_guard guard(links_lock());
    auto links = read_links_file(file);
    if (!links) {
        return std::unexpected(std::move(links.error().message));
    }
    return std::move(*links);
}

std::expected<Links, std::string> update_links(const fs::path& file,
                                               const std::function<void(Links&)>& change) {
    // Held from the read to the end of the write, so that two updates cannot start from the same
    // list and lose one change. `change` runs under it and must not call load_links or
    // update_links, which would lock the same mutex again.
    const std::lock_guard guard(links_lock());
    auto links = read_links_file(file);
    if (!links) {
        return std::unexpected(std::move(links.error().message));
    }
    // Not reached when reading fails, so an incomplete file is not overwritten. If `change`
    // throws, nothing is written and the guard releases the lock.
    change(*links);
    // An error here does not prove that the old content is still there: a failed flush of the
    // folder is reported after the new file has taken its place.
    if (auto written = write_links_file(file, *links); !written) {
        return std::unexpected(std::move(written.error().message));
    }
    return std::move(*links);
}

} // namespace korvan::model
