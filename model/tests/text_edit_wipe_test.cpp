// Every heap block this program frees is searched for a typed password before it goes back to
// the heap: a masked field must leave no readable copy of its text behind, also when the text
// outgrows the room the field reserved and its buffer is reallocated.

#include <korvan/model/text_edit.hpp>
#include <korvan/test/freed_block_scan.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// Typed piece by piece, so the whole marker never exists outside the program's heap blocks.
constexpr std::string_view password = "horse-battery-staple-";
constexpr std::string_view marker = "battery-staple-horse";

} // namespace

namespace korvan::model {
namespace {

// Types `repeats` copies of the password into the field one character at a time.
void type_password(TextEdit& edit, int repeats) {
    for (int copy = 0; copy < repeats; ++copy) {
        for (std::size_t index = 0; index < password.size(); ++index) {
            edit.insert(password.substr(index, 1));
        }
    }
}

class Watch : public test::FreedBlockScan {
public:
    Watch() : FreedBlockScan(marker) {}
};

TEST(TextEditWipe, TheWatchSeesAnUnwipedCopy) {
    Watch watch;
    {
        std::string copy;
        for (int index = 0; index < 3; ++index) {
            copy.append(password);
        }
    }
    EXPECT_GE(watch.copies(), 1);
}

TEST(TextEditWipe, AMaskedTextLongerThanItsReservedRoomLeavesNoCopy) {
    Watch watch;
    {
        TextEdit edit(TextMasking::Masked);
        type_password(edit, 12); // 252 bytes: past the 128 reserved, so the buffer moves
        ASSERT_EQ(edit.text().size(), 12 * password.size());
        edit.select_to(30);
        edit.backspace();
        edit.move_to_end();
        type_password(edit, 4);
    }
    EXPECT_EQ(watch.copies(), 0);
}

TEST(TextEditWipe, PastedAndComposedTextLeavesNoCopy) {
    std::array<char, 200> clipboard{};
    for (std::size_t offset = 0; offset + password.size() <= clipboard.size();
         offset += password.size()) {
        std::memcpy(clipboard.data() + offset, password.data(), password.size());
    }
    const std::string_view pasted(clipboard.data(), 189);

    Watch watch;
    {
        TextEdit edit(TextMasking::Masked);
        edit.insert(pasted);
        edit.replace_and_mark_utf16_range(std::nullopt, pasted, std::nullopt);
        edit.replace_utf16_range(std::nullopt, pasted);
        edit.select_all();
        EXPECT_EQ(edit.cut(), std::nullopt);
        edit.clear();
        edit.insert(pasted);
        const auto sanitized = sanitize_input(pasted);
        EXPECT_EQ(sanitized.size(), pasted.size());
    }
    EXPECT_EQ(watch.copies(), 0);
    std::memset(clipboard.data(), 0, clipboard.size());
}

} // namespace
} // namespace korvan::model
