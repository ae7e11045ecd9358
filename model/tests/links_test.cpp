/*
 * Checks the stored list of remote machine links at three levels: conversion to and from JSON
 * text, lookup and replacement in memory, and the file on disk. Reading accepts several layouts
 * while writing gives one fixed layout, which the byte comparisons pin down. On disk, a change is
 * a read, an edit through a callback and a save. What the read finds decides the rest: a missing
 * or blank file is an empty list, a cut-short or unreadable one is an error that leaves the file
 * alone, and a damaged one is moved aside and replaced.
 */
#include <korvan/model/links.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvan::model {
namespace {

namespace fs = std::filesystem;

// The name gathers characters that matter for string escaping: quote, backslash, tab, a two-byte
// letter, the control byte 1b, a slash and 7f. In two_links below, the first three and 1b are
// escaped; the letter, the slash and 7f stay as raw bytes.
const RemoteLink studio{"mac-1",  "Ann's \"Mac\"\\\t\xC3\xA9\x1b/\x7f",   "relay+wss://relay/route",
                        "slot-1", "/state/core/tickets/invite-mac-1.uri", "fp-1",
                        false};
const RemoteLink mini{"mac-2", "Mini", "relay+https://r", "slot-2", std::nullopt, "fp-2", true};

// The exact output for studio followed by mini: two-space indents, fields in a fixed order, null
// written out and no final newline. Later cases cut this text at byte offsets and expect line and
// column numbers, so a change to its layout or to studio shifts those too.
constexpr std::string_view two_links = "{\n"
                                       "  \"links\": [\n"
                                       "    {\n"
                                       "      \"machine_id\": \"mac-1\",\n"
                                       "      \"machine_name\": \"Ann's \\\"Mac\\\"\\\\\\t\xC3\xA9"
                                       "\\u001b/\x7f\",\n"
                                       "      \"relay_route\": \"relay+wss://relay/route\",\n"
                                       "      \"relay_slot\": \"slot-1\",\n"
                                       "      \"invite_path\": "
                                       "\"/state/core/tickets/invite-mac-1.uri\",\n"
                                       "      \"daemon_fingerprint\": \"fp-1\",\n"
                                       "      \"enrolled\": false\n"
                                       "    },\n"
                                       "    {\n"
                                       "      \"machine_id\": \"mac-2\",\n"
                                       "      \"machine_name\": \"Mini\",\n"
                                       "      \"relay_route\": \"relay+https://r\",\n"
                                       "      \"relay_slot\": \"slot-2\",\n"
                                       "      \"invite_path\": null,\n"
                                       "      \"daemon_fingerprint\": \"fp-2\",\n"
                                       "      \"enrolled\": true\n"
                                       "    }\n"
                                       "  ]\n"
                                       "}";

TEST(Links, WritesTheFileByteForByteAndReadsItBack) {
    const std::string empty = Links::to_json(Links{});
    EXPECT_EQ(empty, "{\n  \"links\": []\n}");
    EXPECT_EQ(empty.size(), 17U);
    EXPECT_EQ(Links::from_json(empty), Links{});

    const Links links{{studio, mini}};
    EXPECT_EQ(Links::to_json(links), two_links);
    EXPECT_EQ(Links::from_json(two_links), links);
}

TEST(Links, AHandWrittenFileReadsBackInTheWritersLayout) {
    // The same two links in another shape: CRLF line ends, tabs, members out of order, unknown
    // keys, an escaped slash, hex escapes in either case, and the second link as an array. Writing
    // it back drops version and note, since unknown keys are not stored.
    const std::string hand_written =
        "\r\n{ \"version\": [1, {\"x\": null}],\r\n"
        "\t\"links\": [\r\n"
        "  {\"relay_slot\": \"slot-1\", \"enrolled\": false, \"note\": \"ignored\",\r\n"
        "   \"daemon_fingerprint\": \"fp-1\", \"machine_name\": \"Ann's \\\"Mac\\\"\\\\\\t\\u00e9"
        "\\u001B\\/\\u007f\",\r\n"
        "   \"invite_path\": \"/state/core/tickets/invite-mac-1.uri\",\r\n"
        "   \"relay_route\": \"relay+wss://relay/route\", \"machine_id\": \"mac-1\"},\r\n"
        "  [\"mac-2\", \"Mini\", \"relay+https://r\", \"slot-2\", null, \"fp-2\", true]\r\n"
        " ]\r\n"
        "}\r\n \t";
    const auto read = Links::from_json(hand_written);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (Links{{studio, mini}}));
    EXPECT_EQ(Links::to_json(*read), two_links);
}

TEST(Links, ReadingFailsWithThePositionedMessage) {
    // Holds just the five required fields; invite_path and enrolled are left to their defaults,
    // nullopt and false.
    constexpr std::string_view link =
        R"({"machine_id":"m","machine_name":"n","relay_route":"r","relay_slot":"s","daemon_fingerprint":"f"})";
    struct Case {
        std::string text;
        std::string expected; // "" when it reads
    };
    // A column tells how far reading had got when the error was found. In {"links":null} the null
    // ends at column 13; a map in its place is refused before it is read, at column 9, the colon.
    // A missing field is reported at the closing brace of its link, column 28 for a link with just
    // machine_id, while a repeated key fails once the key is read. A four-element link gives
    // length 5 because place 4, invite_path, has a default and place 5 does not.
    const std::vector<Case> cases{
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \r\n\t", "EOF while parsing a value at line 2 column 1"},
        {"{}", ""},
        {"[]", ""},
        {R"({"other":1})", ""},
        {R"({"links":null})", "invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"links":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
        {R"({"links":[],"links":[]})", "duplicate field `links` at line 1 column 19"},
        {"[[],[]]", "trailing characters at line 1 column 5"},
        {R"("links")", "invalid type: string \"links\", expected struct Links at line 1 column 7"},
        {"true", "invalid type: boolean `true`, expected struct Links at line 1 column 4"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"other":[1,{"x":tru}]})", "expected ident at line 1 column 21"},
        {R"({"links" []})", "expected `:` at line 1 column 10"},
        {R"({"links":[] "x":1})", "expected `,` or `}` at line 1 column 13"},
        {R"({"links":[],})", "trailing comma at line 1 column 13"},
        {R"({"links":[)", "EOF while parsing a list at line 1 column 10"},
        {R"({"links":[],)", "EOF while parsing a value at line 1 column 12"},
        {R"({"links")", "EOF while parsing an object at line 1 column 8"},
        {R"({"a":"\q"})", "invalid escape at line 1 column 8"},
        // Links.
        {"[[" + std::string(link) + "]]", ""},
        {R"({"links":[{"machine_id":"m"}]})", "missing field `machine_name` at line 1 column 28"},
        {R"({"links":[{"machine_id":"m","machine_name":"n","relay_route":"r","relay_slot":"s"}]})",
         "missing field `daemon_fingerprint` at line 1 column 82"},
        {R"({"links":[{"machine_id":"m","relay_route":"r","daemon_fingerprint":"f"}]})",
         "missing field `machine_name` at line 1 column 71"},
        {R"({"links":[{"machine_id":"m","machine_id":"m"}]})",
         "duplicate field `machine_id` at line 1 column 40"},
        {R"({"links":[{"Machine_Id":"m"}]})", "missing field `machine_id` at line 1 column 28"},
        {R"({"links":[{"machine_id":7}]})",
         "invalid type: integer `7`, expected a string at line 1 column 25"},
        {R"({"links":[{"invite_path":false}]})",
         "invalid type: boolean `false`, expected a string at line 1 column 30"},
        {R"({"links":[{"enrolled":"yes"}]})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 27"},
        {R"({"links":[5]})",
         "invalid type: integer `5`, expected struct RemoteLink at line 1 column 11"},
        {R"({"links":[["m","n","r"]]})",
         "invalid length 3, expected struct RemoteLink with 7 elements at line 1 column 23"},
        {R"({"links":[["m","n","r","s"]]})",
         "invalid length 5, expected struct RemoteLink with 7 elements at line 1 column 27"},
        {R"({"links":[["m","n","r","s",null]]})",
         "invalid length 5, expected struct RemoteLink with 7 elements at line 1 column 32"},
        {R"({"links":[["m","n","r","s",null,"f"]]})", ""},
        {R"({"links":[["m","n","r","s",null,"f",true,1]]})",
         "trailing characters at line 1 column 42"},
        {"{\r\n  \"links\": [\r\n    {\"machine_id\": 1}\r\n  ]\r\n}",
         "invalid type: integer `1`, expected a string at line 3 column 20"},
    };
    for (const Case& test : cases) {
        const auto read = Links::from_json(test.text);
        EXPECT_EQ(read ? std::string() : read.error(), test.expected) << test.text;
    }

    // A null invite_path gives the same as leaving it out. In the text compared last, the outer
    // array stands for Links itself, with the list of links as its single field, so it equals the
    // object form.
    const auto absent = Links::from_json(
        R"({"links":[{"machine_id":"m","machine_name":"n","relay_route":"r","relay_slot":"s","invite_path":null,"daemon_fingerprint":"f"}]})");
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->links,
              (std::vector<RemoteLink>{{"m", "n", "r", "s", std::nullopt, "f", false}}));
    EXPECT_EQ(Links::from_json("[[" + std::string(link) + "]]"), absent);
}

TEST(Links, FindUpsertAndWhyAMachineHasNoPane) {
    Links links;
    EXPECT_EQ(Links::find(links, "mac-1"), nullptr);
    EXPECT_EQ(remote_pane_error(links, "mac-1", {}), RemotePaneError(RemotePaneError::NoLink{}));

    Links::upsert(links, studio);
    Links::upsert(links, mini);
    // The copy differs from studio in two members but keeps its id, so the upsert replaces the
    // first link where it stands instead of adding a third. The cleared invite_path shows that the
    // link is replaced whole and not merged.
    RemoteLink enrolled = studio;
    enrolled.invite_path.reset();
    enrolled.enrolled = true;
    Links::upsert(links, enrolled);
    EXPECT_EQ(links.links, (std::vector<RemoteLink>{enrolled, mini}));
    EXPECT_EQ(*Links::find(links, "mac-1"), enrolled);
    // Ids are compared exactly: neither case nor a trailing space is forgiven.
    EXPECT_EQ(Links::find(links, "MAC-1"), nullptr);
    EXPECT_EQ(Links::find(links, "mac-1 "), nullptr);

    // A hand-edited file may repeat an id: the first link is the one found and replaced.
    links.links.push_back(RemoteLink{"mac-2", "Second", "r", "s", std::nullopt, "f", false});
    EXPECT_EQ(Links::find(links, "mac-2")->machine_name, "Mini");
    Links::upsert(links, RemoteLink{"mac-2", "Renamed", "r", "s", std::nullopt, "f", false});
    EXPECT_EQ(links.links[1].machine_name, "Renamed");
    EXPECT_EQ(links.links[2].machine_name, "Second");

    // A link takes priority over a text: mac-1 has both and gets no error. mac-3 has a text
    // without a link, so the text becomes the failure, and mac-4 has neither, which is NoLink.
    const MachineTexts codes{{"mac-1", "ABC 123"}, {"mac-3", "DEF 456"}};
    EXPECT_EQ(remote_pane_error(links, "mac-1", codes), std::nullopt);
    EXPECT_EQ(remote_pane_error(links, "mac-3", codes),
              RemotePaneError(RemotePaneError::Failed{"DEF 456"}));
    EXPECT_EQ(remote_pane_error(links, "mac-4", codes), RemotePaneError(RemotePaneError::NoLink{}));
}

TEST(Links, DebugForms) {
    EXPECT_EQ(mini.debug_string(),
              "RemoteLink { machine_id: \"mac-2\", machine_name: \"Mini\", relay_route: "
              "\"relay+https://r\", relay_slot: \"slot-2\", invite_path: None, "
              "daemon_fingerprint: \"fp-2\", enrolled: true }");
    EXPECT_EQ(Links{{mini}}.debug_string(), "Links { links: [" + mini.debug_string() + "] }");
    RemoteLink invited = mini;
    invited.invite_path = "/t/i.uri";
    EXPECT_NE(invited.debug_string().find("invite_path: Some(\"/t/i.uri\")"), std::string::npos);
    EXPECT_EQ(Links{}.debug_string(), "Links { links: [] }");
    EXPECT_EQ(RemotePaneError(RemotePaneError::NoLink{}).debug_string(), "NoLink");
    EXPECT_EQ(RemotePaneError(RemotePaneError::Failed{"say \"hi\"\n"}).debug_string(),
              "Failed(\"say \\\"hi\\\"\\n\")");
}

// Gives each test a fresh folder of its own, removed afterwards. Some tests count its entries to
// notice leftovers beside links.json, so a helper file must not be put in it.
class LinksFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the real name over the X characters in place, so it needs a mutable
        // buffer, and folder_ is set after the call.
        std::string pattern = (fs::temp_directory_path() / "korvan-links-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed cleanup there instead of throwing out of
        // the teardown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path file() const { return folder_ / "links.json"; }
    std::string text() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The temporary stream is destroyed at the end of the statement, so the bytes are flushed
    // before anything reads the file. Opening it truncates what was there.
    void write(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }

    fs::path folder_;
};

TEST_F(LinksFile, ChangesAreSavedWhole) {
    EXPECT_EQ(load_links(file()), Links{});
    const auto saved = update_links(file(), [](Links& links) { Links::upsert(links, studio); });
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(text(), Links::to_json(Links{{studio}}));
    // The second update must load what the first one saved; starting from an empty list would lose
    // studio.
    ASSERT_TRUE(update_links(file(), [](Links& links) { Links::upsert(links, mini); }));
    EXPECT_EQ(text(), two_links);
    EXPECT_EQ(load_links(file()), (Links{{studio, mini}}));
}

// What an interrupted write leaves is never taken for damage: the links saved before stay in
// the file, untouched, instead of being moved out of the app's sight (where a crash of an earlier
// writer used to send every pairing). A file that holds nothing at all is simply no links.
TEST_F(LinksFile, AFileCutShortIsKeptAndNeverWrittenOver) {
    const std::string full(two_links);
    // Offset of the first byte of the two-byte letter in the machine name. Cutting just after that
    // byte leaves half a character, which gets its own message instead of a JSON position.
    const std::size_t accent = full.find('\xC3');
    std::string zeroed = full;
    std::fill_n(zeroed.begin() + 100, 50, '\0');
    const struct {
        std::string bytes;
        std::string error; // empty: no links
    } cases[] = {
        {"", ""},
        {" \r\n\t ", ""},
        {std::string(4096, '\0'), ""},
        {full.substr(0, 200), " is incomplete (EOF while parsing an object at line 8 column 19)"},
        {"{", " is incomplete (EOF while parsing an object at line 1 column 1)"},
        {full.substr(0, accent + 1), " is incomplete (it ends inside a character)"},
        {full + std::string(600, '\0'), " is incomplete (it holds NUL bytes)"},
        {zeroed, " is incomplete (it holds NUL bytes)"},
    };
    for (const auto& test : cases) {
        write(test.bytes);
        testing::internal::CaptureStderr();
        const auto loaded = load_links(file());
        // Records whether the callback ran: for an incomplete file the update must stop at the
        // read, before any edit.
        bool changed = false;
        const auto saved = update_links(file(), [&](Links& links) {
            changed = true;
            Links::upsert(links, mini);
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (test.error.empty()) {
            EXPECT_EQ(loaded, Links{});
            EXPECT_EQ(saved, Links{{mini}});
            EXPECT_EQ(text(), Links::to_json(Links{{mini}}));
        } else {
            const std::string error = file().string() + test.error + "; it is kept as it is";
            EXPECT_EQ(loaded, std::unexpected(error));
            EXPECT_EQ(saved, std::unexpected(error));
            EXPECT_FALSE(changed);
            EXPECT_EQ(text(), test.bytes);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
    }
}

// Text that no write could have left, cut short or not, is damaged: it goes aside with its bytes,
// and the change is saved in a fresh file.
TEST_F(LinksFile, ADamagedFileIsMovedAsideAndTheChangeSavedAlone) {
    // In order: a syntax error, bytes that are not UTF-8, well-formed JSON with the wrong type for
    // links, and a complete document followed by extra text.
    const std::string cases[] = {
        "{]",
        std::string("\xff\xfe{}", 4),
        R"({"links": 5})",
        std::string(two_links) + " x",
    };
    for (const std::string& bytes : cases) {
        // Each case starts from an empty folder, since a file moved aside by the case before would
        // break the count of one below.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        write(bytes);
        testing::internal::CaptureStderr();
        const auto saved = update_links(file(), [](Links& links) { Links::upsert(links, mini); });
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, Links{{mini}});
        EXPECT_TRUE(err.starts_with("korvan: " + file().string() + " is not valid (")) << err;
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            if (entry.path() != file()) {
                aside.push_back(entry.path());
            }
        }
        ASSERT_EQ(aside.size(), 1U) << bytes;
        EXPECT_TRUE(aside[0].filename().string().starts_with("links.json.bad-"));
        std::ifstream in(aside[0], std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    }
}

// A file that cannot be read is an error and stays where it is, whatever it holds.
TEST_F(LinksFile, AFileThatCannotBeReadIsNeverMovedOrWrittenOver) {
    // A directory under the file's name exists but cannot be read as a regular file, so the update
    // has to fail without moving or replacing it.
    fs::create_directory(file());
    const auto unreadable = update_links(file(), [](Links& links) { Links::upsert(links, mini); });
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "could not read " + file().string() + ": not a regular file");
    EXPECT_TRUE(fs::is_directory(file()));
    fs::remove(file());

    // Larger than any links file: refused after reading one byte past the cap.
    write(std::string(4 * 1024 * 1024 + 1, ' '));
    // The file is 4194305 bytes, one over the cap of 4194304. It is all spaces, which at a smaller
    // size would load as an empty list, so the refusal can come from the size alone.
    const auto large = load_links(file());
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), "could not read " + file().string() + ": larger than 4194304 bytes");
    EXPECT_EQ(fs::file_size(file()), 4U * 1024 * 1024 + 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

} // namespace
} // namespace korvan::model
