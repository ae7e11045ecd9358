// Every heap block this program frees is searched for a typed password before it goes back to
// the heap: a masked field must leave no readable copy of its text behind, also when the text
// outgrows the room the field reserved and its buffer is reallocated.

#include <korvan/model/text_edit.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>

namespace {

// Typed piece by piece, so the whole marker never exists outside the program's heap blocks.
constexpr std::string_view password = "horse-battery-staple-";
constexpr std::string_view marker = "battery-staple-horse";

std::atomic<bool> watching{false};
std::atomic<int> copies_freed{0};

void inspect(void* block) noexcept {
    if (block == nullptr || !watching.load(std::memory_order_relaxed)) {
        return;
    }
    const std::size_t size = malloc_usable_size(block);
    if (memmem(block, size, marker.data(), marker.size()) != nullptr) {
        copies_freed.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void operator delete(void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    ::operator delete(block);
}
void operator delete(void* block, std::size_t) noexcept {
    ::operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    ::operator delete(block);
}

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

class Watch {
public:
    Watch() {
        copies_freed = 0;
        watching = true;
    }
    ~Watch() { watching = false; }
    int copies() const { return copies_freed.load(); }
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
