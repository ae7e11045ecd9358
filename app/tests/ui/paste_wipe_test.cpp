// Every heap block this program frees while a password is pasted is searched for it before it
// goes back to the heap: a paste into a masked field must leave no readable copy behind.

#include <korvan/app/ui/text_field.hpp>
#include <korvan/test/freed_block_scan.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/window.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

// The password is this piece twice, so the marker exists only where the password was put.
constexpr std::string_view piece = "horse-battery-staple-";
constexpr std::string_view marker = "battery-staple-horse";

} // namespace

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
        test::FreedBlockScan scan(marker);
        window.dispatch_key(ui::KeyDownEvent{paste, false});
        scan.stop();
        const std::string_view pasted = field.read(app).edit.text();
        EXPECT_EQ(pasted.size(), 2 * piece.size());
        if (masking == model::TextMasking::Plain) {
            // A plain field may copy freely; it shows that the watch sees a copy.
            EXPECT_GE(scan.copies(), 1);
        } else {
            EXPECT_EQ(scan.copies(), 0);
        }
        window.close();
    }
    app.write_clipboard_text("");
}

} // namespace
} // namespace korvan::app
