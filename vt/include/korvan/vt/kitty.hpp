#pragma once

// The kitty graphics state as data that travels with every render snapshot: the images that
// placements show (with their pixels) and the placements with their geometry, plus a record of
// which images changed. Rebuilt only when the graphics state reports a change; pixel buffers of
// unchanged images are shared between snapshots through a cache.

#include <korvan/vt/kitty_graphics.hpp>
#include <korvan/vt/vt_error.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvan::vt {

using PixelBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

struct KittyImage {
    PixelBuffer pixels; // rows packed without gaps
    std::uint64_t version = 0;
    std::uint32_t id = 0;
    std::uint32_t number = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t format = 0; // 0 RGB (3 bytes a pixel), 1 RGBA (4)

    friend bool operator==(const KittyImage&, const KittyImage&) = default;
};

// A placement's identity within one snapshot.
struct KittyPlacementKey {
    std::uint32_t image_id = 0;
    std::uint32_t placement_id = 0;
    // Earlier placements (in snapshot order) with the same image and placement id.
    std::uint32_t ordinal = 0;

    friend bool operator==(const KittyPlacementKey&, const KittyPlacementKey&) = default;
};

struct KittyPlacement {
    std::optional<PlacementLocation> location; // set in every placement of a snapshot
    KittyPlacementKey key;
    std::uint32_t image_id = 0;
    std::uint32_t placement_id = 0;
    std::uint32_t x_offset = 0;
    std::uint32_t y_offset = 0;
    std::uint32_t source_x = 0;
    std::uint32_t source_y = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::uint32_t grid_columns = 0;
    std::uint32_t grid_rows = 0;
    std::uint32_t pixel_width = 0;
    std::uint32_t pixel_height = 0;
    std::int32_t viewport_column = 0;
    std::int32_t viewport_row = 0;
    std::int32_t z = 0;
    bool id_flag = false; // the placement id was chosen by the program
    bool visible = false;

    // Every field; locations compare only when both are present, and two absent ones are equal.
    friend bool operator==(const KittyPlacement&, const KittyPlacement&) = default;
};

// Snapshot order: image id, placement id, id_flag (false first), z, viewport row, viewport
// column, then source y, x, height, width, rows, columns, grid rows, grid columns, y and x
// offsets. The key's ordinal plays no part.
bool placement_before(const KittyPlacement& a, const KittyPlacement& b) noexcept;

struct KittySnapshot {
    std::vector<KittyImage> images;         // ascending id, one per image a placement shows
    std::vector<KittyPlacement> placements; // in snapshot order
    std::uint64_t storage_identity = 0;     // 0 in the empty snapshot

    friend bool operator==(const KittySnapshot&, const KittySnapshot&) = default;
};

using ImageIndex = std::vector<std::pair<std::uint32_t, std::uint64_t>>; // (id, version)
using ImageIds = std::vector<std::uint32_t>;

struct KittyImageDelta {
    // The update this delta is relative to; absent for a full refresh, after which a consumer
    // drops everything it holds.
    std::optional<std::uint64_t> base;
    std::shared_ptr<const ImageIndex> index; // every image of the snapshot, ascending id
    std::shared_ptr<const ImageIds> changed; // added or with a new version since `base`
    std::shared_ptr<const ImageIds> removed; // in the previous refresh and gone now
    std::uint64_t update = 0;                // number of this refresh, never 0 after the first
    std::uint64_t image_generation = 0;      // refreshes where changed or removed was not empty
    std::uint64_t placement_generation = 0;  // refreshes where the placement list changed

    // No base, empty lists, counters 0.
    static KittyImageDelta initial();
};

// The delta of a new snapshot against the previous snapshot and delta. `incremental` is false
// for a forced refresh: then every image counts as changed and so does the placement list.
KittyImageDelta next_kitty_delta(const KittyImageDelta& previous,
                                 const KittySnapshot& previous_snapshot, const KittySnapshot& next,
                                 bool incremental);

// Pixel buffers of the images of the current snapshot, so an image that did not change is shared
// instead of copied. Keyed by image id and version together: a buffer is never handed out for
// another image. The hash seed is random per cache.
class ImageCache {
public:
    ImageCache();

    PixelBuffer find(std::uint32_t id, std::uint64_t version) const;
    void store(std::uint32_t id, std::uint64_t version, PixelBuffer pixels);
    // Keeps only the entries of the images in `keep`.
    void retain(const std::vector<KittyImage>& keep);
    void clear() noexcept { entries_.clear(); }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Key {
        std::uint32_t id;
        std::uint64_t version;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct SeededHash {
        std::uint64_t seed;
        std::size_t operator()(const Key& key) const noexcept;
    };
    std::unordered_map<Key, PixelBuffer, SeededHash> entries_;
};

// The result of a refresh: a new snapshot, or none when nothing changed.
using KittyRefresh = std::optional<KittySnapshot>;

// Rebuilds the snapshot from a graphics state when it reports a change, or always when forced,
// and clears its dirty flag. Without a graphics state a forced refresh gives the empty snapshot
// and empties the cache. An image that cannot be shown (a pixel count that does not match its
// size) is left out with its placements and reported once on stderr, so one broken image never
// blanks the pane.
std::expected<KittyRefresh, VtError> refresh_kitty(KittyGraphics* graphics, ImageCache& cache,
                                                   bool force);

} // namespace korvan::vt
