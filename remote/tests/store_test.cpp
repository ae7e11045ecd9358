/*
 * Exercises the on-disk state of the remote client: three JSON files in one folder that hold the
 * slot map, the pinned daemon keys and the client identity. The tests go from the bottom up:
 * parsing and key decoding first, then serializing and atomic replacement, then the operations
 * that read a file, change it and write it back. Expected file contents are spelled out byte for
 * byte, so a change in indentation, member order or version number fails here. Several tests also
 * list the folder afterwards, because a failed or finished write must leave no extra file behind.
 * The last test runs the same operations from several threads on one folder.
 */
#include <korvan/base/base64.hpp>
#include <korvan/remote/store.hpp>
#include <korvan/test/test_folder.hpp>
#include <korvan/transport/wire/keys.hpp>

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvan::remote {
namespace {

using korvan::test::read_file;
using korvan::test::TestFolder;
using korvan::test::write_file;

// Builds a recognisable key without any cryptography: key_of(7) is the byte 8 followed by
// thirty-one bytes of 7. Different fill values give different keys, and the odd first byte makes a
// reversed or shifted key compare unequal. A fill of 255 wraps the first byte to 0.
transport::PublicKey32 key_of(std::uint8_t fill) {
    transport::PublicKey32 key{};
    key.fill(fill);
    key[0] = static_cast<std::uint8_t>(fill + 1);
    return key;
}

// Gives the form in which keys stand in the files. Thirty-two bytes become 43 symbols, with no
// padding sign.
std::string key_text(const transport::PublicKey32& key) {
    return base::base64_encode(key, base::base64_url_unpadded);
}

// Lists what a folder holds directly, without descending into subfolders. A folder that doesn't
// exist makes the iterator throw.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// ----- readers -----

struct ReaderCase {
    std::string_view name;
    // A template for instantiate(), not yet JSON: the bare word VALUE has to be replaced before a
    // parser sees it.
    std::string_view text;
    // One verdict for all three readers, so a row can't describe a rule that only one file
    // follows.
    bool valid;
};

// The same rules hold for the three files; DATA stands for the data member, VALUE for its value.
const ReaderCase reader_cases[] = {
    {"object", R"({"version": 1, "DATA": VALUE})", true},
    {"any version", R"({"version": 7, "DATA": VALUE})", true},
    {"unknown member skipped", R"({"note": [1, {"x": 2}], "version": 1, "DATA": VALUE})", true},
    {"array form", R"([1, VALUE])", true},
    {"missing version", R"({"DATA": VALUE})", false},
    {"missing data", R"({"version": 1})", false},
    {"version given twice", R"({"version": 1, "version": 1, "DATA": VALUE})", false},
    {"data given twice", R"({"version": 1, "DATA": VALUE, "DATA": VALUE})", false},
    {"negative version", R"({"version": -1, "DATA": VALUE})", false},
    {"version too large", R"({"version": 4294967296, "DATA": VALUE})", false},
    {"version as text", R"({"version": "1", "DATA": VALUE})", false},
    {"data of wrong type", R"({"version": 1, "DATA": 5})", false},
    {"malformed", R"({"version": 1, "DATA": VALUE)", false},
    {"trailing bytes", R"({"version": 1, "DATA": VALUE} x)", false},
    {"empty file", "", false},
    {"array too short", R"([1])", false},
};

// Turns a row's template into the text of one particular file. Every occurrence is replaced, which
// the rows with a member given twice need: with "slots" as data, both DATA words become slots.
std::string instantiate(std::string_view text, std::string_view data, std::string_view value) {
    std::string out(text);
    // Each search starts again from the beginning, so a replacement must not contain its own
    // placeholder, or the loop would never end.
    for (std::size_t at; (at = out.find("DATA")) != std::string::npos;) {
        out.replace(at, 4, data);
    }
    // Runs after the member names are in place, so a data name containing VALUE would be altered
    // here. The names used are lower case and don't match.
    for (std::size_t at; (at = out.find("VALUE")) != std::string::npos;) {
        out.replace(at, 5, value);
    }
    return out;
}

TEST(StoreReaders, EachFileFollowsTheCommonRules) {
    TestFolder folder;
    // The entry has a member the reader doesn't know, so skipping unknown members is tested inside
    // an entry as well as at the top level. The key "k" is no real key: reading the file keeps key
    // text as it is, and decoding happens only when a key is used.
    const std::string daemon_value =
        R"({"AAAAAAAAAAAAAAAAAAAAAA": {"name": "Mac", "public_key": "k", "extra": 1}})";
    // Each row passes through all three readers. The rows include edges such as version
    // 4294967296, which is 2^32 and so one more than an unsigned 32-bit number can hold.
    for (const ReaderCase& row : reader_cases) {
        SCOPED_TRACE(row.name);
        const auto slots_file = folder / "korvan-slots.json";
        write_file(slots_file, instantiate(row.text, "slots", R"({"s": "f"})"));
        const auto slots = read_slot_map(slots_file);
        // A wrong verdict ends the whole test, since the checks below depend on it. The trace
        // names the row, and the streamed text shows why a valid row was refused.
        ASSERT_EQ(slots.has_value(), row.valid) << (slots ? "" : slots.error().full_text());
        if (!slots) {
            // The message names the file, and the parser's own complaint follows as a single
            // cause. Its wording isn't fixed here, only that there is some.
            EXPECT_EQ(slots.error().message, slots_file.string() + " is not valid state");
            ASSERT_EQ(slots.error().causes.size(), 1U);
            EXPECT_FALSE(slots.error().causes[0].empty());
        } else {
            EXPECT_EQ(slots->slots, (std::map<std::string, std::string>{{"s", "f"}}));
        }

        const auto daemons_file = folder / "korvan-known-daemons.json";
        write_file(daemons_file, instantiate(row.text, "daemons", daemon_value));
        const auto daemons = read_known_daemons(daemons_file);
        ASSERT_EQ(daemons.has_value(), row.valid);
        if (!daemons) {
            EXPECT_EQ(daemons.error().message, daemons_file.string() + " is not valid state");
        } else {
            EXPECT_EQ(daemons->daemons.at("AAAAAAAAAAAAAAAAAAAAAA"), (PlainDaemon{"Mac", "k"}));
        }

        const auto identity_file = folder / "korvan-client-identity.json";
        // "abc" is too short for a private key but still reads well, because the reader checks the
        // shape of the JSON and not the key.
        write_file(identity_file, instantiate(row.text, "private_key", R"("abc")"));
        const auto identity = read_identity(identity_file);
        ASSERT_EQ(identity.has_value(), row.valid);
        if (!identity) {
            EXPECT_EQ(identity.error().message, identity_file.string() + " is not valid state");
        } else {
            EXPECT_EQ(identity->private_key.view(), "abc");
        }
    }
}

TEST(StoreReaders, MissingFileIsEmptyAndUnreadableFileIsAnError) {
    TestFolder folder;
    // A file that isn't there counts as success with default contents, which lets a first run
    // start without any setup. Version 0 comes from that default, as no file supplied one.
    const auto slots = read_slot_map(folder / "korvan-slots.json");
    ASSERT_TRUE(slots);
    EXPECT_EQ(slots->version, 0U);
    EXPECT_TRUE(slots->slots.empty());
    const auto identity = read_identity(folder / "korvan-client-identity.json");
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity->private_key.empty());

    // A folder where the file should be cannot be read as one.
    std::filesystem::create_directory(folder / "korvan-known-daemons.json");
    // The failure to read must stay distinct from a missing file. If it came back as an empty map,
    // a later save could replace pins that were merely unreadable.
    const auto daemons = read_known_daemons(folder / "korvan-known-daemons.json");
    ASSERT_FALSE(daemons);
    EXPECT_EQ(daemons.error().message,
              "could not read " + (folder / "korvan-known-daemons.json").string());
    EXPECT_EQ(daemons.error().causes.size(), 1U);
}

// A text that must be refused, with the exact message expected.
struct KeyTextCase {
    std::string text;
    std::string message;
    // True where the base64 decoder refused the text and its reason is attached. A text that
    // decodes to the wrong number of bytes has no deeper cause to report.
    bool has_cause;
};

TEST(StoreReaders, KeyTextDecoding) {
    // The rows below are cut from this valid text of 43 symbols. The last symbol carries four key
    // bits and two spare bits that must be zero: here it is "c" (binary 011100), while "B" (binary
    // 000001) sets a spare bit and is refused. "+" belongs to the standard alphabet, not the URL
    // one. For the 31 and 33 byte arrays only the length matters.
    const std::string good = key_text(key_of(7));
    const KeyTextCase cases[] = {
        {good + "=", "daemon public key is not base64url", true},
        {good.substr(0, 42) + "+", "daemon public key is not base64url", true},
        {good.substr(0, 41), "daemon public key is not base64url", true}, // 41 symbols: impossible
        {good.substr(0, 42) + "B", "daemon public key is not base64url", true}, // stray low bits
        {base::base64_encode(std::array<std::uint8_t, 31>{}, base::base64_url_unpadded),
         "daemon public key is 31 bytes, expected 32", false},
        {base::base64_encode(std::array<std::uint8_t, 33>{}, base::base64_url_unpadded),
         "daemon public key is 33 bytes, expected 32", false},
        {"", "daemon public key is 0 bytes, expected 32", false},
    };
    // The unaltered text has to decode first, otherwise the refusals below would prove nothing
    // about the alterations.
    EXPECT_EQ(*decode_daemon_public_key(good), key_of(7));
    for (const KeyTextCase& row : cases) {
        SCOPED_TRACE(row.text);
        const auto decoded = decode_daemon_public_key(row.text);
        if (row.message.empty()) {
            EXPECT_TRUE(decoded);
            continue;
        }
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, row.message);
        EXPECT_EQ(decoded.error().causes.size(), row.has_cause ? 1U : 0U);
    }
}

// ----- writers -----

TEST(StoreWriters, FilesRoundTripByteForByte) {
    TestFolder folder;
    const std::string one_mac = "{\n"
                                "  \"version\": 1,\n"
                                "  \"daemons\": {\n"
                                "    \"FP-one\": {\n"
                                "      \"name\": \"Studio Mac \\\"2\\\" \xc3\xa9\",\n"
                                "      \"public_key\": \"KEY1\"\n"
                                "    }\n"
                                "  }\n"
                                "}";
    const std::string two_macs = "{\n"
                                 "  \"version\": 1,\n"
                                 "  \"daemons\": {\n"
                                 "    \"A\": {\n"
                                 "      \"name\": \"a\",\n"
                                 "      \"public_key\": \"k\"\n"
                                 "    },\n"
                                 "    \"B\": {\n"
                                 "      \"name\": \"b\",\n"
                                 "      \"public_key\": \"k\"\n"
                                 "    }\n"
                                 "  }\n"
                                 "}";
    // An empty map stays as {} on one line, unlike a filled one, which is spread over several.
    const std::string no_macs = "{\n  \"version\": 1,\n  \"daemons\": {}\n}";
    const std::string slots = "{\n"
                              "  \"version\": 1,\n"
                              "  \"slots\": {\n"
                              "    \"slot-1\": \"fp\",\n"
                              "    \"slot-2\": \"fp\"\n"
                              "  }\n"
                              "}";
    const std::string no_slots = "{\n  \"version\": 1,\n  \"slots\": {}\n}";
    const std::string identity = "{\n  \"version\": 1,\n  \"private_key\": \"abc\"\n}";

    // Parsing and then serializing must give back the same bytes. This works only for texts
    // already in the written form: version 1, entries in byte order and no unknown members.
    for (const std::string& text : {one_mac, two_macs, no_macs}) {
        const auto read = parse_known_daemons(text, "f");
        ASSERT_TRUE(read) << read.error().full_text();
        EXPECT_EQ(serialize_known_daemons(*read), text);
    }
    for (const std::string& text : {slots, no_slots}) {
        const auto read = parse_slot_map(text, "f");
        ASSERT_TRUE(read);
        EXPECT_EQ(serialize_slot_map(*read), text);
    }
    const auto read = parse_identity(identity, "f");
    ASSERT_TRUE(read);
    // The serialized identity is read through view(), as the private key is, whereas the other two
    // serializers give a result that compares with a string directly.
    EXPECT_EQ(serialize_identity(*read).view(), identity);
}

TEST(StoreWriters, MapsAreWrittenInByteOrderWhateverTheInsertionOrder) {
    TestFolder folder;
    // Six separate saves, each of which must keep the entries of those before it. The expected
    // order is by byte value: digits, upper case, underscore, lower case. "10" comes before "9"
    // because names compare as text, not as numbers.
    for (const char* slot : {"zeta", "Zeta", "alpha", "_", "10", "9"}) {
        ASSERT_TRUE(save_slot(folder.path(), slot, "fp"));
    }
    EXPECT_EQ(read_file(folder / "korvan-slots.json"), "{\n"
                                                       "  \"version\": 1,\n"
                                                       "  \"slots\": {\n"
                                                       "    \"10\": \"fp\",\n"
                                                       "    \"9\": \"fp\",\n"
                                                       "    \"Zeta\": \"fp\",\n"
                                                       "    \"_\": \"fp\",\n"
                                                       "    \"alpha\": \"fp\",\n"
                                                       "    \"zeta\": \"fp\"\n"
                                                       "  }\n"
                                                       "}");
}

// The temporary name replaces the extension, or is appended where there is none, and stays in the
// target's folder, so the final rename doesn't have to cross file systems. The process id keeps
// two processes apart, and the counter keeps writes within one process apart.
TEST(StoreWriters, TemporaryNameCarriesProcessIdAndCounter) {
    EXPECT_EQ(atomic_temp_path("/d/korvan-slots.json", 4711, 0), "/d/korvan-slots.tmp4711-0");
    EXPECT_EQ(atomic_temp_path("/d/noext", 12, 3), "/d/noext.tmp12-3");
}

TEST(StoreWriters, FailedRenameLeavesTargetAndNoTemporaryFile) {
    TestFolder folder;
    // A non-empty folder in the target's place cannot be renamed over.
    std::filesystem::create_directories(folder / "korvan-slots.json" / "inside");
    // Saving a slot reads the existing map first, so it already fails at that step and never
    // reaches the rename.
    const auto saved = save_slot(folder.path(), "slot", "fp");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "could not read " + (folder / "korvan-slots.json").string());

    const std::string text = "{}";
    // Called directly to get past the reading step: the temporary file can be written, and only
    // moving it over the non-empty folder fails.
    const auto written = write_file_atomically(
        folder / "korvan-slots.json",
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message,
              "could not replace " + (folder / "korvan-slots.json").string());
    EXPECT_EQ(written.error().causes.size(), 1U);
    // The temporary file must be removed when the rename fails, or each failed attempt would leave
    // another one behind.
    EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{"korvan-slots.json"});
    EXPECT_TRUE(std::filesystem::exists(folder / "korvan-slots.json" / "inside"));
}

TEST(StoreWriters, UncreatableTemporaryFileNamesIt) {
    TestFolder folder;
    // The parent folder doesn't exist, and the atomic write doesn't create it. The failure comes
    // when the temporary file is opened, so the error names that file and not the target.
    const auto written =
        write_file_atomically(folder / "missing" / "korvan-slots.json", std::span<std::uint8_t>());
    ASSERT_FALSE(written);
    // The comparison stops at the dash after the process id, because the counter depends on how
    // many writes this process has made before.
    EXPECT_TRUE(written.error().message.starts_with(
        "could not write " + (folder / "missing" / "korvan-slots.tmp").string() +
        std::to_string(::getpid()) + "-"))
        << written.error().message;
}

// ----- identity -----

TEST(Identity, CreatedOnceThenLoadedUnchanged) {
    TestFolder folder;
    const auto dir = folder / "nested" / "remote";
    // Neither level of the folder exists yet, so creating the identity must also create both.
    const auto first = load_or_create_identity(dir);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_EQ(first->identity_dir, dir);
    EXPECT_EQ(first->known_daemon_dir, dir);

    const std::string text = read_file(dir / "korvan-client-identity.json");
    const std::string key =
        base::base64_encode(first->keypair.private_key.span(), base::base64_url_unpadded);
    // 256 bits at six bits per symbol need 43 symbols, the last one partly filled.
    ASSERT_EQ(key.size(), 43U);
    EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"private_key\": \"" + key + "\"\n}");
    // Only the private key is in the file. The public key must therefore follow from it, or a
    // reloaded identity would present a different public key.
    EXPECT_EQ(transport::StaticKeypair::from_private(first->keypair.private_key).public_key,
              first->keypair.public_key);
    // The private key is the folder's alone.
    EXPECT_EQ(std::filesystem::status(dir / "korvan-client-identity.json").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The second call has to load the stored key. A fresh key would change the client's identity
    // on every start.
    const auto second = load_or_create_identity(dir);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->keypair.private_key, first->keypair.private_key);
    EXPECT_EQ(second->keypair.public_key, first->keypair.public_key);
    EXPECT_EQ(read_file(dir / "korvan-client-identity.json"), text);
    // Neither a temporary file nor a lock file may remain next to the identity.
    EXPECT_EQ(folder_names(dir), std::vector<std::string>{"korvan-client-identity.json"});
}

TEST(Identity, EmptyKeyIsReplacedByANewOne) {
    TestFolder folder;
    write_file(folder / "korvan-client-identity.json",
               R"({"version": 3, "private_key": "", "extra": true})");
    const auto identity = load_or_create_identity(folder.path());
    ASSERT_TRUE(identity);
    const auto stored = read_identity(folder / "korvan-client-identity.json");
    ASSERT_TRUE(stored);
    // The file came with version 3, so finding 1 here shows that it was rewritten.
    EXPECT_EQ(stored->version, 1U);
    // The stored text must be the key just returned, not another one generated on the way. The
    // decoder yields a PublicKey32, so the private key's 32 bytes are copied into that type to
    // make the two comparable.
    EXPECT_EQ(*decode_daemon_public_key(stored->private_key.view()), [&] {
        transport::PublicKey32 key{};
        std::copy_n(identity->keypair.private_key.data(), 32, key.begin());
        return key;
    }());
}

TEST(Identity, DamagedFileIsReportedAndKept) {
    // Decodes without trouble but is one byte short, so it reaches the length check. The padded
    // key below fails earlier, in the base64 decoder.
    const std::string thirty_one =
        base::base64_encode(std::array<std::uint8_t, 31>{}, base::base64_url_unpadded);
    const std::string padded = key_text(key_of(3)) + "=";
    struct Case {
        std::string text;
        std::string message; // "{}" is the file's path
    };
    // The first two rows are valid JSON with a bad key, the last two fail in the reader. The
    // stored private key goes through the same decoding as a daemon key, which is why its messages
    // speak of a daemon public key.
    const Case cases[] = {
        {R"({"version": 1, "private_key": ")" + thirty_one + "\"}",
         "daemon public key is 31 bytes, expected 32"},
        {R"({"version": 1, "private_key": ")" + padded + "\"}",
         "daemon public key is not base64url"},
        {R"({"private_key": "abc"})", "{} is not valid state"},
        {"not json", "{} is not valid state"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.text);
        // A new folder for each row, so that the listing below can hold only what this row
        // produced.
        TestFolder folder;
        const auto file = folder / "korvan-client-identity.json";
        write_file(file, row.text);
        const auto identity = load_or_create_identity(folder.path());
        ASSERT_FALSE(identity);
        std::string message = row.message;
        // The path differs for each folder and can't stand in the table. Rows about the key name
        // no path and pass through unchanged.
        if (const auto at = message.find("{}"); at != std::string::npos) {
            message.replace(at, 2, file.string());
        }
        EXPECT_EQ(identity.error().message, message);
        // A damaged file must stay byte for byte as it was. Replacing it with a new identity would
        // destroy a private key that might still be recovered by hand.
        EXPECT_EQ(read_file(file), row.text);
        EXPECT_EQ(folder_names(folder.path()), std::vector<std::string>{file.filename()});
    }
}

TEST(Identity, FolderThatCannotBeCreated) {
    TestFolder folder;
    // A regular file stands where a parent folder is needed, so creating the folder below it has
    // to fail.
    write_file(folder / "file", "x");
    const auto identity = load_or_create_identity(folder / "file" / "remote");
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().message,
              "could not create " + (folder / "file" / "remote").string());
    EXPECT_EQ(identity.error().causes.size(), 1U);
}

// ----- known daemons and slots -----

TEST(KnownDaemons, PinLookUpRenameAndCollision) {
    TestFolder folder;
    const auto key = key_of(9);
    const std::string fingerprint = transport::key_fingerprint(key);
    // The result has two layers: the outer one says whether the file could be read, the inner one
    // whether the fingerprint was found. An unknown fingerprint is a successful answer with
    // nothing in it.
    EXPECT_EQ(*lookup_known_daemon(folder.path(), fingerprint), std::nullopt);
    // Looking up must not create a file.
    EXPECT_TRUE(folder_names(folder.path()).empty());

    ASSERT_TRUE(remember_known_daemon(folder.path(), "Old name", key));
    // The same key under a new name updates the existing entry, since entries are filed by
    // fingerprint and the name is only a label.
    ASSERT_TRUE(remember_known_daemon(folder.path(), "New name", key));
    EXPECT_EQ(read_file(folder / "korvan-known-daemons.json"),
              "{\n  \"version\": 1,\n  \"daemons\": {\n    \"" + fingerprint +
                  "\": {\n      \"name\": \"New name\",\n      \"public_key\": \"" + key_text(key) +
                  "\"\n    }\n  }\n}");
    EXPECT_EQ(*lookup_known_daemon(folder.path(), fingerprint), key);
    // One character short of the real fingerprint finds nothing: fingerprints match whole, not by
    // part.
    EXPECT_EQ(*lookup_known_daemon(folder.path(), fingerprint.substr(1)), std::nullopt);

    // A file in which the fingerprint names another key: the new key must not replace it.
    const auto other = key_of(20);
    // Filed under the fingerprint of key_of(20) but holding key_of(9). Pinning key_of(20) finds
    // the entry taken by a different key, which shows that the stored key is compared and not just
    // the fingerprint.
    const std::string colliding = "{\n  \"version\": 1,\n  \"daemons\": {\n    \"" +
                                  transport::key_fingerprint(other) +
                                  "\": {\n      \"name\": \"x\",\n      \"public_key\": \"" +
                                  key_text(key) + "\"\n    }\n  }\n}";
    write_file(folder / "korvan-known-daemons.json", colliding);
    const auto pinned = remember_known_daemon(folder.path(), "y", other);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().message, "known daemon fingerprint collision");
    EXPECT_EQ(read_file(folder / "korvan-known-daemons.json"), colliding);

    // A malformed stored key under the fingerprint is reported, and nothing is written.
    const std::string broken = R"({"version": 1, "daemons": {")" +
                               transport::key_fingerprint(other) +
                               R"(": {"name": "x", "public_key": "shor"}}})";
    write_file(folder / "korvan-known-daemons.json", broken);
    // The stored key has to be decoded before it can be compared. "shor" is well-formed base64url,
    // but its four symbols give only three bytes, so the pin fails on length.
    const auto again = remember_known_daemon(folder.path(), "y", other);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "daemon public key is 3 bytes, expected 32");
    EXPECT_EQ(read_file(folder / "korvan-known-daemons.json"), broken);
    const auto looked_up = lookup_known_daemon(folder.path(), transport::key_fingerprint(other));
    // A lookup reports the damaged pin as an error. Answering "not found" would make a known
    // daemon look like a new one.
    ASSERT_FALSE(looked_up);
    EXPECT_EQ(looked_up.error().message, "daemon public key is 3 bytes, expected 32");
}

TEST(Slots, SaveLookUpAndEnrolment) {
    TestFolder folder;
    EXPECT_EQ(*lookup_slot(folder.path(), "slot-1"), std::nullopt);
    EXPECT_FALSE(is_fingerprint_enrolled(folder.path(), "fp"));
    EXPECT_TRUE(folder_names(folder.path()).empty());

    write_file(folder / "korvan-slots.json",
               R"({"version": 7, "note": "kept?", "slots": {"slot-1": "fp"}})");
    // A file with another version number and an unknown member is still usable for lookups.
    EXPECT_EQ(*lookup_slot(folder.path(), "slot-1"), "fp");
    EXPECT_EQ(*lookup_slot(folder.path(), "SLOT-1"), std::nullopt);
    // Saving writes the whole file anew from what was parsed: slot-1 survives, the version becomes
    // 1 and the unknown note is gone.
    ASSERT_TRUE(save_slot(folder.path(), "slot-2", "fp"));
    EXPECT_EQ(read_file(folder / "korvan-slots.json"),
              "{\n  \"version\": 1,\n  \"slots\": {\n    \"slot-1\": \"fp\",\n"
              "    \"slot-2\": \"fp\"\n  }\n}");
    // Enrolment searches the fingerprints that slots map to. A part of one doesn't count, and
    // neither does the name of a slot.
    EXPECT_TRUE(is_fingerprint_enrolled(folder.path(), "fp"));
    EXPECT_FALSE(is_fingerprint_enrolled(folder.path(), "f"));
    EXPECT_FALSE(is_fingerprint_enrolled(folder.path(), "slot-1"));

    // Saving to an existing slot replaces its fingerprint. "fp" still counts as enrolled
    // afterwards because slot-2 holds it too.
    ASSERT_TRUE(save_slot(folder.path(), "slot-1", "other"));
    EXPECT_EQ(*lookup_slot(folder.path(), "slot-1"), "other");
    EXPECT_TRUE(is_fingerprint_enrolled(folder.path(), "fp"));

    write_file(folder / "korvan-slots.json", "this is not json");
    // The answer is a plain bool, so an unreadable map comes out as not enrolled. The save below
    // can report the problem, and it must refuse instead of overwriting what it couldn't parse.
    EXPECT_FALSE(is_fingerprint_enrolled(folder.path(), "fp"));
    const auto saved = save_slot(folder.path(), "slot-3", "fp");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message,
              (folder / "korvan-slots.json").string() + " is not valid state");
    EXPECT_EQ(read_file(folder / "korvan-slots.json"), "this is not json");
}

// Enrolled on a slot means what an enrolled connect there would find: that slot mapping to the
// fingerprint, and the key pinned under it. A Mac enrolled on another slot is not.
TEST(Slots, EnrolmentOnASlotTakesTheConnectsTwoLookUps) {
    TestFolder folder;
    const auto key = key_of(9);
    const std::string fingerprint = transport::key_fingerprint(key);
    EXPECT_FALSE(is_enrolled_on_slot(folder.path(), "slot-a", fingerprint));
    ASSERT_TRUE(save_slot(folder.path(), "slot-a", fingerprint));
    // Mapped, but no key pinned for it.
    EXPECT_FALSE(is_enrolled_on_slot(folder.path(), "slot-a", fingerprint));
    ASSERT_TRUE(remember_known_daemon(folder.path(), "Mac", key));
    EXPECT_TRUE(is_enrolled_on_slot(folder.path(), "slot-a", fingerprint));
    EXPECT_TRUE(is_fingerprint_enrolled(folder.path(), fingerprint));
    EXPECT_FALSE(is_enrolled_on_slot(folder.path(), "slot-b", fingerprint));
    EXPECT_FALSE(is_enrolled_on_slot(folder.path(), "slot-a", fingerprint.substr(1)));
    // The slot still maps to the fingerprint, but the pin can no longer be read, and that alone
    // turns the answer to no.
    write_file(folder / "korvan-known-daemons.json", "this is not json");
    EXPECT_FALSE(is_enrolled_on_slot(folder.path(), "slot-a", fingerprint));
}

// Each save reads a whole file, adds one entry and writes it back. If two of these overlapped, the
// later write would drop the other's entry, so a missing lock shows up as a count below 100.
TEST(StoreLock, WritersFromFourThreadsLoseNothing) {
    TestFolder folder;
    constexpr int threads = 4;
    constexpr int rounds = 25;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and must outlive the threads, which the joins below ensure.
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const std::string slot = "slot-" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(save_slot(folder.path(), slot, "fp-" + std::to_string(t)));
                // The fill values run from 0 to 99 without overlap: thread 2 in round 3 uses 2 *
                // 25 + 3 = 53. Every call thus pins a different key, and the final count can be
                // exact.
                EXPECT_TRUE(remember_known_daemon(
                    folder.path(), slot, key_of(static_cast<std::uint8_t>(t * rounds + i))));
            }
            // All four threads may find no identity and try to create one at about the same time.
            // Each call has to succeed, whichever thread gets there first.
            EXPECT_TRUE(load_or_create_identity(folder.path()));
        });
    }
    // The files are read only after every writer has finished, so the counts below are final.
    for (std::thread& worker : workers) {
        worker.join();
    }
    const auto slots = read_slot_map(folder / "korvan-slots.json");
    ASSERT_TRUE(slots);
    EXPECT_EQ(slots->slots.size(), static_cast<std::size_t>(threads * rounds));
    const auto daemons = read_known_daemons(folder / "korvan-known-daemons.json");
    ASSERT_TRUE(daemons);
    EXPECT_EQ(daemons->daemons.size(), static_cast<std::size_t>(threads * rounds));
    for (int t = 0; t < threads; ++t) {
        EXPECT_TRUE(is_fingerprint_enrolled(folder.path(), "fp-" + std::to_string(t)));
    }
    // After all these writes just the three state files remain, with no temporary or lock file
    // among them.
    EXPECT_EQ(folder_names(folder.path()),
              (std::vector<std::string>{"korvan-client-identity.json", "korvan-known-daemons.json",
                                        "korvan-slots.json"}));
}

} // namespace
} // namespace korvan::remote
