/*
 * Checks the icons and fonts that the application carries as embedded data. Icons are followed
 * from enumerator to path to SVG text, parsed with Qt, and then looked up again through Assets and
 * through prefix lists, which must agree with the order of all_icons(). Fonts are checked first as
 * raw bytes and then by registering them with the text system of a live App, because a good header
 * alone does not show that a family can be found.
 */
#include <korvan/app/ui/assets.hpp>
#include <korvan/ui/app.hpp>
#include <korvan/ui/text.hpp>

#include <QByteArray>
#include <QSvgRenderer>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvan::app {
namespace {

using Paths = std::vector<std::string_view>;

TEST(Icons, EveryIconIsAnSvgWithAViewBoxAndTheLineIconsFollowTheTextColour) {
    // The count is pinned here and again in the prefix test, so adding or removing an icon means
    // changing both numbers.
    ASSERT_EQ(all_icons().size(), 28u);
    for (Icon icon : all_icons()) {
        SCOPED_TRACE(std::string(icon_display_name(icon)));
        const auto svg = icon_svg(icon_path(icon));
        ASSERT_TRUE(svg.has_value());
        // The length is passed explicitly because the SVG text is a view, which need not end in a
        // null byte.
        const QByteArray bytes(svg->data(), static_cast<qsizetype>(svg->size()));
        QSvgRenderer renderer(bytes);
        ASSERT_TRUE(renderer.isValid());
        EXPECT_FALSE(renderer.viewBoxF().isEmpty());

        // The first element after the leading comment is the svg root, carrying the viewBox.
        QXmlStreamReader xml(bytes);
        // Malformed input also ends this loop, since the reader reports atEnd() after an error;
        // the name is then not "svg" and the assertion below fails.
        while (!xml.atEnd() && !xml.isStartElement()) {
            xml.readNext();
        }
        ASSERT_EQ(xml.name().toString(), "svg");
        const auto attributes = xml.attributes();
        // The logo has its own size and colours, so it leaves the loop before the checks on
        // stroke, fill and licence text that the line icons share.
        if (icon == Icon::Logo) {
            EXPECT_EQ(attributes.value("viewBox").toString(), "0 0 512 512");
            EXPECT_EQ(attributes.value("width").toString(), "40");
            continue;
        }
        EXPECT_TRUE(svg->starts_with("<!-- coolicons"));
        EXPECT_NE(svg->find("CC BY 4.0"), std::string_view::npos);
        EXPECT_EQ(attributes.value("viewBox").toString(), "0 0 24 24");
        EXPECT_EQ(attributes.value("width").toString(), "24");
        EXPECT_EQ(attributes.value("fill").toString(), "none");
        EXPECT_NE(svg->find("stroke=\"currentColor\""), std::string_view::npos);
        EXPECT_NE(svg->find("stroke-width=\"2\""), std::string_view::npos);
        EXPECT_EQ(svg->find("gradient"), std::string_view::npos) << "only the logo has gradients";
    }
}

TEST(Icons, LookupsMatchWholePathsByteForByte) {
    EXPECT_EQ(icon_path(Icon::Logo), "icons/logo.svg");
    EXPECT_EQ(icon_display_name(Icon::QrCode), "QrCode");
    EXPECT_NE(icon_svg("icons/terminal.svg")->find("Terminal"), std::string_view::npos);
    // Each miss is a near hit: wrong case, a trailing space, nothing at all, no directory or
    // extension, and a leading slash. Both the free function and Assets must refuse them.
    for (std::string_view miss : {"icons/Terminal.svg", "icons/terminal.svg ", "", "icons/add_plus",
                                  "/icons/add_plus.svg"}) {
        EXPECT_FALSE(icon_svg(miss).has_value()) << miss;
        EXPECT_FALSE(Assets().load(miss).has_value()) << miss;
    }
    const auto loaded = Assets().load("icons/add_plus.svg");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->size(), icon_svg("icons/add_plus.svg")->size());
}

TEST(Icons, PrefixListsKeepTableOrder) {
    // An empty prefix matches every path, which gives the full list that the other checks compare
    // against.
    const Paths everything = icon_paths_with_prefix("");
    ASSERT_EQ(everything.size(), 28u);
    EXPECT_EQ(icon_paths_with_prefix("icons/"), everything);
    for (std::size_t i = 0; i < everything.size(); ++i) {
        EXPECT_EQ(everything[i], icon_path(all_icons()[i]));
    }
    // The prefix is matched as plain text and may stop in the middle of a file name, so "icons/c"
    // takes in seven different names.
    EXPECT_EQ(
        icon_paths_with_prefix("icons/c"),
        (Paths{"icons/chevron_down.svg", "icons/circle_check.svg", "icons/circle_help.svg",
               "icons/close_sm.svg", "icons/cloud.svg", "icons/columns.svg", "icons/command.svg"}));
    EXPECT_EQ(icon_paths_with_prefix("icons/arrow"),
              (Paths{"icons/arrow_left_md.svg", "icons/arrow_right_md.svg"}));
    EXPECT_TRUE(icon_paths_with_prefix("ICONS/ARROW").empty());
    EXPECT_TRUE(icon_paths_with_prefix("fonts/").empty());
    // One character longer than the real path, so it must match nothing.
    EXPECT_TRUE(icon_paths_with_prefix("icons/logo.svg.").empty());
    EXPECT_EQ(Assets().list("icons/t"), (std::vector<std::string>{"icons/terminal.svg"}));
}

TEST(Fonts, TheFiveEmbeddedFontsAreTrueTypeAndRegisterTheirFamilies) {
    const auto fonts = embedded_fonts();
    for (const auto& font : fonts) {
        ASSERT_GE(font.size(), 4u);
        // TrueType 1.0 outlines.
        EXPECT_EQ(font[0], std::byte{0});
        EXPECT_EQ(font[1], std::byte{1});
        EXPECT_EQ(font[2], std::byte{0});
        EXPECT_EQ(font[3], std::byte{0});
    }
    // A second call has to return views of the same storage, so the two data pointers are equal.
    EXPECT_EQ(embedded_fonts()[4].data(), fonts[4].data()) << "the bytes are not copied";

    ui::App app;
    const auto registered = app.text_system().add_fonts(fonts);
    ASSERT_TRUE(registered.has_value()) << registered.error().to_string();
    EXPECT_TRUE(app.text_system().has_family(mono_family));
    EXPECT_TRUE(app.text_system().has_family(heading_family));
    const ui::Font heading{
        std::string(heading_family), {}, ui::font_weight::bold, ui::FontStyle::Normal};
    // Knowing the family name is not enough: measuring one letter in bold shows that the font can
    // be resolved and used.
    EXPECT_TRUE(app.text_system().advance(heading, 16, U'K').has_value());
}

} // namespace
} // namespace korvan::app
