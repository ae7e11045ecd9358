#pragma once

// The saved remote links: what this PC keeps about each Mac it has paired with, the exact text of
// `links.json`, its strict reader, and the file's one reader, writer and process-wide lock.

#include <korvan/model/remote_pane_error.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::model {

struct RemoteLink {
    std::string machine_id;   // the Mac's, as in `MachineInfo`; the key of the set
    std::string machine_name; // the Mac's display name when it was paired
    std::string relay_route;
    std::string relay_slot;
    // The enrollment invitation written at approval; none once enrollment is done.
    std::optional<std::string> invite_path;
    // A connection whose Mac presents another key is refused.
    std::string daemon_fingerprint;
    bool enrolled = false;

    // RemoteLink { machine_id: "m1", ..., invite_path: Some("..."), ..., enrolled: false }
    std::string debug_string() const;
    bool operator==(const RemoteLink&) const = default;
};

struct Links {
    // In file order. Two links may share a machine id (a hand-edited file); every operation acts
    // on the first.
    std::vector<RemoteLink> links;

    // The text of `links.json`: two spaces per level, line feeds, no line feed at the end, every
    // field written (`invite_path` null when none).
    static std::string to_json(const Links& links);
    // The strict reader: an object with an optional `links` member or an array holding the list,
    // each link an object or an array of its fields. The first error is the reader's message
    // followed by " at line L column C"; no partial set is given.
    static std::expected<Links, std::string> from_json(std::string_view bytes);

    // The first link of the machine id (byte for byte), or none.
    static const RemoteLink* find(const Links& links, std::string_view machine_id);
    static RemoteLink* find(Links& links, std::string_view machine_id);
    // Replaces the first link of the same machine id in place, or appends.
    static void upsert(Links& links, RemoteLink link);

    // Links { links: [...] }
    std::string debug_string() const;
    bool operator==(const Links&) const = default;
};

// Texts the caller records per machine id (the codes of waiting pairing requests).
using MachineTexts = std::map<std::string, std::string, std::less<>>;

// None for a machine with a saved link; else `Failed` with the text recorded for it, else
// `NoLink`.
std::optional<RemotePaneError> remote_pane_error(const Links& links, std::string_view machine_id,
                                                 const MachineTexts& texts);

// `links.json` on disk: one reader, one writer and one lock for the whole process.

// The lock around every load-modify-save of the file in this process. A holder that failed never
// blocks later holders: nothing marks it poisoned.
std::mutex& links_lock();

struct LinksFileError {
    int code = 0;        // the system's error number; 0 when the message says what went wrong
    std::string message; // names the file
};

// Reads the file; takes no lock.
// - Missing (or a folder on the way missing): no links.
// - Empty, or only white space and NUL bytes: no links; the next save replaces it.
// - Cut short, as an interrupted write leaves a file (the text ends inside the record or inside a
//   character, or holds NUL bytes where blocks never reached the disk): an error, and the file is
//   kept as it is, so the links in it are never dropped or written over.
// - Any other text that is not UTF-8 or not a links record is damaged: it is moved aside to
//   "<name>.bad-<unix seconds>" (then "-1", "-2", ...) with a line on standard error, and the
//   store starts with no links.
// - A file that cannot be read, is not a regular file or is larger than the cap: an error, and
//   nothing is moved.
std::expected<Links, LinksFileError> read_links_file(const std::filesystem::path& file);

// Replaces the whole file: missing folders are made (0700), then the text goes to a temporary
// file "<name>.tmp<pid>-<n>" beside it, which is flushed to the disk, renamed over the file
// (0600), and the folder is flushed too. On failure the file keeps what it had and no temporary
// file is left.
std::expected<void, LinksFileError> write_links_file(const std::filesystem::path& file,
                                                     const Links& links);

// The name of the `n`th candidate for a damaged file moved aside: "links.json.bad-S", then
// "links.json.bad-S-1", ...
std::string bad_links_name(const std::string& file_name, std::uint64_t seconds, std::uint64_t n);

// Under `links_lock`, with the error's message: the links of the file, and a change of them
// (read, change, write the whole set) that gives the set saved. A file the read refuses is never
// written over.
std::expected<Links, std::string> load_links(const std::filesystem::path& file);
std::expected<Links, std::string> update_links(const std::filesystem::path& file,
                                               const std::function<void(Links&)>& change);

} // namespace korvan::model
