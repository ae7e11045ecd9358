/*
 * Turns the live state of a kitty graphics store into a self-contained snapshot, and works out
 * which images differ between two snapshots. A refresh builds the snapshot only when forced or
 * when the store is dirty, taking pixel buffers from a cache keyed by image id and version so that
 * unchanged images are not copied again. Placements come out in a fixed order and images in
 * ascending id order. The delta step relies on that id order to compare two image lists in one
 * pass.
 */
#include <korvan/vt/kitty.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <tuple>

namespace korvan::vt {
namespace {

// The ids come first so that placements sharing both end up side by side, which the ordinal
// numbering in build_snapshot needs. The tuple holds references into p and must not outlive it.
auto order_fields(const KittyPlacement& p) noexcept {
    return std::tie(p.image_id, p.placement_id, p.id_flag, p.z, p.viewport_row, p.viewport_column,
                    p.source_y, p.source_x, p.source_height, p.source_width, p.rows, p.columns,
                    p.grid_rows, p.grid_columns, p.y_offset, p.x_offset);
}

// Says once per process that an image was left out of a snapshot.
void report_skipped_image(std::uint32_t id) noexcept {
    static std::atomic<bool> reported{false};
    // The exchange reads and sets the flag in one step, so two threads cannot both print. Later
    // images stay silent, even with a different id.
    if (!reported.exchange(true)) {
        std::fprintf(stderr,
                     "korvan: kitty image %u has pixel data that does not match its size; it is "
                     "not shown\n",
                     static_cast<unsigned>(id));
    }
}

// The image record of a snapshot, its pixels shared through the cache; none when the image
// cannot be shown.
std::optional<KittyImage> image_record(const GraphicsImage& image, ImageCache& cache) {
    KittyImage record;
    record.id = image.id;
    record.number = image.number;
    record.version = image.version;
    record.width = image.width;
    record.height = image.height;
    record.format = static_cast<std::uint8_t>(image.format);
    if (record.format > 1) {
        return std::nullopt;
    }
    // Only buffers that passed the size check below are stored from here, so a hit skips both the
    // check and the copy.
    if (PixelBuffer shared = cache.find(image.id, image.version)) {
        record.pixels = std::move(shared);
        return record;
    }
    const std::uint64_t bytes_per_pixel = image.format == ImageFormat::rgb ? 3 : 4;
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    // The division rules out a wrapped multiplication before the exact comparison. A 2 by 2 rgb
    // image must hold 4 * 3 = 12 bytes, in any other format 16.
    if (pixels > std::numeric_limits<std::uint64_t>::max() / bytes_per_pixel ||
        pixels * bytes_per_pixel != image.pixels.size()) {
        return std::nullopt;
    }
    record.pixels = std::make_shared<const std::vector<std::uint8_t>>(image.pixels);
    cache.store(image.id, image.version, record.pixels);
    return record;
}

KittySnapshot build_snapshot(const KittyGraphics& graphics, ImageCache& cache) {
    KittySnapshot snapshot;
    snapshot.storage_identity = graphics.storage_identity();
    // An ordered map, because next_kitty_delta needs the images in ascending id order.
    std::map<std::uint32_t, std::optional<KittyImage>> images; // by id; none: cannot be shown
    for (const PlacementView& view : graphics.placements()) {
        if (view.is_virtual || !view.location) {
            continue;
        }
        const GraphicsImage* image = graphics.find_image(view.image_id);
        if (image == nullptr) {
            continue;
        }
        // Each image is built once however many placements use it. A failure is remembered too, so
        // its other placements are dropped without another attempt.
        auto built = images.find(view.image_id);
        if (built == images.end()) {
            built = images.emplace(view.image_id, image_record(*image, cache)).first;
            if (!built->second) {
                report_skipped_image(view.image_id);
            }
        }
        if (!built->second) {
            continue;
        }
        KittyPlacement placement;
        placement.location = view.location;
        // The ordinal starts at 0 and gets its final value after sorting.
        placement.key = {view.image_id, view.placement_id, 0};
        placement.image_id = view.image_id;
        placement.placement_id = view.placement_id;
        placement.x_offset = view.x_offset;
        placement.y_offset = view.y_offset;
        placement.source_x = view.render.source_x;
        placement.source_y = view.render.source_y;
        placement.source_width = view.render.source_width;
        placement.source_height = view.render.source_height;
        placement.columns = view.columns;
        placement.rows = view.rows;
        placement.grid_columns = view.render.grid_columns;
        placement.grid_rows = view.render.grid_rows;
        placement.pixel_width = view.render.pixel_width;
        placement.pixel_height = view.render.pixel_height;
        placement.viewport_column = view.render.viewport_column;
        placement.viewport_row = view.render.viewport_row;
        placement.z = view.z;
        placement.id_flag = view.id_from_program;
        placement.visible = view.render.visible;
        snapshot.placements.push_back(placement);
    }

    // A stable sort; std::stable_sort is avoided because clang rejects libstdc++ 12's use of the
    // deprecated std::get_temporary_buffer in it. Ties keep the order they were made in.
    std::vector<std::size_t> order(snapshot.placements.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const KittyPlacement& left = snapshot.placements[a];
        const KittyPlacement& right = snapshot.placements[b];
        // Neither placement coming first means a tie, which the index then settles. Without that,
        // std::sort could order equal placements differently from one refresh to the next.
        if (placement_before(left, right) || placement_before(right, left)) {
            return placement_before(left, right);
        }
        return a < b;
    });
    std::vector<KittyPlacement> sorted;
    sorted.reserve(order.size());
    for (std::size_t index : order) {
        sorted.push_back(snapshot.placements[index]);
    }
    snapshot.placements = std::move(sorted);
    // Numbers the placements that share both ids, which the sort has made neighbours. Three
    // placements with image 7 and placement 2 get ordinals 0, 1 and 2, and a following one with
    // placement 3 starts again at 0.
    for (std::size_t i = 1; i < snapshot.placements.size(); ++i) {
        KittyPlacement& placement = snapshot.placements[i];
        const KittyPlacement& previous = snapshot.placements[i - 1];
        if (previous.image_id == placement.image_id &&
            previous.placement_id == placement.placement_id &&
            previous.key.ordinal != std::numeric_limits<std::uint32_t>::max()) {
            placement.key.ordinal = previous.key.ordinal + 1;
        }
    }

    for (auto& [id, image] : images) {
        if (image) {
            snapshot.images.push_back(std::move(*image));
        }
    }
    // Runs once the image list is complete, since whatever is not in it leaves the cache, older
    // versions of a listed image included.
    cache.retain(snapshot.images);
    return snapshot;
}

} // namespace

// Compares field by field, the ids before z: a placement of image 1 with z 5 precedes one of image
// 2 with z -1.
bool placement_before(const KittyPlacement& a, const KittyPlacement& b) noexcept {
    return order_fields(a) < order_fields(b);
}

// The lists are empty but not null, so a reader can dereference them before the first real delta.
KittyImageDelta KittyImageDelta::initial() {
    KittyImageDelta delta;
    delta.index = std::make_shared<const ImageIndex>();
    delta.changed = std::make_shared<const ImageIds>();
    delta.removed = std::make_shared<const ImageIds>();
    return delta;
}

KittyImageDelta next_kitty_delta(const KittyImageDelta& previous,
                                 const KittySnapshot& previous_snapshot, const KittySnapshot& next,
                                 bool incremental) {
    ImageIndex index;
    index.reserve(next.images.size());
    for (const KittyImage& image : next.images) {
        index.emplace_back(image.id, image.version);
    }
    // Stands in for a missing previous index, so every image then counts as changed.
    static const ImageIndex no_images;
    const ImageIndex& old_index = previous.index ? *previous.index : no_images;

    ImageIds changed;
    ImageIds removed;
    std::size_t i = 0;
    std::size_t j = 0;
    // Merges two lists sorted by id. From old (1, v5), (2, v7), (4, v1) to new (1, v5), (2, v8),
    // (3, v1), image 1 is skipped, 2 and 3 are changed and 4 is removed.
    while (i < old_index.size() || j < index.size()) {
        if (j == index.size() || (i < old_index.size() && old_index[i].first < index[j].first)) {
            removed.push_back(old_index[i++].first);
        } else if (i == old_index.size() || index[j].first < old_index[i].first) {
            changed.push_back(index[j++].first);
        } else {
            if (old_index[i].second != index[j].second) {
                changed.push_back(index[j].first);
            }
            ++i;
            ++j;
        }
    }
    // Without a base to build on, every current image has to be listed, whatever the merge found.
    // The removed ids are kept.
    if (!incremental) {
        changed.clear();
        for (const auto& [id, version] : index) {
            changed.push_back(id);
        }
    }
    const bool placements_changed = !incremental || previous_snapshot.placements != next.placements;

    KittyImageDelta delta;
    delta.base = incremental ? std::optional<std::uint64_t>(previous.update) : std::nullopt;
    // Wraps from the maximum to 1, so the step never yields 0.
    delta.update =
        previous.update == std::numeric_limits<std::uint64_t>::max() ? 1 : previous.update + 1;
    delta.image_generation =
        previous.image_generation + ((!changed.empty() || !removed.empty()) ? 1 : 0);
    delta.placement_generation = previous.placement_generation + (placements_changed ? 1 : 0);
    delta.index = std::make_shared<const ImageIndex>(std::move(index));
    delta.changed = std::make_shared<const ImageIds>(std::move(changed));
    delta.removed = std::make_shared<const ImageIds>(std::move(removed));
    return delta;
}

// The seed is drawn per cache, so hash values differ from one cache to another.
ImageCache::ImageCache() : entries_(0, SeededHash{std::random_device{}()}) {}

std::size_t ImageCache::SeededHash::operator()(const Key& key) const noexcept {
    // splitmix64 over the seeded key: cheap, and spreads the small sequential ids and versions.
    std::uint64_t x = seed ^ (std::uint64_t{key.id} << 32) ^ key.version ^ (key.version >> 32);
    x += 0x9E37'79B9'7F4A'7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D0'49BB'1331'11EBULL;
    return static_cast<std::size_t>(x ^ (x >> 31));
}

PixelBuffer ImageCache::find(std::uint32_t id, std::uint64_t version) const {
    auto it = entries_.find(Key{id, version});
    return it == entries_.end() ? nullptr : it->second;
}

void ImageCache::store(std::uint32_t id, std::uint64_t version, PixelBuffer pixels) {
    entries_[Key{id, version}] = std::move(pixels);
}

// Compares every entry with every kept image, so the cost is the product of the two counts. An
// erased buffer lives on while a snapshot still shares it.
void ImageCache::retain(const std::vector<KittyImage>& keep) {
    std::erase_if(entries_, [&](const auto& entry) {
        return std::none_of(keep.begin(), keep.end(), [&](const KittyImage& image) {
            return image.id == entry.first.id && image.version == entry.first.version;
        });
    });
}

std::expected<KittyRefresh, VtError> refresh_kitty(KittyGraphics* graphics, ImageCache& cache,
                                                   bool force) {
    if (graphics == nullptr) {
        if (!force) {
            return KittyRefresh{};
        }
        // A forced refresh without a store yields an empty snapshot, not the absence of one, and
        // drops the cached pixels.
        cache.clear();
        return KittyRefresh{KittySnapshot{}};
    }
    if (!force && !graphics->dirty()) {
        return KittyRefresh{};
    }
    KittySnapshot snapshot = build_snapshot(*graphics, cache);
    // Cleared only after the build, so if that throws, the store stays dirty and the next call
    // tries again.
    graphics->clear_dirty();
    return KittyRefresh{std::move(snapshot)};
}

} // namespace korvan::vt
