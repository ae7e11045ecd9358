/*
 * Drives a graphics store with raw command strings and checks the replies, stored pixels,
 * placements and dirty flag that result. A harness pairs the store with a context of screen state:
 * a test changes the context first, then sends a command or an event, because the store learns of
 * cursor moves, scrolling and resizing from the context it is handed. Larger groups of cases run
 * from tables with a fresh harness per case, so automatic ids and storage start over. Where the
 * dirty flag matters, it is cleared just before the step under test, so that it reports that step
 * alone.
 */
#include "kitty_fixture.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/vt/kitty_graphics.hpp>
#include <korvan/vt/png.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvan::vt {
namespace {

using testing::body;
using testing::Bytes;

// Encodes with the same alphabet as body(), for tests that cut a payload into chunks by hand and
// so need the text without control data.
std::string base64(const Bytes& bytes) {
    return base::base64_encode(bytes, base::base64_standard);
}

// The buffer starts at zlib's upper bound for this input, so the output has room even when
// compression makes it longer, as it does for three bytes. compress2 then writes the real length
// back into `size`, and the resize drops the unused tail.
Bytes zlib(const Bytes& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes out(size);
    compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 9);
    out.resize(size);
    return out;
}

std::string reply(std::string_view text) {
    return "\x1b_G" + std::string(text) + "\x1b\\";
}

// The test screen with replies on.
GraphicsContext screen() {
    GraphicsContext context = testing::screen();
    context.replies_enabled = true;
    return context;
}

// One store and the context that goes with it. Commands do not move the cursor in the context,
// since its owner is expected to apply cursor_cols and cursor_rows from the result. Tests
// therefore set the position with at() before placing something.
struct Harness {
    // PNG decoding goes through a decoder registered for the whole process, so registering it here
    // lets PNG cases work whichever test runs first.
    explicit Harness(std::uint64_t limit = 10'000'000) : graphics(limit) { register_png_decoder(); }
    GraphicsResult send(std::string_view command) {
        return graphics.graphics_command(command, context);
    }
    void event(GraphicsEvent kind) { graphics.graphics_event(kind, context); }
    void at(std::uint16_t row, std::uint16_t column) {
        context.cursor_row = row;
        context.cursor_col = column;
    }
    // Output scrolled `lines` off the top with the viewport following it.
    void scroll(std::uint64_t lines) {
        // Both top lines must move before the event is sent, because the event handler reads them.
        // If the viewport line stayed behind, this would describe a user who has scrolled back.
        context.screen_top_line += lines;
        context.viewport_top_line = context.screen_top_line;
        event(GraphicsEvent::output_scrolled);
    }
    // Lists one image id per placement, in the order placements() returns them. An image placed
    // twice appears twice, so comparing the list checks count and order together.
    std::vector<std::uint32_t> placed_ids() const {
        std::vector<std::uint32_t> ids;
        for (const PlacementView& view : graphics.placements()) {
            ids.push_back(view.image_id);
        }
        return ids;
    }

    KittyGraphics graphics;
    GraphicsContext context = screen();
};

// One pixel in each raw format: three bytes for f=24, and four for the default format with alpha.
const Bytes red_rgb{255, 0, 0};
const Bytes blue_rgba{0, 0, 255, 255};

TEST(KittyGraphics, TransmissionsAreStoredOrRefused) {
    // The source pixel has three channels, but the decoder delivers RGBA, so the cases expect 1,
    // 2, 3 followed by an opaque alpha of 255.
    const Bytes png = testing::make_png({1, 1, 8, 2, {1, 2, 3}, {}, {}});
    struct Stored {
        std::uint32_t id;
        std::uint32_t width;
        std::uint32_t height;
        ImageFormat format;
        Bytes pixels;
    };
    // A case without `stored` demands that nothing is left in storage, which covers queries as
    // well as refusals. `replies` is copied into the context and models a terminal that may not
    // write back.
    struct Case {
        const char* what;
        std::vector<std::string> commands;
        std::string reply; // of the last command
        std::optional<Stored> stored;
        bool replies = true;
    };
    // Sixteen bytes encode to 24 characters. The chunk case cuts them into 8, 12 and 4, which
    // decode to 6, 9 and 1 bytes, so each cut falls between groups of four characters.
    const std::string rgba_4x1 = base64(Bytes(16, 9));
    // Some numbers behind the cases: automatic ids start at 2147483648 (0x80000000), also when
    // neither id nor number is given. "Short data" declares 2 x 1 pixels of three bytes, needing
    // 6, and sends 3. "Over the storage limit" declares 2000 x 2000 x 4 = 16,000,000 bytes against
    // a limit of 10,000,000, so the declared size decides, not the 3 bytes sent. With q=1 the OK
    // is silenced, with q=2 the error too.
    const std::vector<Case> cases = {
        {"rgb",
         {body("a=t,f=24,s=1,v=1,i=1", red_rgb)},
         reply("i=1;OK"),
         Stored{1, 1, 1, ImageFormat::rgb, red_rgb}},
        {"rgba is the default format",
         {body("i=2,s=1,v=1", blue_rgba)},
         reply("i=2;OK"),
         Stored{2, 1, 1, ImageFormat::rgba, blue_rgba}},
        {"zlib",
         {body("i=3,f=24,s=1,v=1,o=z", zlib(red_rgb))},
         reply("i=3;OK"),
         Stored{3, 1, 1, ImageFormat::rgb, red_rgb}},
        {"png",
         {body("i=4,f=100", png)},
         reply("i=4;OK"),
         Stored{4, 1, 1, ImageFormat::rgba, {1, 2, 3, 255}}},
        {"zlib png",
         {body("i=5,f=100,o=z", zlib(png))},
         reply("i=5;OK"),
         Stored{5, 1, 1, ImageFormat::rgba, {1, 2, 3, 255}}},
        {"chunks",
         {"i=6,s=4,v=1,m=1;" + rgba_4x1.substr(0, 8), "m=1;" + rgba_4x1.substr(8, 12),
          "m=0;" + rgba_4x1.substr(20)},
         reply("i=6;OK"),
         Stored{6, 4, 1, ImageFormat::rgba, Bytes(16, 9)}},
        {"unpadded last chunk",
         {"i=7,f=24,s=1,v=1,m=1;" + base64(red_rgb).substr(0, 0), "m=0;/wAA"},
         reply("i=7;OK"),
         Stored{7, 1, 1, ImageFormat::rgb, red_rgb}},
        {"extra data is cut off",
         {body("i=8,f=24,s=1,v=1", Bytes{1, 2, 3, 4, 5})},
         reply("i=8;OK"),
         Stored{8, 1, 1, ImageFormat::rgb, {1, 2, 3}}},
        {"number only",
         {body("I=7,f=24,s=1,v=1", red_rgb)},
         reply("i=2147483648,I=7;OK"),
         Stored{0x8000'0000, 1, 1, ImageFormat::rgb, red_rgb}},
        {"no id, no reply",
         {body("f=24,s=1,v=1", red_rgb)},
         "",
         Stored{0x8000'0000, 1, 1, ImageFormat::rgb, red_rgb}},
        {"quiet OK",
         {body("i=1,q=1,f=24,s=1,v=1", red_rgb)},
         "",
         Stored{1, 1, 1, ImageFormat::rgb, red_rgb}},
        {"no write-back",
         {body("i=1,f=24,s=1,v=1", red_rgb)},
         "",
         Stored{1, 1, 1, ImageFormat::rgb, red_rgb},
         false},
        {"query", {body("a=q,i=31,f=24,s=1,v=1", red_rgb)}, reply("i=31;OK"), std::nullopt},
        {"query of bad data",
         {body("a=q,i=31,f=24,s=2,v=1", red_rgb)},
         reply("i=31;ENODATA:insufficient image data"),
         std::nullopt},
        {"file medium",
         {body("i=1,t=f,f=100", Bytes{'/', 'e', 't', 'c'})},
         reply("i=1;EINVAL:only direct transmission is supported"),
         std::nullopt},
        {"temporary file medium",
         {body("i=1,t=t,f=100", Bytes{'/', 't'})},
         reply("i=1;EINVAL:only direct transmission is supported"),
         std::nullopt},
        {"shared memory medium",
         {body("i=1,t=s,f=24,s=1,v=1", Bytes{'/', 'm'})},
         reply("i=1;EINVAL:only direct transmission is supported"),
         std::nullopt},
        {"short data",
         {body("i=1,f=24,s=2,v=1", red_rgb)},
         reply("i=1;ENODATA:insufficient image data"),
         std::nullopt},
        {"quiet error", {body("i=1,q=2,f=24,s=2,v=1", red_rgb)}, "", std::nullopt},
        {"bad png",
         {body("i=1,f=100", Bytes{1, 2, 3})},
         reply("i=1;EBADPNG:the PNG data cannot be decoded"),
         std::nullopt},
        {"no size",
         {body("i=1,f=24", red_rgb)},
         reply("i=1;EINVAL:image width and height are required"),
         std::nullopt},
        {"unknown format",
         {body("i=1,f=8,s=1,v=1", red_rgb)},
         reply("i=1;EINVAL:unknown image format"),
         std::nullopt},
        {"both ids",
         {body("i=1,I=2,f=24,s=1,v=1", red_rgb)},
         reply("i=1,I=2;EINVAL:both an image id and an image number were given"),
         std::nullopt},
        {"over the storage limit",
         {body("i=1,s=2000,v=2000", red_rgb)},
         reply("i=1;EFBIG:the image is larger than the storage limit"),
         std::nullopt},
        {"not base64",
         {"i=1,f=24,s=1,v=1;!!!!"},
         reply("i=1;EINVAL:the payload is not base64"),
         std::nullopt},
        {"not zlib",
         {body("i=1,f=24,s=1,v=1,o=z", red_rgb)},
         reply("i=1;EINVAL:the payload does not inflate"),
         std::nullopt},
        {"animation frames",
         {body("a=f,i=1,f=24,s=1,v=1", red_rgb)},
         reply("i=1;EINVAL:animation and relative placements are unsupported"),
         std::nullopt},
        {"malformed control data", {"i=1,s=x;AAAA"}, "", std::nullopt},
        {"an unfinished transmission is dropped by the next command",
         {"i=1,f=24,s=1,v=1,m=1;/wAA", body("i=2,f=24,s=1,v=1", red_rgb)},
         reply("i=2;OK"),
         Stored{2, 1, 1, ImageFormat::rgb, red_rgb}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness harness;
        harness.context.replies_enabled = c.replies;
        GraphicsResult last;
        for (const std::string& command : c.commands) {
            // Results of earlier chunks are overwritten, since the outcome of a chunked
            // transmission is reported with its last command.
            last = harness.send(command);
        }
        EXPECT_EQ(last.reply, c.reply);
        // None of the cases uses a=T, and storing or querying an image without placing it must
        // leave the cursor alone.
        EXPECT_EQ(last.cursor_cols, 0U);
        if (!c.stored) {
            EXPECT_EQ(harness.graphics.stored_bytes(), 0U);
            continue;
        }
        const GraphicsImage* image = harness.graphics.find_image(c.stored->id);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->width, c.stored->width);
        EXPECT_EQ(image->height, c.stored->height);
        EXPECT_EQ(image->format, c.stored->format);
        EXPECT_EQ(image->pixels, c.stored->pixels);
        // Storage is charged for the decoded pixels, not the compressed or encoded payload. An
        // exact match also shows that nothing else was kept, such as the first image in the case
        // of the unfinished transmission.
        EXPECT_EQ(harness.graphics.stored_bytes(), c.stored->pixels.size());
    }
}

// Each case places the same image from the same cell, so the differences in the result come from
// the control keys alone.
TEST(KittyGraphics, PlacementsTakeTheirGeometryFromTheCommandAndCellSize) {
    struct Case {
        const char* control;
        // Without c and r the grid is the pixel size divided by the cell size, rounded up: 25 / 10
        // gives 3 columns and 45 / 20 gives 3 rows. The offsets X=8 and Y=19 count as well, so 33
        // / 10 and 64 / 20 both give 4. A source of zero width still takes one column.
        std::uint32_t grid_columns;
        std::uint32_t grid_rows;
        // With c or r alone, the other side keeps the aspect ratio: c=5 is 50 pixels wide, so 45 *
        // 50 / 25 = 90 high, which fills 5 rows. r=1 is 20 high, so 25 * 20 / 45 is 11 wide after
        // rounding down, in 2 columns. Sizes that overflow 32 bits, like 4000000000 * 10, stop at
        // 0xFFFFFFFF.
        std::uint32_t pixel_width;
        std::uint32_t pixel_height;
        // Holds x, y, width and height of the part shown, clamped to the image. With y=5 and
        // h=100, 40 rows of pixels remain below the start. With x=30 the start is pulled back to
        // 25 and the width becomes 0.
        std::uint32_t source[4];
        // The cursor ends just right of the placement but on its last row, so it moves by the full
        // column count and by one row less than the grid: 3 x 3 cells give 3 and 2. C=1 keeps it
        // where it is.
        std::uint32_t cursor_cols;
        std::uint32_t cursor_rows;
    };
    // The image is 25 x 45 pixels; cells are 10 x 20.
    const std::vector<Case> cases = {
        {"a=p,i=1", 3, 3, 25, 45, {0, 0, 25, 45}, 3, 2},
        {"a=p,i=1,C=1", 3, 3, 25, 45, {0, 0, 25, 45}, 0, 0},
        {"a=p,i=1,c=5,r=2", 5, 2, 50, 40, {0, 0, 25, 45}, 5, 1},
        {"a=p,i=1,c=5", 5, 5, 50, 90, {0, 0, 25, 45}, 5, 4},
        {"a=p,i=1,r=1", 2, 1, 11, 20, {0, 0, 25, 45}, 2, 0},
        {"a=p,i=1,x=5,y=5,w=10,h=100", 1, 2, 10, 40, {5, 5, 10, 40}, 1, 1},
        {"a=p,i=1,x=30", 1, 3, 0, 45, {25, 0, 0, 45}, 1, 2},
        {"a=p,i=1,X=8,Y=19", 4, 4, 25, 45, {0, 0, 25, 45}, 4, 3},
        // The cursor moves at most a screen's size (80 x 24).
        {"a=p,i=1,c=4000000000,r=4000000000",
         4000000000,
         4000000000,
         0xFFFFFFFF,
         0xFFFFFFFF,
         {0, 0, 25, 45},
         80,
         24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        Harness harness;
        // No f key is given, so the default of four bytes per pixel applies and the payload must
        // hold 25 * 45 * 4 = 4500 bytes.
        harness.send(body("i=1,s=25,v=45", Bytes(25 * 45 * 4, 1)));
        // Row and column differ so that a swap of the two would show up in the checks below.
        harness.at(3, 7);
        const GraphicsResult result = harness.send(c.control);
        EXPECT_EQ(result.reply, reply("i=1;OK"));
        EXPECT_EQ(result.cursor_cols, c.cursor_cols);
        EXPECT_EQ(result.cursor_rows, c.cursor_rows);
        const std::vector<PlacementView> views = harness.graphics.placements();
        ASSERT_EQ(views.size(), 1U);
        const PlacementRenderInfo& info = views[0].render;
        EXPECT_EQ(info.grid_columns, c.grid_columns);
        EXPECT_EQ(info.grid_rows, c.grid_rows);
        EXPECT_EQ(info.pixel_width, c.pixel_width);
        EXPECT_EQ(info.pixel_height, c.pixel_height);
        EXPECT_EQ(info.source_x, c.source[0]);
        EXPECT_EQ(info.source_y, c.source[1]);
        EXPECT_EQ(info.source_width, c.source[2]);
        EXPECT_EQ(info.source_height, c.source[3]);
        // Nothing has scrolled, so the row in the viewport and the row in `location` agree here.
        // The scrolling test shows them drifting apart.
        EXPECT_EQ(info.viewport_column, 7);
        EXPECT_EQ(info.viewport_row, 3);
        // A placement whose source was clamped to nothing still exists and has a grid, but counts
        // as invisible. The x=30 case is the one that gets here.
        EXPECT_EQ(info.visible, c.source[2] != 0);
        ASSERT_TRUE(views[0].location.has_value());
        EXPECT_EQ(views[0].location->column, 7);
        EXPECT_EQ(views[0].location->row, 3U);
    }
}

TEST(KittyGraphics, PlacementIdentity) {
    Harness harness;
    harness.send(body("i=1,f=24,s=1,v=1", red_rgb));
    harness.send(body("I=9,f=24,s=1,v=1", red_rgb));
    // Sending a number again makes a second image instead of replacing the first: the earlier one
    // took 2147483648, this one takes 2147483649.
    EXPECT_EQ(harness.send(body("I=9,f=24,s=1,v=1", red_rgb)).reply, reply("i=2147483649,I=9;OK"));

    // Placements without an id add up; one with an id replaces its namesake.
    harness.send("a=p,i=1");
    harness.send("a=p,i=1");
    harness.at(4, 4);
    EXPECT_EQ(harness.send("a=p,i=1,p=5").reply, reply("i=1,p=5;OK"));
    harness.at(6, 6);
    harness.send("a=p,i=1,p=5");
    // A number names its newest image.
    EXPECT_EQ(harness.send("a=p,I=9").reply, reply("i=2147483649,I=9;OK"));
    EXPECT_EQ(harness.send("a=p,i=99").reply, reply("i=99;ENOENT:image not found"));
    EXPECT_EQ(harness.send("a=p,i=1,I=9").reply,
              reply("i=1,I=9;EINVAL:both an image id and an image number were given"));
    // P asks for placement relative to a parent, and it is refused with the same message as
    // animation frames.
    EXPECT_EQ(harness.send("a=p,i=1,P=2").reply,
              reply("i=1;EINVAL:animation and relative placements are unsupported"));
    harness.send("a=p,i=1,U=1,c=2,r=2");

    // Five remain: two without an id, one with p=5, the one made by number, and the virtual one.
    // The three refused commands added nothing, and the second p=5 took the place of the first.
    const std::vector<PlacementView> views = harness.graphics.placements();
    ASSERT_EQ(views.size(), 5U);
    EXPECT_EQ(harness.placed_ids(), (std::vector<std::uint32_t>{1, 1, 1, 0x8000'0001, 1}));
    EXPECT_EQ(views[2].placement_id, 5U);
    // The flag tells an id chosen by the program from one that was not, which the id's value alone
    // need not reveal.
    EXPECT_TRUE(views[2].id_from_program);
    EXPECT_FALSE(views[0].id_from_program);
    // Row 6 belongs to the second p=5 command; the first was sent at row 4.
    EXPECT_EQ(views[2].location->row, 6U);
    // A virtual placement is not tied to a cell, so readers must check `location` before using it.
    EXPECT_TRUE(views[4].is_virtual);
    EXPECT_FALSE(views[4].location.has_value());
    EXPECT_FALSE(views[4].render.visible);

    // a=T places at once; without an id there is no reply and the placement id is ignored.
    harness.at(0, 0);
    const GraphicsResult shown = harness.send(body("a=T,f=24,s=1,v=1,p=3", red_rgb));
    EXPECT_EQ(shown.reply, "");
    EXPECT_EQ(shown.cursor_cols, 1U);
    // The newest placement is last, and its id is 0 although the command said p=3.
    EXPECT_EQ(harness.graphics.placements().back().placement_id, 0U);
}

TEST(KittyGraphics, PlacementsFollowScrollingAndLeaveWithTheirLines) {
    Harness harness;
    harness.send(body("i=1,f=24,s=1,v=1", red_rgb));
    harness.at(1, 0);
    harness.send("a=p,i=1");
    // Placing the image has already marked the state as changed, so without this the next check
    // would pass whatever scrolling did.
    harness.graphics.clear_dirty();

    // Output scrolls: the placement keeps its line and rises in the viewport.
    harness.scroll(3);
    EXPECT_TRUE(harness.graphics.dirty());
    std::vector<PlacementView> views = harness.graphics.placements();
    EXPECT_EQ(views[0].render.viewport_row, -2);
    EXPECT_FALSE(views[0].render.visible);
    EXPECT_EQ(views[0].location->row, 1U);

    // The user scrolls back to it.
    harness.graphics.clear_dirty();
    harness.context.viewport_top_line = 1;
    harness.event(GraphicsEvent::viewport_scrolled);
    EXPECT_TRUE(harness.graphics.dirty());
    views = harness.graphics.placements();
    EXPECT_EQ(views[0].render.viewport_row, 0);
    EXPECT_TRUE(views[0].render.visible);

    // A resize changes the cell size and with it the geometry.
    harness.graphics.clear_dirty();
    // Zero is the extreme case, because the grid normally comes from dividing by the cell size.
    // The check covers the dirty flag, not the resulting geometry.
    harness.context.cell_width_px = 0;
    harness.event(GraphicsEvent::resized);
    EXPECT_TRUE(harness.graphics.dirty());

    // Its line leaves the history: the placement goes, the image stays.
    harness.graphics.clear_dirty();
    harness.context.oldest_line = 2;
    harness.event(GraphicsEvent::history_trimmed);
    EXPECT_TRUE(harness.graphics.dirty());
    EXPECT_TRUE(harness.graphics.placements().empty());
    EXPECT_NE(harness.graphics.find_image(1), nullptr);

    // With nothing placed, movement changes nothing.
    harness.graphics.clear_dirty();
    harness.scroll(1);
    EXPECT_FALSE(harness.graphics.dirty());
}

// Runs each delete command against the same four placements and three images, then compares what
// is left of both.
TEST(KittyGraphics, DeleteSelectors) {
    // Image 1 (1 x 1 cell) at row 0 col 0 (p=1) and row 2 col 5 (p=2, z=3); image `two` (2 x 2
    // cells, number 4) at row 5 col 10 (z=-1) and as a virtual placement; image 3 unplaced.
    constexpr std::uint32_t two = 0x8000'0000;
    auto setup = [](Harness& harness) {
        // The pixel sizes are multiples of the 10 x 20 cell, so the grids come out exact: 10 * 20
        // * 3 = 600 bytes for one cell, and 20 * 40 * 3 = 2400 for two by two.
        harness.send(body("i=1,f=24,s=10,v=20", Bytes(600, 1)));
        harness.send(body("I=4,f=24,s=20,v=40", Bytes(2400, 2)));
        harness.send(body("i=3,f=24,s=1,v=1", red_rgb));
        harness.at(0, 0);
        harness.send("a=p,i=1,p=1");
        harness.at(2, 5);
        harness.send("a=p,i=1,p=2,z=3");
        harness.at(5, 10);
        harness.send("a=p,I=4,z=-1");
        harness.send("a=p,I=4,U=1");
        // The cursor is left on the bottom right cell of image `two`, which covers rows 5 to 6 and
        // columns 10 to 11. The cursor selectors must therefore test the covered area and not just
        // the corner where the placement starts.
        harness.at(6, 11);
    };
    struct Case {
        const char* control;
        std::vector<std::uint32_t> placed; // image ids of the placements left, in order
        std::vector<std::uint32_t> images; // ids of the images left
    };
    const std::vector<Case> cases = {
        {"a=d", {two}, {1, 3, two}},
        {"a=d,d=A", {two}, {3, two}},
        {"a=d,d=i,i=1", {two, two}, {1, 3, two}},
        {"a=d,d=I,i=1", {two, two}, {3, two}},
        {"a=d,d=I,i=3", {1, 1, two, two}, {1, two}},
        {"a=d,d=i,i=1,p=2", {1, two, two}, {1, 3, two}},
        {"a=d,d=I,i=1,p=2", {1, two, two}, {1, 3, two}},
        {"a=d,d=n,I=4", {1, 1}, {1, 3, two}},
        {"a=d,d=N,I=4", {1, 1}, {1, 3}},
        {"a=d,d=c", {1, 1, two}, {1, 3, two}},
        {"a=d,d=C", {1, 1, two}, {1, 3, two}},
        {"a=d,d=p,x=6,y=3", {1, two, two}, {1, 3, two}},
        {"a=d,d=q,x=6,y=3,z=0", {1, 1, two, two}, {1, 3, two}},
        {"a=d,d=q,x=6,y=3,z=3", {1, two, two}, {1, 3, two}},
        {"a=d,d=r,x=3,y=2147483648", {1, 1}, {1, 3, two}},
        {"a=d,d=R,x=3,y=2147483648", {1, 1}, {1}},
        {"a=d,d=x,x=12", {1, 1, two}, {1, 3, two}},
        {"a=d,d=y,y=1", {1, two, two}, {1, 3, two}},
        {"a=d,d=Y,y=1", {1, two, two}, {1, 3, two}},
        {"a=d,d=z,z=-1", {1, 1, two}, {1, 3, two}},
        {"a=d,d=f", {1, 1, two, two}, {1, 3, two}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        Harness harness;
        setup(harness);
        // Setup leaves the state dirty, so it is cleared to let the last check see the delete
        // alone.
        harness.graphics.clear_dirty();
        // A delete gets no reply, even with replies on.
        EXPECT_EQ(harness.send(c.control).reply, "");
        EXPECT_EQ(harness.placed_ids(), c.placed);
        std::vector<std::uint32_t> images;
        // The ids are tried in rising order, so `images` has to be listed that way in the table.
        for (std::uint32_t id : {1U, 3U, two}) {
            if (harness.graphics.find_image(id) != nullptr) {
                images.push_back(id);
            }
        }
        EXPECT_EQ(images, c.images);
        // Setup makes four placements and three images, so a delete must set the flag exactly when
        // one of the lists got shorter. Freeing unplaced image 3 sets it with all four placements
        // intact, while d=f and the d=q with z=0 match nothing and leave it clear.
        EXPECT_EQ(harness.graphics.dirty(), c.placed.size() != 4 || c.images.size() != 3);
    }
}

TEST(KittyGraphics, StorageLimitEvictsUnplacedImagesFirst) {
    // The limit of 1000 bytes holds three images of 300 but not a fourth.
    Harness harness(1000);
    harness.send(body("i=1,f=24,s=100,v=1", Bytes(300, 1)));
    harness.send("a=p,i=1");
    harness.send(body("i=2,f=24,s=100,v=1", Bytes(300, 2)));
    harness.send(body("i=3,f=24,s=100,v=1", Bytes(300, 3)));
    harness.graphics.clear_dirty();

    // 1200 bytes would not fit: image 2 goes, though image 1 is older, because 1 is shown.
    harness.send(body("i=4,f=24,s=100,v=1", Bytes(300, 4)));
    EXPECT_EQ(harness.graphics.find_image(2), nullptr);
    EXPECT_NE(harness.graphics.find_image(1), nullptr);
    // Neither losing an unplaced image nor gaining another changes what is on the screen, so no
    // redraw is asked for.
    EXPECT_FALSE(harness.graphics.dirty());

    // Only placed images are left to go: the oldest, with its placement.
    harness.send("a=p,i=3");
    harness.send("a=p,i=4");
    harness.graphics.clear_dirty();
    // Images 1, 3 and 4 are now all placed, so being unplaced no longer decides and age does.
    harness.send(body("i=5,f=24,s=100,v=1", Bytes(300, 5)));
    EXPECT_EQ(harness.graphics.find_image(1), nullptr);
    EXPECT_EQ(harness.placed_ids(), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_TRUE(harness.graphics.dirty());
    EXPECT_EQ(harness.graphics.stored_bytes(), 900U);

    // A new transmission under an id replaces its pixels in place.
    harness.send(body("i=5,f=24,s=200,v=1", Bytes(600, 6)));
    // Images 3 and 4 hold 600 bytes and the new pixels need 600 more, so image 3 is evicted and
    // 300 + 600 = 900 remain. The total equals the one before, which is why the lookups below are
    // needed to tell the cases apart.
    EXPECT_EQ(harness.graphics.stored_bytes(), 900U);
    EXPECT_NE(harness.graphics.find_image(5), nullptr);
    EXPECT_EQ(harness.graphics.find_image(3), nullptr);
}

TEST(KittyGraphics, ImageAndPlacementCountsAreCapped) {
    Harness harness;
    // Goes one image past the cap. None is placed, so the oldest, image 1, makes room for the
    // last.
    for (std::uint32_t id = 1; id <= KittyGraphics::max_images + 1; ++id) {
        harness.send(body("i=" + std::to_string(id) + ",f=24,s=1,v=1", red_rgb));
    }
    EXPECT_EQ(harness.graphics.find_image(1), nullptr);
    EXPECT_NE(harness.graphics.find_image(2), nullptr);
    EXPECT_EQ(harness.graphics.stored_bytes(), KittyGraphics::max_images * 3);

    for (std::size_t n = 0; n < KittyGraphics::max_placements; ++n) {
        // q=1 silences the OK but would let an error through.
        harness.send("a=p,i=2,q=1");
    }
    // Unlike images, placements are not evicted to make room: the new one is refused and the count
    // stays at the cap.
    EXPECT_EQ(harness.send("a=p,i=2").reply, reply("i=2;ENOSPC:too many placements"));
    EXPECT_EQ(harness.graphics.placements().size(), KittyGraphics::max_placements);
}

TEST(KittyGraphics, TransmissionsLargerThanTheirCapAreRefusedWhileArriving) {
    Harness harness;
    // PNG data is capped near the decoder's input limit; the chunks keep arriving and are
    // dropped, and the last one gets the error.
    const std::string chunk = "m=1;" + std::string(4096, 'A');
    // The first chunk carries the control data, and the later ones have just m and a payload. PNG
    // needs no declared size, so there are no dimensions to derive a cap from.
    EXPECT_EQ(harness.send("i=1,f=100,m=1;" + std::string(4096, 'A')).reply, "");
    // 4096 base64 characters decode to 3072 bytes, so `sent` counts decoded bytes and starts with
    // the chunk above. The loop continues until it is more than 2 MiB past the decoder's limit.
    for (std::size_t sent = 3072; sent <= png_max_input_bytes + (2 << 20); sent += 3072) {
        harness.send(chunk);
    }
    // The error names i=1, which this chunk does not mention, so the id of the first chunk must
    // outlive the dropped data.
    EXPECT_EQ(harness.send("m=0;AAAA").reply, reply("i=1;EFBIG:the transmission is too large"));
}

TEST(KittyGraphics, VersionsAreNewForEveryTransmissionAndUniqueAcrossTerminals) {
    Harness first;
    Harness second;
    first.send(body("i=1,f=24,s=1,v=1", red_rgb));
    second.send(body("i=1,f=24,s=1,v=1", red_rgb));
    const std::uint64_t a = first.graphics.find_image(1)->version;
    const std::uint64_t b = second.graphics.find_image(1)->version;
    // Both stores hold the same id and the same pixels, so a version drawn from a counter inside
    // each store would collide here. A cache shared between terminals depends on the difference.
    EXPECT_NE(a, b);
    first.send("a=p,i=1");
    first.graphics.clear_dirty();
    first.send(body("i=1,f=24,s=1,v=1", Bytes{0, 255, 0}));
    EXPECT_NE(first.graphics.find_image(1)->version, a);
    EXPECT_EQ(first.graphics.placements().size(), 1U); // the placement now shows the new pixels
    // The image is placed, so replacing its pixels must cause a redraw although the placement
    // itself is unchanged.
    EXPECT_TRUE(first.graphics.dirty());
}

TEST(KittyGraphics, ScreensKeepTheirOwnImages) {
    Harness harness;
    harness.send(body("i=1,f=24,s=1,v=1", red_rgb));
    harness.send("a=p,i=1");
    const std::uint64_t primary = harness.graphics.storage_identity();

    // The flag has to change before the event, which reads it to pick the screen.
    harness.context.alternate_screen = true;
    harness.event(GraphicsEvent::screen_switched);
    EXPECT_NE(harness.graphics.storage_identity(), primary);
    // Lookups go to the active screen, so the primary screen's image is out of reach but not lost,
    // as the switch back shows.
    EXPECT_EQ(harness.graphics.find_image(1), nullptr);
    harness.send(body("i=2,f=24,s=1,v=1", red_rgb));
    harness.send("a=p,i=2");

    harness.context.alternate_screen = false;
    harness.event(GraphicsEvent::screen_switched);
    // The identity belongs to the screen's storage and returns with it, so a reader can tell a
    // switch from a change of content.
    EXPECT_EQ(harness.graphics.storage_identity(), primary);
    EXPECT_EQ(harness.placed_ids(), std::vector<std::uint32_t>{1});

    // The alternate screen starts empty every time it is entered.
    harness.context.alternate_screen = true;
    harness.event(GraphicsEvent::screen_switched);
    EXPECT_EQ(harness.graphics.find_image(2), nullptr);
    EXPECT_TRUE(harness.graphics.placements().empty());

    harness.context.alternate_screen = false;
    harness.event(GraphicsEvent::reset);
    // A reset empties the primary screen too, whose image had survived both switches.
    EXPECT_EQ(harness.graphics.find_image(1), nullptr);
    EXPECT_TRUE(harness.graphics.placements().empty());
}

TEST(KittyGraphics, ClearingTheScreenRemovesOnlyItsPlacements) {
    Harness harness;
    harness.send(body("i=1,f=24,s=1,v=1", red_rgb));
    harness.send("a=p,i=1"); // line 0, which scrolls into the history
    harness.scroll(30);
    harness.at(2, 0);
    harness.send("a=p,i=1"); // line 32, on the screen
    harness.graphics.clear_dirty();
    harness.event(GraphicsEvent::display_erased);
    EXPECT_TRUE(harness.graphics.dirty());
    const std::vector<PlacementView> views = harness.graphics.placements();
    ASSERT_EQ(views.size(), 1U);
    EXPECT_EQ(views[0].location->row, 0U);
    EXPECT_NE(harness.graphics.find_image(1), nullptr);
}

} // namespace
} // namespace korvan::vt
