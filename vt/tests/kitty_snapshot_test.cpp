/*
 * Checks what the renderer receives from the graphics state: a snapshot of images and placements,
 * and a delta describing what changed since the previous one. The first tests send output through
 * a whole terminal and render state, while later ones call the refresh, ordering and delta
 * functions directly. A refresh reads the graphics state, takes pixels from or adds them to an
 * image cache, and clears the dirty flag. The delta compares image versions with the previous
 * index, so versions must change whenever pixels do.
 */
#include "kitty_fixture.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/vt/kitty.hpp>
#include <korvan/vt/png.hpp>
#include <korvan/vt/render_state.hpp>
#include <korvan/vt/terminal.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::vt {
namespace {

using testing::body;
using testing::Bytes;
using testing::screen;

// Copies the list out of its shared pointer, so that a failed check compares and prints contents
// and not addresses. The pointer must not be null.
std::vector<std::uint32_t> ids(const std::shared_ptr<const ImageIds>& list) {
    return *list;
}

std::string apc(std::string_view body) {
    return "\x1b_G" + std::string(body) + "\x1b\\";
}

// Output through a terminal, then the render state's update and snapshot, as every frame does.
struct Pane {
    Pane() {
        auto made = Terminal::create(80, 24, 10'485'760, {});
        EXPECT_TRUE(made.has_value());
        terminal.emplace(std::move(*made));
        // Creation takes no cell size, and without one the pixel size of an image could not be
        // turned into cells. This gives the same 10 x 20 cells as the test screen.
        EXPECT_TRUE(terminal->resize(80, 24, 10, 20).has_value());
        auto state = RenderState::create();
        EXPECT_TRUE(state.has_value());
        render.emplace(std::move(*state));
    }
    // The three steps must run in this order: the update reads what was written, and the snapshot
    // reflects the last update. Calling it without output gives a frame in which the terminal
    // received nothing new.
    RenderSnapshot frame(std::string_view output = {}) {
        terminal->write(output);
        EXPECT_TRUE(render->update(*terminal).has_value());
        auto snapshot = render->snapshot();
        EXPECT_TRUE(snapshot.has_value());
        return std::move(*snapshot);
    }

    // Both members are optional because their factories can fail and are called in the
    // constructor's body, after the members have been initialised.
    std::optional<Terminal> terminal;
    std::optional<RenderState> render;
};

// Follows one pane through its life. With each rebuild `update` rises by one, `image_generation`
// rises when image content changes, and `placement_generation` when placements change. Over the
// six rebuilds the image generation runs 0, 1, 1, 1, 2, 3 and the placement generation 1, 2, 3, 4,
// 4, 5.
TEST(KittySnapshot, TransmitPlaceScrollRetransmitDelete) {
    Pane pane;

    // The first refresh is a full one, even with nothing to show.
    RenderSnapshot frame = pane.frame();
    // A missing base marks a full refresh, which does not build on earlier state. It also advances
    // the placement generation with no placements present, while the image generation stays at 0.
    EXPECT_FALSE(frame.kitty_delta->base.has_value());
    EXPECT_EQ(frame.kitty_delta->update, 1U);
    EXPECT_EQ(frame.kitty_delta->image_generation, 0U);
    EXPECT_EQ(frame.kitty_delta->placement_generation, 1U);
    EXPECT_TRUE(frame.kitty->images.empty());

    // Transmit a 1 x 1 PNG and show it at the cursor, which moves past it.
    const Bytes red = testing::make_png({1, 1, 8, 2, {255, 0, 0}, {}, {}});
    frame = pane.frame(apc(body("a=T,i=1,f=100", red)));
    EXPECT_EQ(pane.terminal->cursor_position(), (CursorPosition{1, 0}));
    // The reference points into the snapshot held by `frame`, so it is not used after `frame` is
    // assigned again.
    const KittySnapshot& one = *frame.kitty;
    ASSERT_EQ(one.images.size(), 1U);
    EXPECT_EQ(one.images[0].id, 1U);
    EXPECT_EQ(one.images[0].format, 1);
    // PNG pixels arrive decoded, with an alpha of 255 added to the three channels.
    EXPECT_EQ(*one.images[0].pixels, (Bytes{255, 0, 0, 255}));
    EXPECT_NE(one.storage_identity, 0U);
    ASSERT_EQ(one.placements.size(), 1U);
    EXPECT_EQ(one.placements[0].key, (KittyPlacementKey{1, 0, 0}));
    EXPECT_EQ(one.placements[0].location, (PlacementLocation{0, 0}));
    EXPECT_EQ(one.placements[0].pixel_width, 1U);
    EXPECT_EQ(one.placements[0].grid_columns, 1U);
    EXPECT_TRUE(one.placements[0].visible);
    // The base is the `update` number of the delta before this one. A reader that last applied
    // another number cannot use the changed and removed lists.
    EXPECT_EQ(frame.kitty_delta->base, 1U);
    EXPECT_EQ(frame.kitty_delta->update, 2U);
    EXPECT_EQ(ids(frame.kitty_delta->changed), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(frame.kitty_delta->removed->empty());
    // The index maps each image id to its version, and the next delta is computed against it.
    EXPECT_EQ(*frame.kitty_delta->index, (ImageIndex{{1, one.images[0].version}}));
    EXPECT_EQ(frame.kitty_delta->image_generation, 1U);
    EXPECT_EQ(frame.kitty_delta->placement_generation, 2U);
    // Keeps the buffer itself, so that a later frame can be checked for sharing it.
    const PixelBuffer first_pixels = one.images[0].pixels;

    // A frame without graphics output shares the same snapshot.
    const RenderSnapshot same = pane.frame("text");
    EXPECT_EQ(same.kitty, frame.kitty);
    EXPECT_EQ(same.kitty_delta, frame.kitty_delta);

    // Place it again, further down: two placements without an id get ordinals 0 and 1.
    frame = pane.frame("\x1b[3;4H" + apc("a=p,i=1"));
    ASSERT_EQ(frame.kitty->placements.size(), 2U);
    EXPECT_EQ(frame.kitty->placements[0].key, (KittyPlacementKey{1, 0, 0}));
    EXPECT_EQ(frame.kitty->placements[1].key, (KittyPlacementKey{1, 0, 1}));
    // Cursor addresses in the escape sequence count from 1, so 3;4 is row 2, column 3.
    EXPECT_EQ(frame.kitty->placements[1].viewport_row, 2);
    EXPECT_EQ(frame.kitty->placements[1].viewport_column, 3);
    EXPECT_EQ(frame.kitty->images[0].pixels, first_pixels); // shared, not copied
    EXPECT_TRUE(frame.kitty_delta->changed->empty());
    EXPECT_EQ(frame.kitty_delta->image_generation, 1U);
    EXPECT_EQ(frame.kitty_delta->placement_generation, 3U);

    // Output scrolls one line: only the viewport rows move.
    frame = pane.frame("\x1b[24;1H\n");
    ASSERT_EQ(frame.kitty->placements.size(), 2U);
    // A line feed on the last of 24 rows scrolls by one: row 0 becomes -1 and leaves the view, and
    // row 2 becomes 1.
    EXPECT_EQ(frame.kitty->placements[0].viewport_row, -1);
    EXPECT_FALSE(frame.kitty->placements[0].visible);
    EXPECT_EQ(frame.kitty->placements[1].viewport_row, 1);
    EXPECT_TRUE(frame.kitty_delta->changed->empty());
    EXPECT_EQ(frame.kitty_delta->image_generation, 1U);
    // The viewport row is part of a placement, so scrolling counts as a placement change though
    // nothing was placed.
    EXPECT_EQ(frame.kitty_delta->placement_generation, 4U);

    // A new transmission under the same id: new pixels, the same placements.
    const Bytes green = testing::make_png({1, 1, 8, 2, {0, 255, 0}, {}, {}});
    frame = pane.frame(apc(body("a=t,i=1,f=100", green)));
    EXPECT_EQ(*frame.kitty->images[0].pixels, (Bytes{0, 255, 0, 255}));
    // The id is the same, so it is the new version that puts image 1 on the list.
    EXPECT_EQ(ids(frame.kitty_delta->changed), std::vector<std::uint32_t>{1});
    EXPECT_EQ(frame.kitty_delta->image_generation, 2U);
    EXPECT_EQ(frame.kitty_delta->placement_generation, 4U);

    // Delete the image and its data.
    frame = pane.frame(apc("a=d,d=I,i=1"));
    EXPECT_TRUE(frame.kitty->images.empty());
    EXPECT_TRUE(frame.kitty->placements.empty());
    EXPECT_EQ(ids(frame.kitty_delta->removed), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(frame.kitty_delta->index->empty());
    // The frame with plain text did not count: the rebuilds were the first frame, transmit, place,
    // scroll, retransmit and delete.
    EXPECT_EQ(frame.kitty_delta->update, 6U);
    EXPECT_EQ(frame.kitty_delta->image_generation, 3U);
    EXPECT_EQ(frame.kitty_delta->placement_generation, 5U);

    // Nothing changed since: no rebuild.
    EXPECT_EQ(pane.frame().kitty_delta->update, 6U);
}

TEST(KittySnapshot, APlacementLargerThanTheScreenMovesTheCursorAtMostAScreen) {
    Pane pane;
    const RenderSnapshot frame =
        pane.frame(apc(body("a=T,i=9,f=24,s=1,v=1,c=4000000000,r=4000000000", {1, 2, 3})));
    // The cursor starts at column 0, row 0 and is held to the last cell of the 80 x 24 screen,
    // while the placement keeps the size it asked for.
    EXPECT_EQ(pane.terminal->cursor_position(), (CursorPosition{79, 23}));
    ASSERT_EQ(frame.kitty->placements.size(), 1U);
    EXPECT_EQ(frame.kitty->placements[0].grid_rows, 4000000000U);
}

TEST(KittySnapshot, VirtualPlacementsAndMissingStateShowNothing) {
    // The tests from here on use the graphics state without a terminal, so the context stays as
    // given and the refresh is called by hand.
    KittyGraphics graphics(10'000'000);
    const GraphicsContext context = screen();
    graphics.graphics_command(body("a=t,i=1,f=24,s=1,v=1", {1, 2, 3}), context);
    graphics.graphics_command("a=p,i=1,U=1,c=2,r=2", context);
    ImageCache cache;
    // The last argument forces a refresh. It is false here, so the refresh happens because the
    // commands left the state dirty.
    auto refreshed = refresh_kitty(&graphics, cache, false);
    // The outer value says whether the refresh succeeded, the inner one whether it produced a
    // snapshot. A success without a snapshot means the previous one still holds.
    ASSERT_TRUE(refreshed && refreshed->has_value());
    EXPECT_TRUE((*refreshed)->placements.empty());
    // Image 1 is stored but has just a virtual placement, so it is left out along with it.
    EXPECT_TRUE((*refreshed)->images.empty());
    EXPECT_FALSE(graphics.dirty());

    // No graphics state: a forced refresh gives the empty snapshot and empties the cache.
    cache.store(5, 5, std::make_shared<const Bytes>(Bytes{1}));
    refreshed = refresh_kitty(nullptr, cache, true);
    ASSERT_TRUE(refreshed && refreshed->has_value());
    EXPECT_EQ(**refreshed, KittySnapshot{});
    EXPECT_EQ(cache.size(), 0U);
    // Without force and without a graphics state there is nothing to rebuild, which is a success
    // with no snapshot.
    refreshed = refresh_kitty(nullptr, cache, false);
    ASSERT_TRUE(refreshed);
    EXPECT_FALSE(refreshed->has_value());
}

// A decoder that answers with fewer pixels than the size it reports.
bool lying_decoder(std::span<const std::uint8_t>, DecodedImage& image) noexcept {
    // A size of 2 x 2 in RGBA needs 16 bytes, but four are delivered. Using the reported size
    // without checking would read past the end of the pixels.
    image.width = 2;
    image.height = 2;
    image.pixels = {1, 2, 3, 4};
    return true;
}

TEST(KittySnapshot, ABrokenImageDoesNotBlankTheOthers) {
    register_png_decoder();
    KittyGraphics graphics(10'000'000);
    GraphicsContext context = screen();
    context.replies_enabled = true;
    graphics.graphics_command(body("a=T,i=1,f=24,s=1,v=1", {1, 2, 3}), context);

    // The decoder is shared by the whole process, so the current one is kept and put back right
    // after the command, before the checks.
    const PngDecoder system = png_decoder();
    set_png_decoder(&lying_decoder);
    const GraphicsResult broken =
        graphics.graphics_command(body("a=T,i=2,f=100", {1, 2, 3}), context);
    set_png_decoder(system);
    EXPECT_EQ(broken.reply, "\x1b_Gi=2;EBADPNG:the PNG data cannot be decoded\x1b\\");

    ImageCache cache;
    auto refreshed = refresh_kitty(&graphics, cache, true);
    ASSERT_TRUE(refreshed && refreshed->has_value());
    // Image 2 was refused before it was stored, so its a=T left no placement either, and image 1
    // is exported as usual.
    ASSERT_EQ((*refreshed)->images.size(), 1U);
    EXPECT_EQ((*refreshed)->images[0].id, 1U);
    EXPECT_EQ((*refreshed)->placements.size(), 1U);
}

TEST(KittySnapshot, TheCacheNeverHandsOneImagesPixelsToAnother) {
    // One render state reading two terminals in turn (as when a pane's terminal is replaced):
    // both have an image 1, with different pixels.
    KittyGraphics first(10'000'000);
    KittyGraphics second(10'000'000);
    const GraphicsContext context = screen();
    first.graphics_command(body("a=T,i=1,f=24,s=1,v=1", {1, 1, 1}), context);
    second.graphics_command(body("a=T,i=1,f=24,s=1,v=1", {2, 2, 2}), context);
    ImageCache cache;
    auto a = refresh_kitty(&first, cache, true);
    // The cache already holds an image 1 from the other terminal. A lookup by id alone would
    // return those pixels; the versions, unique across terminals, prevent that.
    auto b = refresh_kitty(&second, cache, true);
    ASSERT_TRUE(a && a->has_value() && b && b->has_value());
    EXPECT_EQ(*(*a)->images[0].pixels, (Bytes{1, 1, 1}));
    EXPECT_EQ(*(*b)->images[0].pixels, (Bytes{2, 2, 2}));
    // The second refresh leaves one entry for image 1. The first snapshot still reads its own
    // pixels above, because it shares ownership of the buffer and does not depend on the cache.
    EXPECT_EQ(cache.size(), 1U);
}

TEST(KittySnapshot, OrderingAndEquality) {
    auto placement = [](std::uint32_t image, std::uint32_t id, bool flag, std::int32_t z,
                        std::int32_t row) {
        KittyPlacement p;
        p.image_id = image;
        p.placement_id = id;
        p.id_flag = flag;
        p.z = z;
        p.viewport_row = row;
        return p;
    };
    // Each placement sorts before the next one.
    const std::vector<KittyPlacement> ordered = {
        placement(1, 9, true, 5, 5),  placement(2, 0, false, 9, 9), placement(2, 1, false, 0, 0),
        placement(2, 1, true, -5, 0), placement(2, 1, true, 0, -3), placement(2, 1, true, 0, 2),
    };
    // Neighbours differ first in image id, then placement id, then the flag with false before
    // true, then z, then viewport row. Later fields often point the other way, so comparing in
    // another order would fail. Checking both directions shows the order is strict, as sorting
    // requires.
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(placement_before(ordered[i], ordered[i + 1]));
        EXPECT_FALSE(placement_before(ordered[i + 1], ordered[i]));
    }
    KittyPlacement a = placement(1, 0, false, 0, 0);
    KittyPlacement b = a;
    // The two fields pull in opposite directions: `a` has the larger source_x and `b` the larger
    // source_y, so the result shows which is compared first.
    a.source_x = 1;
    b.source_y = 1;
    EXPECT_TRUE(placement_before(a, b)); // source_y is compared before source_x

    // Locations count only when both placements have one.
    KittyPlacement located = placement(1, 0, false, 0, 0);
    KittyPlacement unlocated = located;
    located.location = PlacementLocation{1, 2};
    EXPECT_NE(located, unlocated);
    unlocated.location = PlacementLocation{1, 2};
    EXPECT_EQ(located, unlocated);
}

TEST(KittySnapshot, DeltaCountersWrapAndMerge) {
    KittyImageDelta previous = KittyImageDelta::initial();
    // The counter is put at its maximum so that the next step has to wrap. It continues with 1 and
    // skips 0.
    previous.update = std::numeric_limits<std::uint64_t>::max();
    previous.index = std::make_shared<const ImageIndex>(ImageIndex{{1, 10}, {3, 30}, {4, 40}});
    KittySnapshot next;
    for (auto [id, version] : ImageIndex{{2, 20}, {3, 31}, {4, 40}}) {
        KittyImage image;
        image.id = id;
        image.version = version;
        next.images.push_back(image);
    }
    // Against the previous index, image 1 is gone, 2 is new, 3 went from version 30 to 31 and 4 is
    // the same. New and altered images share the changed list, giving 2 and 3.
    const KittyImageDelta incremental = next_kitty_delta(previous, KittySnapshot{}, next, true);
    EXPECT_EQ(incremental.update, 1U);
    EXPECT_EQ(incremental.base, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(*incremental.changed, (ImageIds{2, 3}));
    EXPECT_EQ(*incremental.removed, (ImageIds{1}));
    EXPECT_EQ(incremental.image_generation, 1U);
    // Neither snapshot has placements, so an incremental step leaves this counter alone.
    EXPECT_EQ(incremental.placement_generation, 0U);

    // A full delta lists each image present as changed, including 4 with its old version, and
    // still reports 1 as removed. The placement generation advances although the placements are
    // equal.
    const KittyImageDelta full = next_kitty_delta(previous, KittySnapshot{}, next, false);
    EXPECT_FALSE(full.base.has_value());
    EXPECT_EQ(*full.changed, (ImageIds{2, 3, 4}));
    EXPECT_EQ(*full.removed, (ImageIds{1}));
    EXPECT_EQ(full.placement_generation, 1U);
}

} // namespace
} // namespace korvan::vt
