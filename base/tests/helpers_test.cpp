/*
 * Checks the small helpers of `korvan::base` through their results: error propagation, wiped
 * buffers, hex and base64, UTF-8 handling, quoting, the clock and thread names. Many of the tests
 * hold a table of inputs with expected results, run one helper over it and print the failing row's
 * input. The functions at the top supply expected values and failing calls, and the upstream
 * allocator inspects buffers as they are freed. Its counters are static and are not reset, so
 * another test that used it with the same element type would start from the counts left here.
 */
#include <korvan/base/base64.hpp>
#include <korvan/base/clock.hpp>
#include <korvan/base/debug_text.hpp>
#include <korvan/base/hex.hpp>
#include <korvan/base/result.hpp>
#include <korvan/base/secret.hpp>
#include <korvan/base/thread.hpp>
#include <korvan/base/utf8.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <pthread.h>

namespace korvan::base {
namespace {

// Goes by length, so zero bytes are kept, and converts each `char` to unsigned, so "\xFF" becomes
// 255 even where `char` is signed.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Puts the refused number in the error text, so that a caller of several steps can tell which one
// failed. Negative odd numbers are refused too, since -3 % 2 is -1 and not 0.
Result<int, std::string> half(int value) {
    if (value % 2 != 0) {
        return std::unexpected(fmt::format("{} is odd", value));
    }
    return value / 2;
}

// Covers both macros: the first declares `halved` from a good result, the second only checks one,
// and both return the error to the caller. For 8 the steps are 4, then a good check, then 2. For 6
// `halved` is 3 and the second macro returns "3 is odd". For 5 the first one already returns.
Result<int, std::string> quarter(int value) {
    KORVAN_TRY_ASSIGN(const int halved, half(value));
    KORVAN_TRY(half(halved));
    return halved / 2;
}

TEST(Result, TryMacrosPropagateTheFirstError) {
    EXPECT_EQ(quarter(8), 2);
    EXPECT_EQ(quarter(6).error(), "3 is odd");
    EXPECT_EQ(quarter(5).error(), "5 is odd");
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
// process wrote to stderr. The first pattern is anchored at the start and ends in a newline, so
// extra text before the prefix or after the message would fail. Googletest runs suites whose names
// end in DeathTest before the others.
TEST(ResultDeathTest, BrokenInvariantStopsWithItsMessage) {
    EXPECT_DEATH(invariant(false, "the focused pane is always in a stack"),
                 "^korvan: the focused pane is always in a stack\n");
    EXPECT_DEATH(stop("links serialize"), "korvan: links serialize");
    // A condition that holds must simply return; if it stopped, it would take the whole test
    // program down here, as no child process surrounds it.
    invariant(true, "never shown");
}

// An upstream allocator that checks every buffer handed back is all zeros.
template <class T>
struct CheckingUpstream {
    using value_type = T;
    // Static, because a container holds its own copy of the allocator and the counts are read
    // after that container is gone. Each element type T has its own pair of counters.
    static inline int deallocations = 0;
    static inline int dirty_deallocations = 0;

    CheckingUpstream() = default;
    // The standard's allocator requirements ask for this conversion between element types. There
    // is nothing to carry over, as the objects have no state of their own.
    template <class U>
    CheckingUpstream(const CheckingUpstream<U>&) {}
    T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
    // Looks at the bytes before the release, since reading them afterwards would be undefined.
    // `count` is the capacity that was allocated, not the number of elements in use, so remains in
    // the unused tail are found as well.
    void deallocate(T* pointer, std::size_t count) {
        ++deallocations;
        const auto* bytes = reinterpret_cast<const unsigned char*>(pointer);
        // `count` is in elements, hence the factor. The break makes a buffer count as dirty once,
        // however many of its bytes are set.
        for (std::size_t i = 0; i < count * sizeof(T); ++i) {
            if (bytes[i] != 0) {
                ++dirty_deallocations;
                break;
            }
        }
        std::allocator<T>{}.deallocate(pointer, count);
    }
};

// Growth from empty to 1000 elements frees an old buffer at each step. Where capacity doubles (1,
// 2, 4 up to 1024), that is ten buffers before `shrink_to_fit`. The inner block ends before the
// checks so that the last buffer has been freed and counted too.
TEST(Secret, EveryBufferIsWipedBeforeItIsFreedAlsoWhenGrowing) {
    using Checking = CheckingUpstream<char>;
    {
        std::vector<char, ZeroingAllocator<char, Checking>> password;
        for (int i = 0; i < 1000; ++i) {
            password.push_back(static_cast<char>('a' + i % 26)); // many reallocations
        }
        password.shrink_to_fit();
    }
    // Shows that the upstream was really used; without it the zero below would also hold if no
    // buffer ever came through. The bound is loose because the growth factor belongs to the
    // standard library.
    EXPECT_GT(Checking::deallocations, 5);
    EXPECT_EQ(Checking::dirty_deallocations, 0);
}

TEST(Secret, WipeZeroesTheWholeCapacityAndEmptiesTheBuffer) {
    SecretBytes key(bytes_of("0123456789abcdef"));
    key.reserve(64);
    // Taken after `reserve`, which may move the contents to a new buffer and leave an earlier
    // pointer dangling.
    const std::uint8_t* storage = key.data();
    const std::size_t capacity = key.capacity();
    key.resize(4); // the bytes past the length are still in the buffer
    key.wipe();
    EXPECT_TRUE(key.empty());
    // ASSERT, not EXPECT: with a different buffer the loop below would read freed memory, so the
    // test must end here.
    ASSERT_EQ(key.data(), storage); // the buffer is kept, so its bytes can be read
    // Runs to the capacity noted before the wipe, because the length is 0 by now and would check
    // nothing.
    for (std::size_t i = 0; i < capacity; ++i) {
        EXPECT_EQ(storage[i], 0) << i;
    }
}

TEST(Secret, CopiesAreExactAndMovesLeaveTheSourceEmpty) {
    SecretString token("bearer-token");
    // Gives the source more room than its 12 bytes, so that the capacity check on the copy can
    // fail if spare room is copied along.
    token.reserve(100);
    const SecretString copy = token;
    EXPECT_EQ(copy.view(), "bearer-token");
    EXPECT_EQ(copy.capacity(), copy.size());
    EXPECT_EQ(copy, token);

    SecretString moved = std::move(token);
    EXPECT_EQ(moved.view(), "bearer-token");
    EXPECT_TRUE(token.empty()); // NOLINT(bugprone-use-after-move): the moved-from state is defined

    // Skips the 7 bytes of "bearer-". The argument points into the buffer being assigned to, so an
    // `assign` that cleared or overwrote it before reading would lose the text.
    moved.assign(moved.view().substr(7)); // a piece of its own text
    EXPECT_EQ(moved.view(), "token");
    // Same length and different only in the last byte, so a comparison of lengths or of a prefix
    // would not be enough.
    EXPECT_FALSE(moved == SecretString("tokem"));
}

// The fixed placeholder gives away neither the contents nor their length, and `fmt::format` has to
// go through the same form.
TEST(Secret, NoDebugFormShowsTheContents) {
    const SecretString password("hunter2");
    const SecretBytes key(bytes_of("private"));
    EXPECT_EQ(password.debug_string(), "SecretString([REDACTED])");
    EXPECT_EQ(key.debug_string(), "SecretBytes([REDACTED])");
    EXPECT_EQ(fmt::format("{} {}", password, key),
              "SecretString([REDACTED]) SecretBytes([REDACTED])");
}

TEST(Hex, RoundTripsAndRefusesMalformedText) {
    // 0x00 and 0x01 are here because their leading zero digits must be written; without padding
    // the text would lose its two digits per byte.
    const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xAB, 0xFF, 0x5A};
    EXPECT_EQ(to_hex({}), "");
    EXPECT_EQ(to_hex(bytes), "0001abff5a");
    EXPECT_EQ(from_hex("0001ABff5a"), bytes);
    EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
    // "0", "abc" and " 00" have an odd length. "0g" and "0x00" have an even one, so only the check
    // of the digits themselves can refuse them.
    for (std::string_view bad : {"0", "abc", "0g", " 00", "0x00"}) {
        EXPECT_FALSE(from_hex(bad)) << bad;
    }
}

TEST(Base64, EncodesTheRfc4648VectorsInEveryForm) {
    struct Row {
        std::string_view plain, standard, standard_unpadded;
    };
    const Row rows[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(base64_encode(row.plain, base64_standard), row.standard);
        EXPECT_EQ(base64_encode(row.plain, base64_standard_unpadded), row.standard_unpadded);
        EXPECT_EQ(base64_decode(row.standard, base64_standard), bytes_of(row.plain));
        // Reads standard text with the URL form, which works because these vectors contain none of
        // the characters in which the two alphabets differ.
        EXPECT_EQ(base64_decode(row.standard_unpadded, base64_url_unpadded), bytes_of(row.plain));
    }
    // The 24 bits split into the values 62, 63, 62, 63, exactly the two places where the alphabets
    // differ.
    const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64_encode(high, base64_standard), "+/+/");
    EXPECT_EQ(base64_encode(high, base64_url), "-_-_");
}

// A trailing "=" that does not fit the form is a padding error, but one followed by more text is
// an invalid symbol. A remainder of one character is refused, since 6 bits make no byte. The last
// symbol must have its unused bits clear: "Zg" ends in 32, whose low four bits are 0, while "Zh"
// ends in 33 and is refused.
TEST(Base64, StrictDecodersRefuseWithTheirReason) {
    struct Row {
        std::string_view text;
        Base64Form form;
        std::string_view error; // empty: accepted
    };
    const Row rows[] = {
        {"Zm8", base64_url_unpadded, ""},
        {"Zm8=", base64_url_unpadded, "Invalid padding"},
        {"Zm8", base64_url, "Invalid padding"},
        {"Zm8==", base64_url, "Invalid padding"},
        {"Zm8=", base64_url, ""},
        {"Zm9v=", base64_standard, "Invalid padding"},
        {"Z", base64_url_unpadded, "Invalid input length: 1"},
        {"Zm9vY", base64_url_unpadded, "Invalid input length: 5"},
        {"Zm9=v", base64_url_unpadded, "Invalid symbol 61, offset 3."},
        {"Zm 9", base64_url_unpadded, "Invalid symbol 32, offset 2."},
        {"+/+/", base64_url_unpadded, "Invalid symbol 43, offset 0."},
        {"-_-_", base64_standard, "Invalid symbol 45, offset 0."},
        {"Zh", base64_url_unpadded, "Invalid last symbol 104, offset 1."},
        {"Zm9", base64_url_unpadded, "Invalid last symbol 57, offset 2."},
    };
    for (const Row& row : rows) {
        const auto decoded = base64_decode(row.text, row.form);
        if (row.error.empty()) {
            EXPECT_TRUE(decoded.has_value()) << row.text;
        } else {
            // Asking for the error of a result that holds a value is not allowed, so the test has
            // to stop here if the text was accepted.
            ASSERT_FALSE(decoded.has_value()) << row.text;
            EXPECT_EQ(decoded.error().to_string(), row.error) << row.text;
        }
    }
    // The debug form gives the offset first and the byte second: "h" is byte 104 at offset 1.
    EXPECT_EQ(base64_decode("Zh", base64_url_unpadded).error().debug_string(),
              "InvalidLastSymbol(1, 104)");
    EXPECT_EQ(base64_decode("Zm9=v", base64_url_unpadded).error().debug_string(),
              "InvalidByte(3, 61)");
}

TEST(Base64, A32ByteKeyReadsInAllFourFormsAndTheFirstAcceptingFormDecides) {
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The cast keeps the low 8 bits, so the key starts F0 F7 FE 05. Its first three bytes
        // split into 60, 15, 31, 62, and 62 is written differently in the two alphabets.
        key[i] = static_cast<std::uint8_t>(0xF0 + i * 7); // hits "+/" and "-_"
    }
    for (Base64Form form :
         {base64_url_unpadded, base64_url, base64_standard, base64_standard_unpadded}) {
        const std::string text = base64_encode(key, form);
        EXPECT_EQ(base64_decode_any_form(text), key) << text;
    }
    // 256 bits need 43 characters of 6 bits; padding would make it 44.
    EXPECT_EQ(base64_encode(key, base64_url_unpadded).size(), 43U);
    EXPECT_FALSE(base64_decode_any_form(" " + base64_encode(key, base64_url)));
    EXPECT_FALSE(base64_decode_any_form("Zm8=="));
    const auto secret =
        base64_decode_secret(base64_encode(key, base64_url_unpadded), base64_url_unpadded);
    ASSERT_TRUE(secret);
    // The form of `std::equal` with two full ranges also compares their lengths, so a shorter or
    // longer secret fails.
    EXPECT_TRUE(
        std::equal(key.begin(), key.end(), secret->data(), secret->data() + secret->size()));
}

// The prefix is the count of bytes before the first ill-formed sequence, and equals the size for
// valid text. A sequence that goes wrong late still counts from its first byte: "x\xED\xA0\x80"
// gives 1.
TEST(Utf8, ValidationFindsTheFirstIllFormedByte) {
    struct Row {
        std::string_view text;
        std::size_t prefix;
    };
    const Row rows[] = {
        {"", 0},
        {"plain", 5},
        {"\xC3\xA9t\xC3\xA9", 5}, // été
        {"a\xF0\x9F\x98\x80", 5}, // a😀
        {"a\x80", 1},             // lone continuation
        {"a\xC3", 1},             // truncated
        {"\xC0\xAF", 0},          // overlong "/"
        {"\xE0\x80\xAF", 0},      // overlong three-byte form
        {"x\xED\xA0\x80", 1},     // surrogate U+D800
        {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
        {"\xEF\xBB\xBF{}", 5},    // a byte-order mark is a character like any other
        {"ok\xFF", 2},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(valid_utf8_prefix(row.text), row.prefix) << testing::PrintToString(row.text);
    }
}

// Bytes that form a correct start of a character are replaced together, so F0 9F 98 gives one
// U+FFFD. ED may be followed only by 80 to 9F, so in ED A0 80 it stands alone and the other two
// are lone continuations: three in all.
TEST(Utf8, RepairReplacesEachMaximalIllFormedSubpart) {
    struct Row {
        std::string_view text, repaired;
    };
    const Row rows[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\x80z", "a\xEF\xBF\xBDz"},
        {"\xE2\x82", "\xEF\xBF\xBD"}, // one truncated sequence, one U+FFFD
        {"\xE2\x82z", "\xEF\xBF\xBDz"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // C0 can start nothing: two subparts
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate: three
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(to_valid_utf8(row.text), row.repaired) << testing::PrintToString(row.text);
        EXPECT_TRUE(is_valid_utf8(to_valid_utf8(row.text)));
    }
}

TEST(Utf8, OffsetsConvertBetweenBytesAndUtf16Units) {
    // The literal is cut in two because a \x escape takes every hex digit after it, and the "b"
    // would become part of \x80.
    const std::string_view text = "a\xF0\x9F\x98\x80"
                                  "b\xC3\xA9"; // a😀bé: bytes 0 1 5 6 8
    struct Row {
        std::size_t bytes, units;
    };
    for (const Row row : {Row{0, 0}, Row{1, 1}, Row{5, 3}, Row{6, 4}, Row{8, 5}, Row{99, 5}}) {
        EXPECT_EQ(utf16_offset_from_utf8(text, row.bytes), row.units) << row.bytes;
    }
    // Unit 2 falls between the two surrogates of the emoji and moves on to its end at byte 5, so
    // the two conversions are not exact inverses there. A count past the end stops at the size, 8.
    for (const Row row :
         {Row{0, 0}, Row{1, 1}, Row{5, 2}, Row{5, 3}, Row{6, 4}, Row{8, 5}, Row{8, 50}}) {
        EXPECT_EQ(utf8_offset_from_utf16(text, row.units), row.bytes) << row.units;
    }
    EXPECT_EQ(utf16_offset_from_utf8(text, 3), 3U); // inside the emoji: it counts
    EXPECT_EQ(utf8_offset_from_utf16("", 4), 0U);
}

// Ill-formed input decodes to U+FFFD with a length above 0, so a walk moves on. Only `valid` tells
// it from a real U+FFFD in the text, which is why that row is in the table.
TEST(Utf8, WalksReadEachMaximalIllFormedSubpartAsOneCharacter) {
    struct Row {
        std::string_view text;
        char32_t code_point;
        std::size_t length;
        bool valid;
        std::size_t characters;
    };
    const Row rows[] = {
        {"a", 'a', 1, true, 1},
        {"\xC3\xA9t", 0xE9, 2, true, 2},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true, 1},
        {"\xEF\xBF\xBD", 0xFFFD, 3, true, 1}, // a real U+FFFD
        {"\xE2\x82z", 0xFFFD, 2, false, 2},   // truncated: one subpart, then z
        {"\xF0\x9F\x98", 0xFFFD, 3, false, 1},
        {"\x80\x80", 0xFFFD, 1, false, 2},     // lone continuations
        {"\xC0\xAF", 0xFFFD, 1, false, 2},     // C0 starts nothing
        {"\xED\xA0\x80", 0xFFFD, 1, false, 3}, // surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false, 4},
    };
    for (const Row& row : rows) {
        const DecodedChar decoded = decode_utf8_at(row.text, 0);
        EXPECT_EQ(decoded.code_point, row.code_point) << testing::PrintToString(row.text);
        EXPECT_EQ(decoded.length, row.length) << testing::PrintToString(row.text);
        EXPECT_EQ(decoded.valid, row.valid) << testing::PrintToString(row.text);
        EXPECT_EQ(count_characters(row.text), row.characters) << testing::PrintToString(row.text);
    }
    // Four characters: a, é, the truncated pair E2 82, and z. The cut keeps ill-formed bytes as
    // they are and does not repair them.
    const std::string_view text = "a\xC3\xA9\xE2\x82z";
    EXPECT_EQ(first_characters(text, 2), "a\xC3\xA9");
    EXPECT_EQ(first_characters(text, 3), "a\xC3\xA9\xE2\x82");
    EXPECT_EQ(first_characters(text, 9), text);
    EXPECT_EQ(first_characters(text, 0), "");
}

TEST(Utf8, BoundariesAndEncoding) {
    const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80"; // aé😀: boundaries 0 1 3 7
    for (const auto& [offset, floor] : std::initializer_list<std::pair<std::size_t, std::size_t>>{
             {0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 3}, {7, 7}, {99, 7}}) {
        // An offset is a boundary exactly when rounding down leaves it unchanged. The end, 7, is
        // one; 5 lies inside the emoji and rounds to 3; 99 rounds to 7 and is none.
        EXPECT_EQ(is_char_boundary(text, offset), offset == floor && offset <= 7) << offset;
        EXPECT_EQ(floor_char_boundary(text, offset), floor) << offset;
    }
    struct Row {
        char32_t code_point;
        std::string_view bytes;
    };
    const Row rows[] = {
        {0x24, "$"},
        {0xE9, "\xC3\xA9"},
        {0x20AC, "\xE2\x82\xAC"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0xD800, "\xEF\xBF\xBD"},   // a surrogate is no character
        {0x110000, "\xEF\xBF\xBD"}, // nor is anything above U+10FFFF
    };
    for (const Row& row : rows) {
        // The leading "<" shows that the bytes are appended and that earlier contents stay.
        std::string out = "<";
        append_utf8(out, row.code_point);
        EXPECT_EQ(out, "<" + std::string(row.bytes)) << static_cast<std::uint32_t>(row.code_point);
    }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  host \t\r\n", "host"},
        {"\u00A0\u3000name\u2029\u0085", "name"},
        {"a b", "a b"},
        {" \u200B ", "\u200B"}, // a zero-width space is not white space
        {"\xFF ", "\xFF"},      // an invalid byte ends the trim without breaking it
        {"   ", ""},
    };
    for (const auto& test_case : cases) {
        EXPECT_EQ(trim_white_space(test_case.text), test_case.trimmed) << test_case.text;
    }
    // Only the end is trimmed here, so the leading space must survive.
    EXPECT_EQ(trim_end_white_space(" a\u3000 "), " a");
    EXPECT_EQ(trim_end_white_space("a\xE3\x80"), "a\xE3\x80"); // half a U+3000 is not white
}

// Control characters come out as hex without leading zeros, and the C1 ones are recognised after
// decoding: C2 85 is U+0085. The `sv` suffix on the row with \0 keeps the text going past the zero
// byte, where a plain literal would end.
TEST(DebugQuoted, EscapesAsRustsDebugFormOfAString) {
    using namespace std::string_view_literals;
    struct Row {
        std::string_view text, quoted;
    };
    const Row rows[] = {
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\0."sv, R"("\n\r\t\0.")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"\xC2\x85\xC2\x9F", R"("\u{85}\u{9f}")"}, // C1 controls
        {"\xC3\xA9\xC2\xA0\xF0\x9F\x98\x80", "\"\xC3\xA9\xC2\xA0\xF0\x9F\x98\x80\""},
        {"a\xFF\xE2\x82z", "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\""}, // ill-formed: U+FFFD
    };
    for (const Row& row : rows) {
        EXPECT_EQ(debug_quoted(row.text), row.quoted) << testing::PrintToString(row.text);
    }
}

// Equal readings are fine, since many calls fall within one millisecond. ASSERT ends the loop at
// the first step back.
TEST(Clock, MonotonicMillisecondsNeverGoBack) {
    std::uint64_t previous = monotonic_ms();
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t now = monotonic_ms();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(Thread, TheRegistryKeepsTheFullNameAndTheSystemGetsFifteenBytes) {
    const std::string name = "korvan-session-123456789";
    std::thread::id id;
    std::string registered;
    char os_name[32] = {};
    // The thread writes to these locals by reference, so they must outlive it and may be read only
    // after `join`. The registered name is fetched inside the thread because its entry is gone
    // once the thread ends.
    std::thread worker = spawn_named_thread(name, [&] {
        id = std::this_thread::get_id();
        registered = current_thread_name().value_or("");
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    });
    worker.join();
    EXPECT_EQ(registered, name);
    // Linux allows 16 bytes for a thread name with its closing zero. "korvan-session-" is exactly
    // 15, so the digits are cut off.
    EXPECT_STREQ(os_name, "korvan-session-");
    EXPECT_FALSE(thread_name(id)) << "the entry goes when the thread ends";

    EXPECT_EQ(os_thread_name("pty-reader"), "pty-reader");
    // The prefix has 14 bytes and é needs two, which would make 16, so the cut falls before it.
    // With the plain "abc" one more byte fits.
    EXPECT_EQ(os_thread_name("korvan-remote-\xC3\xA9t\xC3\xA9"), "korvan-remote-"); // é not split
    EXPECT_EQ(os_thread_name("korvan-remote-abc"), "korvan-remote-a");
}

} // namespace
} // namespace korvan::base
