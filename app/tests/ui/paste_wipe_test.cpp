// Every heap block this program frees while a password is pasted is searched for it before it
// goes back to the heap: a paste into a masked field must leave no readable copy behind.

#include <korvan/app/ui/text_field.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/window.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>

namespace {

// The password is this piece twice, so the marker exists only where the password was put.
constexpr std::string_view piece = "horse-battery-staple-";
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

namespace korvan::app {
namespace {

TEST(PasteWipe, APasteIntoAMaskedFieldLeavesNoUnwipedCopy) {
    ui::App app;
    {
        std::string password(piece);
        password += piece;
        app.write_clipboard_text(password);
        base::secure_wipe(password.data(), password.size());
    }
    for (const model::TextMasking masking :
         {model::TextMasking::Plain, model::TextMasking::Masked}) {
        ui::Entity<TextField> field;
        ui::WindowOptions options;
        options.size = {400, 100};
        ui::Window& window = ui::Window::open(app, options, [&](ui::Window&, ui::App& a) {
            field = a.new_entity<TextField>(
                [masking](ui::Context<TextField>&) { return TextField(masking); });
            return ui::AnyView(field);
        });
        (void)window.render_to_image();
        window.focus(field.read(app).focus_handle);
        (void)window.render_to_image();
        ui::Keystroke paste;
        paste.key = "v";
        paste.modifiers.control = true;
        copies_freed = 0;
        watching = true;
        window.dispatch_key(ui::KeyDownEvent{paste, false});
        watching = false;
        const std::string_view pasted = field.read(app).edit.text();
        EXPECT_EQ(pasted.size(), 2 * piece.size());
        if (masking == model::TextMasking::Plain) {
            // A plain field may copy freely; it shows that the watch sees a copy.
            EXPECT_GE(copies_freed.load(), 1);
        } else {
            EXPECT_EQ(copies_freed.load(), 0);
        }
        window.close();
    }
    app.write_clipboard_text("");
}

} // namespace
} // namespace korvan::app
