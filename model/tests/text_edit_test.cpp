/*
 * Checks a single-line text field: cleaning of inserted text, caret and selection moves,
 * input-method composition and masked display. Caret and selection are UTF-8 byte offsets, the
 * input-method calls count UTF-16 units, and masked fields add a third scale for the bullets
 * shown, so many expectations are conversions between these. Offsets beyond the text are clamped,
 * and offsets inside a character move to one of its boundaries. The tests build up text and
 * selection by calls in sequence, so within a test each step depends on the state left by the one
 * before.
 */
#include <korvan/model/text_edit.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvan::model {
namespace {

// insert leaves the caret at the end, so it is placed afterwards. Both steps adjust their input:
// the text is cleaned as in any insert, and a caret inside a character moves down to its start.
TextEdit plain(std::string_view text, std::size_t caret) {
    TextEdit edit(TextMasking::Plain);
    edit.insert(text);
    edit.set_caret(caret);
    return edit;
}

TEST(TextEdit, InsertMakesTextFitForOneLine) {
    struct Case {
        const char* name;
        std::string_view input;
        std::string_view expected;
    };
    // CR and LF each become a space, hence two in a row. Dropping the escape control leaves "[31m"
    // behind as ordinary text. Each broken UTF-8 sequence becomes one U+FFFD: the lone 0xFF, the
    // cut-off pair E2 82 and the cut-off F0 9F.
    const std::vector<Case> cases{
        {"tab and CR LF become spaces", "a\tb\r\nc", "a b  c"},
        {"other controls are dropped", "a\x01\x1b[31mb\x7f\u0085c", "a[31mbc"},
        {"characters are kept", "é😀你\u0301", "é😀你\u0301"},
        {"ill-formed UTF-8 becomes U+FFFD", "a\xff\xe2\x82z\xf0\x9f", "a\uFFFD\uFFFDz\uFFFD"},
        {"a literal U+FFFD stays", "\uFFFD", "\uFFFD"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TextEdit edit(TextMasking::Plain);
        edit.insert(test.input);
        EXPECT_EQ(edit.text(), test.expected);
        // The caret counts bytes of the cleaned text, not of the input: the ill-formed case takes
        // in 7 bytes and ends at 11, as each U+FFFD is 3 bytes long.
        EXPECT_EQ(edit.selection(), (ByteRange{test.expected.size(), test.expected.size()}));
        EXPECT_EQ(sanitize_input(test.input).view(), test.expected);
    }

    // Only controls: the selection is still replaced, by nothing.
    TextEdit edit = plain("hello", 0);
    edit.select_to(3);
    edit.insert("\x01\x02");
    EXPECT_EQ(edit.text(), "lo");
    EXPECT_EQ(edit.selection(), (ByteRange{0, 0}));
}

TEST(TextEdit, CaretMovesStepOverMarksByCharacter) {
    struct Case {
        const char* name;
        std::string_view text;
        std::size_t caret;
        std::function<void(TextEdit&)> act;
        std::string_view text_after;
        ByteRange selection_after;
    };
    const auto backspace = [](TextEdit& edit) { edit.backspace(); };
    const auto delete_forward = [](TextEdit& edit) { edit.delete_forward(); };
    const auto left = [](TextEdit& edit) { edit.move_left(); };
    const auto right = [](TextEdit& edit) { edit.move_right(); };
    // Offsets are bytes, and a combining mark takes 2, so "ae" with two marks is 6 long and one
    // backspace leaves just "a". Joiners and variation selectors are also stepped over together
    // with the character before them. Caret 4 in "你好" is first moved down to 3, so a left move
    // then reaches 0.
    const std::vector<Case> cases{
        {"backspace takes a base and its mark", "e\u0301", 3, backspace, "", {0, 0}},
        {"delete takes a base and its mark", "e\u0301x", 0, delete_forward, "x", {0, 0}},
        {"backspace over several marks", "ae\u0301\u0302", 6, backspace, "a", {1, 1}},
        {"backspace at the start", "ab", 0, backspace, "ab", {0, 0}},
        {"delete at the end", "ab", 2, delete_forward, "ab", {2, 2}},
        {"left between CJK characters", "你好", 3, left, "你好", {0, 0}},
        {"right over an emoji", "a😀b", 1, right, "a😀b", {5, 5}},
        {"right over a zero-width joiner", "a\u200Db", 0, right, "a\u200Db", {4, 4}},
        {"right over a variation selector", "\u2764\uFE0Fx", 0, right, "\u2764\uFE0Fx", {6, 6}},
        {"left over a leading mark goes to 0", "\u0301a", 2, left, "\u0301a", {0, 0}},
        {"left at the start", "ab", 0, left, "ab", {0, 0}},
        {"right at the end", "ab", 2, right, "ab", {2, 2}},
        {"a caret inside a character moves down", "你好", 4, left, "你好", {0, 0}},
        {"move_to_end", "abc", 1, [](TextEdit& edit) { edit.move_to_end(); }, "abc", {3, 3}},
        {"move_to_start", "abc", 1, [](TextEdit& edit) { edit.move_to_start(); }, "abc", {0, 0}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TextEdit edit = plain(test.text, test.caret);
        test.act(edit);
        EXPECT_EQ(edit.text(), test.text_after);
        EXPECT_EQ(edit.selection(), test.selection_after);
        // After a plain move or a deletion the selection is empty and must not keep a backward
        // direction.
        EXPECT_FALSE(edit.reversed());
    }
}

TEST(TextEdit, SelectionMovesKeepTheAnchor) {
    TextEdit edit = plain("hello world", 5);
    edit.select_left();
    edit.select_left();
    EXPECT_EQ(edit.selection(), (ByteRange{3, 5}));
    EXPECT_TRUE(edit.reversed());
    // The moving end goes 3, 4, 5, 6 and crosses the anchor at 5, so the selection flips from
    // backward to forward.
    for (int index = 0; index < 3; ++index) {
        edit.select_right();
    }
    EXPECT_EQ(edit.selection(), (ByteRange{5, 6}));
    EXPECT_FALSE(edit.reversed());

    // Collapsing moves go to the selection's edge.
    edit.select_to(1);
    EXPECT_EQ(edit.selection(), (ByteRange{1, 5}));
    EXPECT_TRUE(edit.reversed());
    edit.move_right();
    EXPECT_EQ(edit.selection(), (ByteRange{5, 5}));
    // The target is clamped to the text length, 11.
    edit.select_to(100);
    EXPECT_EQ(edit.selection(), (ByteRange{5, 11}));
    edit.move_left();
    EXPECT_EQ(edit.selection(), (ByteRange{5, 5}));

    edit.select_all();
    EXPECT_EQ(edit.selected_text(), "hello world");
    EXPECT_EQ(edit.cut(), "hello world");
    EXPECT_EQ(edit.text(), "");
    // With nothing selected, cut returns no value, which callers can tell apart from an empty
    // string.
    EXPECT_EQ(edit.cut(), std::nullopt);

    // Backspace removes a selection as a whole.
    TextEdit word = plain("one two", 7);
    // Selects "two" backwards from the end; without a selection, backspace would remove only the
    // "o".
    word.select_to(4);
    word.backspace();
    EXPECT_EQ(word.text(), "one ");
}

TEST(TextEdit, ConvertsBetweenBytesAndUtf16) {
    const TextEdit edit = plain("a😀b", 0); // bytes 0, 1-4, 5; UTF-16 units 0, 1-2, 3
    EXPECT_EQ(edit.offset_to_utf16(5), 3U);
    EXPECT_EQ(edit.offset_to_utf16(3), 1U); // inside the emoji: its start
    EXPECT_EQ(edit.offset_to_utf16(99), 4U);
    EXPECT_EQ(edit.range_to_utf16({1, 6}), (Utf16Range{1, 4}));
    // UTF-16 offsets inside a surrogate pair round up, while byte offsets inside a character round
    // down. Unit 2 lies in the emoji and becomes byte 5, the same as unit 3.
    EXPECT_EQ(edit.offset_from_utf16({2, 3}), (ByteRange{5, 5}));
    EXPECT_EQ(edit.offset_from_utf16({1, 2}), (ByteRange{1, 5}));
    EXPECT_EQ(edit.offset_from_utf16({0, 99}), (ByteRange{0, 6}));
    EXPECT_EQ(TextEdit(TextMasking::Plain).offset_from_utf16({3, 7}), (ByteRange{0, 0}));

    EXPECT_EQ(edit.text_for_utf16_range({1, 3}), (std::pair<std::string, Utf16Range>{"😀", {1, 3}}));
    // The second value is the range really covered: 2 rounds up to 3 and 9 is clamped to 4.
    EXPECT_EQ(edit.text_for_utf16_range({2, 9}), (std::pair<std::string, Utf16Range>{"b", {3, 4}}));
    // A range whose end lies before its start yields empty text at the end offset.
    EXPECT_EQ(edit.text_for_utf16_range({3, 1}), (std::pair<std::string, Utf16Range>{"", {1, 1}}));
}

TEST(TextEdit, InputMethodComposesAndCommits) {
    TextEdit edit = plain("ab", 1);
    // The first composition replaces the (empty) selection.
    edit.replace_and_mark_utf16_range(std::nullopt, "n", std::nullopt);
    EXPECT_EQ(edit.text(), "anb");
    EXPECT_EQ(edit.marked_range(), (ByteRange{1, 2}));
    EXPECT_EQ(edit.selection(), (ByteRange{2, 2}));
    // Later ones replace the marked range; the selection lies within the inserted text.
    edit.replace_and_mark_utf16_range(std::nullopt, "ni\u4f60", Utf16Range{0, 2});
    EXPECT_EQ(edit.text(), "ani\u4f60b");
    EXPECT_EQ(edit.marked_range(), (ByteRange{1, 6}));
    EXPECT_EQ(edit.selection(), (ByteRange{1, 3}));
    EXPECT_FALSE(edit.reversed());
    // A selection end inside a surrogate pair rounds up to the character's end.
    edit.replace_and_mark_utf16_range(std::nullopt, "😀x", Utf16Range{1, 1});
    EXPECT_EQ(edit.selection(), (ByteRange{5, 5}));
    // The commit replaces the marked range and ends the composition.
    edit.replace_utf16_range(std::nullopt, "\u4f60");
    EXPECT_EQ(edit.text(), "a\u4f60b");
    EXPECT_EQ(edit.marked_range(), std::nullopt);
    EXPECT_EQ(edit.selection(), (ByteRange{4, 4}));

    // An empty composition ends the marking.
    edit.replace_and_mark_utf16_range(std::nullopt, "x", std::nullopt);
    // Replaces the marked "x" by nothing, so the text returns to what it was before the
    // composition.
    edit.replace_and_mark_utf16_range(std::nullopt, "", std::nullopt);
    EXPECT_EQ(edit.marked_range(), std::nullopt);
    EXPECT_EQ(edit.text(), "a\u4f60b");

    // An empty commit with nothing marked and no range leaves the selection alone.
    edit.select_all();
    edit.replace_utf16_range(std::nullopt, "");
    EXPECT_EQ(edit.selection(), (ByteRange{0, 5}));
    EXPECT_EQ(edit.text(), "a\u4f60b");

    // A given range wins over the marked range and the selection.
    edit.replace_utf16_range(Utf16Range{1, 2}, "\t");
    EXPECT_EQ(edit.text(), "a b");
    EXPECT_EQ(edit.selection(), (ByteRange{2, 2}));
}

TEST(TextEdit, MaskedFieldsShowBulletsAndHandNothingOut) {
    TextEdit edit(TextMasking::Masked);
    edit.insert("abc");
    EXPECT_EQ(edit.display_text(), "•••");
    // A bullet is 3 bytes in UTF-8, so display offsets advance by 3 for each character of the
    // text.
    EXPECT_EQ(edit.display_text().size(), 9U);
    EXPECT_EQ(edit.display_offset(2), 6U);
    EXPECT_EQ(edit.display_range({1, 3}), (ByteRange{3, 9}));
    // Display byte 7 falls inside the third bullet and maps back to the start of that character.
    EXPECT_EQ(edit.text_offset_from_display(7), 2U);
    EXPECT_EQ(edit.text_offset_from_display(99), 3U);

    edit.select_all();
    EXPECT_EQ(edit.selected_text(), std::nullopt);
    // Cut on a masked field returns nothing and also deletes nothing, as the unchanged text below
    // shows.
    EXPECT_EQ(edit.cut(), std::nullopt);
    EXPECT_EQ(edit.text(), "abc");
    EXPECT_EQ(edit.text_for_utf16_range({0, 3}), std::nullopt);

    // Multi-byte characters still take one bullet each.
    TextEdit wide(TextMasking::Masked);
    wide.insert("é😀");
    EXPECT_EQ(wide.display_text(), "••");
    // Byte 2 is the end of "é", one character in, so it maps to 3. Back again, display byte 4 is
    // inside the second bullet and gives the emoji's start, 2.
    EXPECT_EQ(wide.display_offset(2), 3U);
    EXPECT_EQ(wide.text_offset_from_display(4), 2U);

    // Leaves a composition open so that clear has marking to reset as well as text and selection;
    // the masking mode must survive it.
    edit.replace_and_mark_utf16_range(std::nullopt, "xy", std::nullopt);
    edit.clear();
    EXPECT_TRUE(edit.masked());
    EXPECT_EQ(edit.text(), "");
    EXPECT_EQ(edit.selection(), (ByteRange{0, 0}));
    EXPECT_EQ(edit.marked_range(), std::nullopt);
    EXPECT_FALSE(edit.reversed());
    edit.insert("d");
    EXPECT_EQ(edit.display_text(), "•");

    // A plain field maps display offsets one to one.
    const TextEdit shown = plain("é", 0);
    EXPECT_EQ(shown.display_text(), "é");
    EXPECT_EQ(shown.display_offset(2), 2U);
    // Offset 1 lies inside the two-byte "é", so it still rounds down to a character start even
    // without bullets.
    EXPECT_EQ(shown.text_offset_from_display(1), 0U);
}

TEST(TextEdit, ReplaceRangeClampsOutsideOffsets) {
    TextEdit edit = plain("你好", 0);
    // The end is clamped from 99 to 6, so "好" is replaced and the caret lands after the "!" at 3 +
    // 1 = 4.
    edit.replace_range({4, 99}, "!"); // 4 lies inside 好: moved down to 3
    EXPECT_EQ(edit.text(), "你!");
    EXPECT_EQ(edit.selection(), (ByteRange{4, 4}));
    edit.replace_range({4, 0}, "x"); // a reversed range is taken in order
    EXPECT_EQ(edit.text(), "x");
    edit.set_caret(99);
    EXPECT_EQ(edit.selection(), (ByteRange{1, 1}));
}

} // namespace
} // namespace korvan::model
