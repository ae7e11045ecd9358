#pragma once

// The saved remote links: what this PC keeps about each Mac it has paired with, the exact text of
// `links.json`, its strict reader, and the file's load and change under one process-wide lock.

#include <korvan/model/remote_pane_error.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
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

// The file. Load, change and save are serialised by one process-wide lock. A file that cannot be
// read or does not parse is never written over, so links saved before stay on disk; the error
// names the file.

// The links of the file; an empty set when it does not exist.
std::expected<Links, std::string> load_links(const std::filesystem::path& file);
// Reads the file, applies the change and writes the whole set atomically; gives the set saved.
std::expected<Links, std::string> update_links(const std::filesystem::path& file,
                                               const std::function<void(Links&)>& change);

} // namespace korvan::model
