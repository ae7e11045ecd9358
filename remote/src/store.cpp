/*
 * Keeps the client's remote state as JSON files in a folder: its own private key, the daemons it
 * knows by key fingerprint, and the fingerprint that goes with a relay slot. Reads pass through
 * read_record, which turns a missing file into a default-constructed record, and writes pass
 * through write_file_atomically, which fills a temporary file and puts it in the target's place.
 * Functions that read, change and write back hold one mutex across the whole sequence, so that two
 * threads cannot lose each other's entries. That mutex covers this process alone. Plain lookups
 * take no lock and rely on files being replaced whole.
 */
#include <korvan/base/base64.hpp>
#include <korvan/base/json.hpp>
#include <korvan/base/state_file.hpp>
#include <korvan/remote/store.hpp>

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
#include <unistd.h>

namespace json = korvan::base::json;

// The record descriptions in this file have to stand before the first parse or serialize call that
// uses them, because a template may not be specialized after it has been instantiated. The strings
// given to field() name the stored members, so changing one breaks the match with files already on
// disk.
template <>
struct json::Record<korvan::remote::PlainIdentity> {
    static constexpr std::string_view name = "PlainIdentity";
    static constexpr auto fields =
        std::tuple{field("version", &korvan::remote::PlainIdentity::version),
                   field("private_key", &korvan::remote::PlainIdentity::private_key)};
};

template <>
struct json::Record<korvan::remote::PlainDaemon> {
    static constexpr std::string_view name = "PlainDaemon";
    static constexpr auto fields =
        std::tuple{field("name", &korvan::remote::PlainDaemon::name),
                   field("public_key", &korvan::remote::PlainDaemon::public_key)};
};

template <>
struct json::Record<korvan::remote::PlainDaemons> {
    static constexpr std::string_view name = "PlainDaemons";
    static constexpr auto fields =
        std::tuple{field("version", &korvan::remote::PlainDaemons::version),
                   field("daemons", &korvan::remote::PlainDaemons::daemons)};
};

template <>
struct json::Record<korvan::remote::SlotMap> {
    static constexpr std::string_view name = "SlotMap";
    static constexpr auto fields = std::tuple{field("version", &korvan::remote::SlotMap::version),
                                              field("slots", &korvan::remote::SlotMap::slots)};
};

namespace korvan::remote {
namespace {

// Store files are a few hundred bytes; the cap only keeps a stray huge file from being read
// whole.
constexpr std::size_t store_file_limit = 16 * 1024 * 1024;

// A function-local static is built on first use, and that is thread-safe, so the lock works even
// during static initialization. The mutex is not recursive: a function that holds it must not call
// load_or_create_identity, remember_known_daemon or save_slot.
std::mutex& store_lock() {
    static std::mutex lock;
    return lock;
}

// Together with the process id this gives each write of the process its own temporary name.
// Relaxed order is enough, since only the uniqueness of the number matters and no other data is
// published through it.
std::atomic<std::uint64_t> temp_counter{0};

std::string path_text(const std::filesystem::path& path) {
    return path.string();
}

// The file's bytes, or none when it does not exist.
StoreResult<std::optional<base::SecretBytes>> read_store_file(const std::filesystem::path& file) {
    auto bytes = base::read_file_capped(file, store_file_limit);
    if (!bytes) {
        return std::unexpected(RemoteError::caused_by(
            fmt::format("could not read {}", path_text(file)), bytes.error().reason()));
    }
    // The capped read can return more than the limit, and that is how an oversized file shows
    // itself. Without this test a cut-off file would go on to the parser and be reported as bad
    // JSON. Exactly 16777216 bytes still pass; 16777217 are refused.
    if (*bytes && (*bytes)->size() > store_file_limit) {
        return std::unexpected(RemoteError::caused_by(
            fmt::format("could not read {}", path_text(file)),
            fmt::format("the file is larger than {} bytes", store_file_limit)));
    }
    return std::move(*bytes);
}

// The view borrows the buffer, so the bytes must outlive it.
std::string_view as_text(const base::SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Parses text that is already in memory; the path is used for the error message and is not opened.
template <class T>
StoreResult<T> parse_record(std::string_view text, const std::filesystem::path& file) {
    json::Expected<T> record = json::from_text<T>(text);
    if (!record) {
        return std::unexpected(RemoteError::caused_by(
            fmt::format("{} is not valid state", path_text(file)), record.error().to_string()));
    }
    return std::move(*record);
}

template <class T>
StoreResult<T> read_record(const std::filesystem::path& file) {
    KORVAN_TRY_ASSIGN(std::optional<base::SecretBytes> bytes, read_store_file(file));
    // A missing file is a normal first run, not an error: the caller gets empty maps or an empty
    // private key. A file that exists but has no content is different and goes to the parser.
    if (!bytes) {
        return T{};
    }
    return parse_record<T>(as_text(*bytes), file);
}

std::filesystem::path store_path(const std::filesystem::path& dir, std::string_view name) {
    return dir / std::filesystem::path(std::string(name));
}

// Decodes into a buffer that is wiped when dropped, since the same key text serves this PC's
// private key.
StoreResult<base::SecretBytes> decode_key_bytes(std::string_view text) {
    auto decoded = base::base64_decode_secret(text, base::base64_url_unpadded);
    if (!decoded) {
        return std::unexpected(RemoteError::caused_by("daemon public key is not base64url",
                                                      decoded.error().to_string()));
    }
    // Both callers copy exactly 32 bytes out of the result without checking again, so this test is
    // what keeps those copies in bounds. 32 bytes are 256 bits, which unpadded base64url writes as
    // 43 characters.
    if (decoded->size() != 32) {
        return std::unexpected(RemoteError::of(
            fmt::format("daemon public key is {} bytes, expected 32", decoded->size())));
    }
    return std::move(*decoded);
}

StoreResult<void> write_text(const std::filesystem::path& file, std::string_view text) {
    return write_file_atomically(
        file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace

// The decoded bytes pass through a wiped buffer and are then copied into the plain array, whose
// size the length check in decode_key_bytes has already matched.
StoreResult<transport::PublicKey32> decode_daemon_public_key(std::string_view text) {
    KORVAN_TRY_ASSIGN(base::SecretBytes bytes, decode_key_bytes(text));
    transport::PublicKey32 key{};
    std::copy_n(bytes.data(), key.size(), key.begin());
    return key;
}

StoreResult<PlainDaemons> parse_known_daemons(std::string_view text,
                                              const std::filesystem::path& file) {
    return parse_record<PlainDaemons>(text, file);
}
StoreResult<SlotMap> parse_slot_map(std::string_view text, const std::filesystem::path& file) {
    return parse_record<SlotMap>(text, file);
}
StoreResult<PlainIdentity> parse_identity(std::string_view text,
                                          const std::filesystem::path& file) {
    return parse_record<PlainIdentity>(text, file);
}

StoreResult<PlainDaemons> read_known_daemons(const std::filesystem::path& file) {
    return read_record<PlainDaemons>(file);
}
StoreResult<SlotMap> read_slot_map(const std::filesystem::path& file) {
    return read_record<SlotMap>(file);
}
StoreResult<PlainIdentity> read_identity(const std::filesystem::path& file) {
    return read_record<PlainIdentity>(file);
}

std::string serialize_known_daemons(const PlainDaemons& daemons) {
    return json::to_string_pretty(daemons);
}
std::string serialize_slot_map(const SlotMap& slots) {
    return json::to_string_pretty(slots);
}
// Returns a secret string, unlike the two serializers above, because the text contains the private
// key.
base::SecretString serialize_identity(const PlainIdentity& identity) {
    return json::to_secret_string(identity, json::Layout::Pretty);
}

// Replaces the extension and keeps the folder, so the later rename stays within one directory. For
// example, a/state.json with process 4242 and counter 0 becomes a/state.tmp4242-0.
std::filesystem::path atomic_temp_path(const std::filesystem::path& file, long process_id,
                                       std::uint64_t counter) {
    std::filesystem::path temp = file;
    temp.replace_extension(fmt::format("tmp{}-{}", process_id, counter));
    return temp;
}

StoreResult<void> write_file_atomically(const std::filesystem::path& file,
                                        std::span<const std::uint8_t> bytes) {
    const std::uint64_t n = temp_counter.fetch_add(1, std::memory_order_relaxed);
    const std::filesystem::path temp = atomic_temp_path(file, static_cast<long>(::getpid()), n);
    base::AtomicWriteOptions options;
    // The options take a bare file name, while the full temporary path is kept for the error
    // message below.
    options.temp_name = temp.filename().string();
    // A temporary file of this name can only be a crashed writer's leftover: truncate it.
    options.reuse_stale_temp = true;
    auto written = base::write_file_atomic(file, bytes, options);
    if (written) {
        return {};
    }
    const base::FileError& error = written.error();
    // The failed step decides which path the message names: the temporary file when it could not
    // be created, the target when it could not be replaced.
    switch (error.step) {
    case base::FileStep::CreateTemp:
        return std::unexpected(RemoteError::caused_by(
            fmt::format("could not write {}", path_text(temp)), error.reason()));
    case base::FileStep::Rename:
    case base::FileStep::Link:
        return std::unexpected(RemoteError::caused_by(
            fmt::format("could not replace {}", path_text(file)), error.reason()));
    default:
        // A failed write or flush is reported as the system's error itself.
        return std::unexpected(RemoteError::of(error.reason()));
    }
}

// Returns the stored key pair, or generates and stores one when there is none. The lock is taken
// before the read, since two threads that both found no key would otherwise each generate one, and
// the loser's caller would hold a key that is not on disk.
StoreResult<ClientIdentity> load_or_create_identity(const std::filesystem::path& identity_dir) {
    if (auto created = base::create_folders(identity_dir); !created) {
        return std::unexpected(RemoteError::caused_by(
            fmt::format("could not create {}", path_text(identity_dir)), created.error().reason()));
    }
    std::lock_guard guard(store_lock());
    const std::filesystem::path file = store_path(identity_dir, identity_file_name);
    // A file that cannot be read or parsed ends the call here. Falling through to generation would
    // overwrite an identity that daemons may already know.
    KORVAN_TRY_ASSIGN(PlainIdentity stored, read_identity(file));
    // An empty key stands both for a missing file and for a file whose key field is empty; in
    // either case a new pair is generated. A key that is present but does not decode is an error,
    // not a reason to replace it.
    if (!stored.private_key.empty()) {
        KORVAN_TRY_ASSIGN(base::SecretBytes bytes, decode_key_bytes(stored.private_key.view()));
        // Only the private half is stored; the pair is rebuilt from it. The span of fixed length
        // 32 relies on the length check in decode_key_bytes.
        const transport::SecretKey32 private_key(
            std::span<const std::uint8_t, 32>(bytes.data(), 32));
        return ClientIdentity{identity_dir, identity_dir,
                              transport::StaticKeypair::from_private(private_key)};
    }
    auto generated = transport::StaticKeypair::generate();
    if (!generated) {
        return std::unexpected(RemoteError::of(transport::to_string(generated.error())));
    }
    transport::StaticKeypair keypair = std::move(*generated);
    PlainIdentity fresh;
    fresh.version = 1;
    {
        std::string key_text =
            base::base64_encode(keypair.private_key.span(), base::base64_url_unpadded);
        fresh.private_key.assign(key_text);
        // The encoder hands back a plain string: wipe it before it goes back to the heap.
        base::secure_wipe(key_text.data(), key_text.size());
    }
    const base::SecretString text = serialize_identity(fresh);
    // The pair is handed out only after it has reached the store, so a caller does not start using
    // a key that the next run could not load. On failure the private half is wiped before the
    // error is returned.
    if (auto written = write_file_atomically(file, text.bytes()); !written) {
        keypair.private_key.wipe();
        return std::unexpected(std::move(written).error());
    }
    return ClientIdentity{identity_dir, identity_dir, std::move(keypair)};
}

// An unknown fingerprint gives an empty optional, while an unreadable file or a stored key that
// does not decode gives an error, so callers can tell "not known" from "could not find out".
StoreResult<std::optional<transport::PublicKey32>>
lookup_known_daemon(const std::filesystem::path& known_daemon_dir, std::string_view fingerprint) {
    KORVAN_TRY_ASSIGN(PlainDaemons daemons,
                      read_known_daemons(store_path(known_daemon_dir, known_daemons_file_name)));
    const auto found = daemons.daemons.find(std::string(fingerprint));
    if (found == daemons.daemons.end()) {
        return std::nullopt;
    }
    KORVAN_TRY_ASSIGN(transport::PublicKey32 key,
                      decode_daemon_public_key(found->second.public_key));
    return key;
}

// Adds a daemon or updates the name of one already known. The map key is computed from the public
// key and not taken from the caller, so the two agree in what is written.
StoreResult<void> remember_known_daemon(const std::filesystem::path& known_daemon_dir,
                                        std::string_view name,
                                        std::span<const std::uint8_t, 32> public_key) {
    std::lock_guard guard(store_lock());
    const std::filesystem::path file = store_path(known_daemon_dir, known_daemons_file_name);
    KORVAN_TRY_ASSIGN(PlainDaemons daemons, read_known_daemons(file));
    daemons.version = 1;
    const std::string fingerprint = transport::key_fingerprint(public_key);
    if (const auto found = daemons.daemons.find(fingerprint); found != daemons.daemons.end()) {
        KORVAN_TRY_ASSIGN(transport::PublicKey32 stored,
                          decode_daemon_public_key(found->second.public_key));
        // Equal fingerprints with different keys stop the call before the file is touched, so a
        // pinned key is not replaced by another one.
        if (!std::equal(stored.begin(), stored.end(), public_key.begin())) {
            return std::unexpected(RemoteError::of("known daemon fingerprint collision"));
        }
    }
    daemons.daemons.insert_or_assign(
        fingerprint,
        PlainDaemon{std::string(name), base::base64_encode(public_key, base::base64_url_unpadded)});
    return write_text(file, serialize_known_daemons(daemons));
}

StoreResult<std::optional<std::string>> lookup_slot(const std::filesystem::path& identity_dir,
                                                    std::string_view relay_slot) {
    KORVAN_TRY_ASSIGN(SlotMap slots, read_slot_map(store_path(identity_dir, slots_file_name)));
    const auto found = slots.slots.find(std::string(relay_slot));
    if (found == slots.slots.end()) {
        return std::nullopt;
    }
    return found->second;
}

// A slot holds one fingerprint, and saving it again replaces the old value. Several slots may
// point to the same fingerprint.
StoreResult<void> save_slot(const std::filesystem::path& identity_dir, std::string_view relay_slot,
                            std::string_view fingerprint) {
    std::lock_guard guard(store_lock());
    const std::filesystem::path file = store_path(identity_dir, slots_file_name);
    KORVAN_TRY_ASSIGN(SlotMap slots, read_slot_map(file));
    slots.version = 1;
    slots.slots.insert_or_assign(std::string(relay_slot), std::string(fingerprint));
    return write_text(file, serialize_slot_map(slots));
}

// The map is keyed by slot, so finding a fingerprint means scanning the values. A store that
// cannot be read counts as not enrolled. Exceptions have to be caught here, since one leaving a
// noexcept function ends the program.
bool is_fingerprint_enrolled(const std::filesystem::path& identity_dir,
                             std::string_view fingerprint) noexcept {
    try {
        auto slots = read_slot_map(store_path(identity_dir, slots_file_name));
        if (!slots) {
            return false;
        }
        return std::any_of(slots->slots.begin(), slots->slots.end(),
                           [&](const auto& entry) { return entry.second == fingerprint; });
    } catch (...) {
        // Allocation failure while reading: the test never fails, it answers "not enrolled".
        return false;
    }
}

// Needs both halves of an enrollment in the same folder: the slot must map to this very
// fingerprint, and the known daemons must hold a key for it that decodes. A slot entry alone, as
// when the daemon was not remembered, answers false.
bool is_enrolled_on_slot(const std::filesystem::path& identity_dir, std::string_view relay_slot,
                         std::string_view fingerprint) noexcept {
    try {
        auto slot = lookup_slot(identity_dir, relay_slot);
        // The order matters: first the read error, then the missing slot, and only then is the
        // stored fingerprint dereferenced.
        if (!slot || !*slot || **slot != fingerprint) {
            return false;
        }
        auto pinned = lookup_known_daemon(identity_dir, fingerprint);
        return pinned && pinned->has_value();
    } catch (...) {
        // Allocation failure while reading: the test never fails, it answers "not enrolled".
        return false;
    }
}

} // namespace korvan::remote
