#pragma once

// This PC's identity and the trust it keeps in paired Macs, in three small JSON files of one
// identity directory:
//   korvan-client-identity.json  this PC's X25519 private key
//   korvan-known-daemons.json    pinned Mac keys, by key fingerprint
//   korvan-slots.json            which Mac fingerprint answers on which relay slot
// Every file is a pretty-printed object with "version" first (always written as 1), then its
// data; readers require both members, refuse one given twice, skip unknown ones and also take the
// two-element array form. A missing file reads as empty. Nothing is cached: every operation reads
// the file afresh, and every change replaces the whole file through a flushed temporary file and
// a rename. One process-wide lock serialises the writers; readers rely on the rename.

#include <korvan/base/result.hpp>
#include <korvan/base/secret.hpp>
#include <korvan/remote/error.hpp>
#include <korvan/transport/wire/keys.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvan::remote {

template <class T>
using StoreResult = base::Result<T, RemoteError>;

inline constexpr std::string_view identity_file_name = "korvan-client-identity.json";
inline constexpr std::string_view known_daemons_file_name = "korvan-known-daemons.json";
inline constexpr std::string_view slots_file_name = "korvan-slots.json";

struct PlainIdentity {
    std::uint32_t version = 0;
    // Key text of the private key; empty means no key yet.
    base::SecretString private_key;
};

struct PlainDaemon {
    std::string name;
    std::string public_key;
    bool operator==(const PlainDaemon&) const = default;
};

struct PlainDaemons {
    std::uint32_t version = 0;
    std::map<std::string, PlainDaemon> daemons; // by key fingerprint
    bool operator==(const PlainDaemons&) const = default;
};

struct SlotMap {
    std::uint32_t version = 0;
    std::map<std::string, std::string> slots; // relay slot -> Mac fingerprint
    bool operator==(const SlotMap&) const = default;
};

struct ClientIdentity {
    std::filesystem::path identity_dir;
    std::filesystem::path known_daemon_dir; // the same directory
    transport::StaticKeypair keypair;
};

// Creates the directory when needed and gives this PC's key pair, making and storing a new one
// when none is stored. A damaged identity file is an error and is left as it is: replacing it
// would silently throw away the identity every Mac knows this PC by.
StoreResult<ClientIdentity> load_or_create_identity(const std::filesystem::path& identity_dir);

StoreResult<std::optional<transport::PublicKey32>>
lookup_known_daemon(const std::filesystem::path& known_daemon_dir, std::string_view fingerprint);

// Pins the key under its fingerprint; refuses a fingerprint already pinned for another key.
StoreResult<void> remember_known_daemon(const std::filesystem::path& known_daemon_dir,
                                        std::string_view name,
                                        std::span<const std::uint8_t, 32> public_key);

StoreResult<std::optional<std::string>> lookup_slot(const std::filesystem::path& identity_dir,
                                                    std::string_view relay_slot);

StoreResult<void> save_slot(const std::filesystem::path& identity_dir, std::string_view relay_slot,
                            std::string_view fingerprint);

// True when some slot maps to exactly this fingerprint; any failure answers false.
bool is_fingerprint_enrolled(const std::filesystem::path& identity_dir,
                             std::string_view fingerprint) noexcept;

// Whether an enrolled connect on this slot would find this Mac: the slot maps to exactly this
// fingerprint and the key of that fingerprint is pinned, the two lookups the connect makes. Any
// failure answers false.
bool is_enrolled_on_slot(const std::filesystem::path& identity_dir, std::string_view relay_slot,
                         std::string_view fingerprint) noexcept;

// Strict unpadded base64url of exactly 32 bytes, for Mac keys and this PC's private key alike.
StoreResult<transport::PublicKey32> decode_daemon_public_key(std::string_view text);

StoreResult<PlainDaemons> read_known_daemons(const std::filesystem::path& file);
StoreResult<SlotMap> read_slot_map(const std::filesystem::path& file);
StoreResult<PlainIdentity> read_identity(const std::filesystem::path& file);

// The record parsers behind the readers; `file` names the file in the error text.
StoreResult<PlainDaemons> parse_known_daemons(std::string_view text,
                                              const std::filesystem::path& file);
StoreResult<SlotMap> parse_slot_map(std::string_view text, const std::filesystem::path& file);
StoreResult<PlainIdentity> parse_identity(std::string_view text, const std::filesystem::path& file);

// The pretty-printed file texts, "version" first.
std::string serialize_known_daemons(const PlainDaemons& daemons);
std::string serialize_slot_map(const SlotMap& slots);
base::SecretString serialize_identity(const PlainIdentity& identity);

// Replaces the file's whole content in one step: the target holds its old content or the new
// one, never part of it.
StoreResult<void> write_file_atomically(const std::filesystem::path& file,
                                        std::span<const std::uint8_t> bytes);

// The temporary file of a write: the target with its extension replaced by "tmp<pid>-<n>".
std::filesystem::path atomic_temp_path(const std::filesystem::path& file, long process_id,
                                       std::uint64_t counter);

} // namespace korvan::remote
