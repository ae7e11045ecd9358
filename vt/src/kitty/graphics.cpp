/*
 * Keeps the images and placements that graphics commands create, separately for the primary and
 * the alternate screen, and answers commands with a reply and a cursor movement. A command first
 * brings in the caller's context, then is parsed and dispatched. Transmissions gather base64
 * chunks in a pending record until the last one, are decoded and stored, and may be placed at
 * once; puts and deletes work on the active screen's Storage. Placements refer to images by id and
 * keep an absolute line, while render_info computes their geometry when needed. A dirty flag
 * gathers visible changes until the owner clears it.
 */
#include "command.hpp"

#include <korvan/base/base64.hpp>
#include <korvan/vt/kitty_graphics.hpp>
#include <korvan/vt/png.hpp>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <limits>
#include <map>

namespace korvan::vt {
namespace {

using kitty::Command;

// Version stamps and storage identities are counted for the whole process, so neither ever
// stands for two different things, also across terminals.
std::atomic<std::uint64_t> next_version{1};
std::atomic<std::uint64_t> next_storage_identity{1};

// Ids for images the program transmits without one (or with only a number): counted from the
// upper half of the id space, which programs choosing their own ids rarely reach.
constexpr std::uint32_t first_assigned_id = 0x8000'0000;

// Room a zlib stream may need beyond the data it carries (stored blocks of incompressible data).
constexpr std::uint64_t compression_slack = 1 << 20;

// A reply's message: an errno-style code, a colon and a short text, or OK.
using Failure = std::string_view;
constexpr Failure failure_invalid = "EINVAL:invalid command";
constexpr Failure failure_medium = "EINVAL:only direct transmission is supported";
constexpr Failure failure_format = "EINVAL:unknown image format";
constexpr Failure failure_compression = "EINVAL:unknown compression";
constexpr Failure failure_inflate = "EINVAL:the payload does not inflate";
constexpr Failure failure_base64 = "EINVAL:the payload is not base64";
constexpr Failure failure_dimensions = "EINVAL:image width and height are required";
constexpr Failure failure_both_ids = "EINVAL:both an image id and an image number were given";
constexpr Failure failure_no_id = "EINVAL:an image id or number is required";
constexpr Failure failure_unsupported = "EINVAL:animation and relative placements are unsupported";
constexpr Failure failure_too_large = "EFBIG:the image is larger than the storage limit";
constexpr Failure failure_payload = "EFBIG:the transmission is too large";
constexpr Failure failure_no_data = "ENODATA:insufficient image data";
constexpr Failure failure_png = "EBADPNG:the PNG data cannot be decoded";
constexpr Failure failure_not_found = "ENOENT:image not found";
constexpr Failure failure_placements = "ENOSPC:too many placements";

// Holds the request as the program made it, not the resulting geometry. render_info clips, scales
// and counts cells afresh, so a changed cell size or a new image under the same id takes effect
// without touching the placement.
struct Placement {
    std::uint32_t image_id = 0;
    std::uint32_t placement_id = 0;
    bool id_from_program = false;
    // A virtual placement still gets a line and column filled in, but trimming, deletion by
    // position and visibility ignore them.
    bool is_virtual = false;
    std::uint64_t line = 0; // absolute line of the top-left cell
    std::uint16_t column = 0;
    std::uint32_t source_x = 0;
    std::uint32_t source_y = 0;
    std::uint32_t source_width = 0; // 0: to the image's edge
    std::uint32_t source_height = 0;
    std::uint32_t x_offset = 0;
    std::uint32_t y_offset = 0;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::int32_t z = 0;
};

struct StoredImage {
    GraphicsImage image;
    std::uint64_t serial = 0; // transmission order: eviction and "newest with number"
};

// Two rules hold between calls: used_bytes is the sum of the pixel bytes in `images`, and every
// placement's image is present. Images therefore leave through erase_image or clear(), which
// adjust everything together.
struct Storage {
    std::uint64_t identity = next_storage_identity.fetch_add(1);
    std::map<std::uint32_t, StoredImage> images; // by id
    std::vector<Placement> placements;           // in the order they were made
    std::uint64_t used_bytes = 0;
    std::uint32_t next_assigned_id = first_assigned_id;
    // No placement with a place of its own starts above this line, so history trimmed above it
    // needs no look at the placements.
    std::uint64_t lowest_line = std::numeric_limits<std::uint64_t>::max();

    // The identity and next_assigned_id survive, so ids assigned after a clear carry on instead of
    // repeating the ones given just before.
    void clear() {
        images.clear();
        placements.clear();
        used_bytes = 0;
        lowest_line = std::numeric_limits<std::uint64_t>::max();
    }
    void add(const Placement& placement) {
        placements.push_back(placement);
        if (!placement.is_virtual) {
            lowest_line = std::min(lowest_line, placement.line);
        }
    }
    // Drops the placements whose top line is above `oldest`; answers whether any went.
    bool drop_above(std::uint64_t oldest) {
        // Other erasures do not raise lowest_line, so it may be lower than the true minimum. That
        // costs one needless scan, which then corrects it. With nothing placed since a clear it is
        // the largest value and the call ends here.
        if (oldest <= lowest_line) {
            return false;
        }
        const std::size_t removed = std::erase_if(
            placements, [&](const Placement& p) { return !p.is_virtual && p.line < oldest; });
        lowest_line = std::numeric_limits<std::uint64_t>::max();
        for (const Placement& placement : placements) {
            if (!placement.is_virtual) {
                lowest_line = std::min(lowest_line, placement.line);
            }
        }
        return removed != 0;
    }
    bool has_placements(std::uint32_t image_id) const {
        return std::any_of(placements.begin(), placements.end(),
                           [&](const Placement& p) { return p.image_id == image_id; });
    }
    // The iterator must point at an image, not at end(). Its placements go too, so none is left
    // naming an absent image.
    void erase_image(std::map<std::uint32_t, StoredImage>::iterator image) {
        used_bytes -= image->second.image.pixels.size();
        const std::uint32_t id = image->first;
        std::erase_if(placements, [&](const Placement& p) { return p.image_id == id; });
        images.erase(image);
    }
    // Skips ids that are taken, including those a program chose for itself in the upper half.
    std::uint32_t assign_id() {
        while (images.contains(next_assigned_id)) {
            ++next_assigned_id;
            // 0 means "no id", so a counter that wraps past 0xFFFFFFFF restarts at 0x80000000
            // instead of handing out 0.
            if (next_assigned_id == 0) {
                next_assigned_id = first_assigned_id;
            }
        }
        const std::uint32_t id = next_assigned_id++;
        if (next_assigned_id == 0) {
            next_assigned_id = first_assigned_id;
        }
        return id;
    }
    // Several images may share a number; the highest serial wins, and null means that none has it.
    // The pointer refers into the map and lasts until that image is erased.
    const StoredImage* newest_with_number(std::uint32_t number) const {
        const StoredImage* newest = nullptr;
        for (const auto& [id, stored] : images) {
            if (stored.image.number == number && (!newest || stored.serial > newest->serial)) {
                newest = &stored;
            }
        }
        return newest;
    }
};

// A transmission whose chunks are still arriving.
struct PendingTransmission {
    Command command; // the first chunk's control data
    std::vector<std::uint8_t> data;
    std::string carry; // base64 characters of an unfinished group, fewer than 4
    std::optional<Failure> failure;
};

std::uint32_t clamp_u32(std::uint64_t value) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFF'FFFF));
}

std::int32_t clamp_i32(std::int64_t value) noexcept {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Cells needed for `pixels`, at least one; one when the cell size is not known yet.
std::uint32_t cells_for(std::uint64_t pixels, std::uint32_t cell) noexcept {
    if (cell == 0) {
        return 1;
    }
    // Adding cell - 1 rounds up: 17 pixels in cells of 8 give 24 / 8 = 3, and 16 give 23 / 8 = 2.
    return clamp_u32(std::max<std::uint64_t>(1, (pixels + cell - 1) / cell));
}

// Drawing, deletion by position and cursor movement share this calculation, so they agree on what
// a placement covers. The steps build on each other: clip the source, scale it, count the cells,
// then find the row in the viewport.
PlacementRenderInfo render_info(const Placement& placement, const GraphicsImage& image,
                                const GraphicsContext& context) noexcept {
    PlacementRenderInfo info;
    // Clamping the origin first keeps the subtractions below from wrapping. In an image 100 wide,
    // a source_x of 120 becomes 100, which leaves no room and makes the placement invisible.
    info.source_x = std::min(placement.source_x, image.width);
    info.source_y = std::min(placement.source_y, image.height);
    const std::uint32_t room_x = image.width - info.source_x;
    const std::uint32_t room_y = image.height - info.source_y;
    info.source_width =
        placement.source_width == 0 ? room_x : std::min(placement.source_width, room_x);
    info.source_height =
        placement.source_height == 0 ? room_y : std::min(placement.source_height, room_y);

    const std::uint32_t cell_width = context.cell_width_px;
    const std::uint32_t cell_height = context.cell_height_px;
    std::uint64_t pixel_width = info.source_width;
    std::uint64_t pixel_height = info.source_height;
    // A requested size in cells scales the image into it; with only one of the two, the other
    // follows the image's aspect ratio.
    if (placement.columns != 0 && cell_width != 0) {
        // Ten columns of 8 pixels make 80; a 40 by 20 source then gets a height of 20 * 80 / 40 =
        // 40. With rows given as well, the next block sets the height and the aspect ratio is not
        // kept.
        pixel_width = std::uint64_t{placement.columns} * cell_width;
        if (placement.rows == 0 && info.source_width != 0) {
            pixel_height = info.source_height * pixel_width / info.source_width;
        }
    }
    if (placement.rows != 0 && cell_height != 0) {
        pixel_height = std::uint64_t{placement.rows} * cell_height;
        if (placement.columns == 0 && info.source_height != 0) {
            pixel_width = info.source_width * pixel_height / info.source_height;
        }
    }
    info.pixel_width = clamp_u32(pixel_width);
    info.pixel_height = clamp_u32(pixel_height);
    // A requested cell count is used as it is; otherwise the offset inside the first cell counts
    // too. 80 pixels at offset 4 in cells of 8 need (84 + 7) / 8 = 11 columns, not 10.
    info.grid_columns = placement.columns != 0
                            ? placement.columns
                            : cells_for(placement.x_offset + pixel_width, cell_width);
    info.grid_rows = placement.rows != 0
                         ? placement.rows
                         : cells_for(placement.y_offset + pixel_height, cell_height);

    const std::int64_t row = static_cast<std::int64_t>(placement.line) -
                             static_cast<std::int64_t>(context.viewport_top_line);
    info.viewport_row = clamp_i32(row);
    info.viewport_column = placement.column;
    info.visible = !placement.is_virtual && info.source_width != 0 && info.source_height != 0 &&
                   row < context.rows && row + std::int64_t{info.grid_rows} > 0 &&
                   placement.column < context.cols;
    return info;
}

// Inflates a zlib stream, giving at most `limit` + 1 bytes so the caller can tell "too large".
std::expected<std::vector<std::uint8_t>, Failure>
inflate_payload(const std::vector<std::uint8_t>& compressed, std::uint64_t limit) {
    // Zeroed fields make zlib use its own allocator. inflateInit reads them, so they must be set
    // before the call.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return std::unexpected(failure_inflate);
    }
    std::vector<std::uint8_t> out;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status == Z_OK && out.size() <= limit) {
        // Growing by at most 64 KiB a round avoids reserving the full limit for a small result.
        // For a limit of 100000 the rounds offer 65536 and then 34465 bytes, ending at 100001, one
        // above the limit.
        const std::size_t step = std::min<std::uint64_t>(1 << 16, limit + 1 - out.size());
        const std::size_t start = out.size();
        out.resize(start + step);
        // Set again every round, since the resize may have moved the buffer.
        stream.next_out = out.data() + start;
        stream.avail_out = static_cast<uInt>(step);
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(start + step - stream.avail_out);
    }
    inflateEnd(&stream);
    // A stream cut short still counts when it gave everything the image needs.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        // Z_OK beyond the loop means that the limit stopped it, and Z_BUF_ERROR that the input ran
        // out. What gets here is corrupt data, a missing dictionary or lack of memory.
        return std::unexpected(failure_inflate);
    }
    return out;
}

bool transmits(char action) noexcept {
    return action == 't' || action == 'T' || action == 'q';
}

} // namespace

// Commands read active() and the stored context, so follow() must run before them. The two screens
// have their own images, assigned ids and byte counts but share the pending transmission, the
// serials and the dirty flag.
struct KittyGraphics::State {
    // Applies to each screen's storage on its own, not to their sum.
    std::uint64_t storage_limit;
    // Caps the data after base64 but before inflating, hence the room for PNG input and zlib
    // overhead.
    std::uint64_t payload_limit;
    Storage primary;
    Storage alternate;
    bool alternate_active = false;
    std::optional<PendingTransmission> pending;
    GraphicsContext context;
    bool dirty = false;
    std::uint64_t next_serial = 1;

    explicit State(std::uint64_t limit)
        : storage_limit(limit),
          payload_limit(std::max<std::uint64_t>(limit, png_max_input_bytes) + compression_slack) {}

    Storage& active() noexcept { return alternate_active ? alternate : primary; }
    const Storage& active() const noexcept { return alternate_active ? alternate : primary; }

    // The order matters: drop_trimmed compares the new oldest line with the storage of the new
    // screen. The inactive screen is not examined; it is caught up when it becomes active again.
    void follow(const GraphicsContext& next) {
        context = next;
        if (alternate_active != next.alternate_screen) {
            alternate_active = next.alternate_screen;
            dirty = true;
        }
        drop_trimmed();
    }

    // Placements whose top line has left the history go with it.
    void drop_trimmed() {
        if (active().drop_above(context.oldest_line)) {
            dirty = true;
        }
    }

    // --- replies ---------------------------------------------------------------------------

    // The reply to a command that named an image (by id or number), with the image's id.
    std::string reply(const Command& command, std::uint32_t image_id, std::string_view message) {
        const bool ok = message == "OK";
        if (!context.replies_enabled || (command.image_id == 0 && command.image_number == 0) ||
            (ok && command.quiet >= 1) || command.quiet >= 2) {
            return {};
        }
        // For image 5 with number 7 a success becomes ESC _G i=5,I=7;OK ESC \, without the spaces.
        std::string out = "\x1b_G";
        auto key = [&](char name, std::uint32_t value) {
            if (value == 0) {
                return;
            }
            // The prefix is three characters long, so a longer string already holds a key and
            // needs a comma.
            if (out.size() > 3) {
                out += ',';
            }
            out += name;
            out += '=';
            out += std::to_string(value);
        };
        key('i', image_id);
        key('I', command.image_number);
        key('p', command.placement_id);
        out += ';';
        out += message;
        out += "\x1b\\";
        return out;
    }

    // --- transmission ----------------------------------------------------------------------

    void append_payload(PendingTransmission& transmission, std::string_view payload) {
        // After a failure the remaining chunks are swallowed without being decoded or buffered.
        if (transmission.failure) {
            return;
        }
        transmission.carry.append(payload);
        // A chunk may end in the middle of a base64 group. Ten waiting characters give 8 here; the
        // last two stay in carry for the next chunk or finish_payload.
        const std::size_t whole = transmission.carry.size() / 4 * 4;
        if (whole == 0) {
            return;
        }
        auto decoded = base::base64_decode(std::string_view(transmission.carry).substr(0, whole),
                                           base::base64_standard);
        if (!decoded) {
            transmission.failure = failure_base64;
            return;
        }
        transmission.carry.erase(0, whole);
        // Tested before the insert, so the buffer does not grow past the limit even across many
        // small chunks.
        if (transmission.data.size() + decoded->size() > payload_limit) {
            transmission.failure = failure_payload;
            transmission.data = {};
            return;
        }
        transmission.data.insert(transmission.data.end(), decoded->begin(), decoded->end());
    }

    // Decodes the one to three characters left over as an unpadded ending. Of "QUJDRA",
    // append_payload has already turned "QUJD" into ABC, and "RA" becomes D here.
    void finish_payload(PendingTransmission& transmission) {
        if (transmission.failure || transmission.carry.empty()) {
            return;
        }
        auto decoded = base::base64_decode(transmission.carry, base::base64_standard_unpadded);
        if (!decoded || transmission.data.size() + decoded->size() > payload_limit) {
            transmission.failure = decoded ? failure_payload : failure_base64;
            return;
        }
        transmission.data.insert(transmission.data.end(), decoded->begin(), decoded->end());
        transmission.carry.clear();
    }

    // Checks what the first chunk alone can tell, so a refused transmission never buffers data.
    std::optional<Failure> check_transmission(const Command& command) const {
        // The first test that fails decides the message. Action f gets here because command()
        // sends it down the transmission path.
        if (command.action == 'f' || command.parent_image != 0) {
            return failure_unsupported;
        }
        if (command.medium != 'd') {
            return failure_medium; // the payload names a file or object that is never opened
        }
        if (command.image_id != 0 && command.image_number != 0) {
            return failure_both_ids;
        }
        if (command.format != 24 && command.format != 32 && command.format != 100) {
            return failure_format;
        }
        if (command.compression != 0 && command.compression != 'z') {
            return failure_compression;
        }
        // Raw pixels carry no dimensions, so the command must give them. A PNG has its own, and
        // its size is checked in decode().
        if (command.format != 100) {
            if (command.width == 0 || command.height == 0) {
                return failure_dimensions;
            }
            const std::uint64_t size =
                std::uint64_t{command.width} * command.height * (command.format == 24 ? 3 : 4);
            if (size > storage_limit) {
                return failure_too_large;
            }
        }
        return std::nullopt;
    }

    std::expected<GraphicsImage, Failure> decode(const Command& command,
                                                 std::vector<std::uint8_t> data) const {
        const std::uint32_t bytes_per_pixel = command.format == 24 ? 3 : 4;
        const std::uint64_t raw_size =
            std::uint64_t{command.width} * command.height * bytes_per_pixel;
        if (command.compression == 'z') {
            const std::uint64_t limit = command.format == 100 ? png_max_input_bytes : raw_size;
            auto inflated = inflate_payload(data, limit);
            if (!inflated) {
                return std::unexpected(inflated.error());
            }
            // inflate_payload goes one byte past the limit only when the stream holds more than
            // allowed. For a PNG that is an error, since a cut file is useless; for raw pixels the
            // surplus is trimmed below.
            if (command.format == 100 && inflated->size() > limit) {
                return std::unexpected(failure_png);
            }
            data = std::move(*inflated);
        }
        GraphicsImage image;
        if (command.format == 100) {
            // A missing decoder is answered like bad data. Output is accepted only with four bytes
            // for each pixel, since the image is stored as rgba.
            const PngDecoder decoder = png_decoder();
            DecodedImage decoded;
            if (decoder == nullptr || !decoder(data, decoded) ||
                decoded.pixels.size() != std::uint64_t{decoded.width} * decoded.height * 4) {
                return std::unexpected(failure_png);
            }
            // A PNG's dimensions are taken from the decoded image, so the storage limit is tested
            // here and not in check_transmission.
            if (decoded.pixels.size() > storage_limit) {
                return std::unexpected(failure_too_large);
            }
            image.width = decoded.width;
            image.height = decoded.height;
            image.format = ImageFormat::rgba;
            image.pixels = std::move(decoded.pixels);
            return image;
        }
        if (data.size() < raw_size) {
            return std::unexpected(failure_no_data);
        }
        // Surplus bytes go, so that the byte accounting matches the dimensions: a 2 by 1 RGB image
        // sent as 8 bytes keeps 6.
        data.resize(raw_size);
        image.width = command.width;
        image.height = command.height;
        image.format = command.format == 24 ? ImageFormat::rgb : ImageFormat::rgba;
        image.pixels = std::move(data);
        return image;
    }

    // Makes room for `bytes` more (beside the image `keep`, which is being replaced): images
    // without placements go first, oldest first, then the oldest ones with their placements.
    void evict_for(std::uint64_t bytes, std::uint32_t keep) {
        Storage& storage = active();
        // A replacement does not raise the image count, so only a new id needs a free slot.
        const std::size_t added = storage.images.contains(keep) ? 0 : 1;
        auto over = [&] {
            return storage.used_bytes + bytes > storage_limit ||
                   storage.images.size() + added > max_images;
        };
        if (!over()) {
            return;
        }
        // A sorted list of ids lets each image be looked up by binary search instead of scanning
        // all placements again.
        std::vector<std::uint32_t> placed_ids;
        for (const Placement& placement : storage.placements) {
            placed_ids.push_back(placement.image_id);
        }
        std::sort(placed_ids.begin(), placed_ids.end());
        struct Candidate {
            bool placed;
            std::uint64_t serial;
            std::uint32_t id;
        };
        std::vector<Candidate> candidates;
        for (const auto& [id, stored] : storage.images) {
            // The image being replaced is no candidate: evicting it would take its placements
            // along, which are meant to show the new pixels.
            if (id != keep) {
                const bool placed = std::binary_search(placed_ids.begin(), placed_ids.end(), id);
                candidates.push_back({placed, stored.serial, id});
            }
        }
        // An unplaced image with serial 9 goes before a placed one with serial 2; within each
        // group the lower serial goes first.
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.placed != b.placed ? !a.placed : a.serial < b.serial;
        });
        // The totals are tested again before each eviction, since erase_image lowers them, so no
        // more images go than needed.
        for (const Candidate& candidate : candidates) {
            if (!over()) {
                break;
            }
            if (candidate.placed) {
                dirty = true;
            }
            storage.erase_image(storage.images.find(candidate.id));
        }
    }

    // Returns the id the image ended up with. The image has to fit storage_limit by itself, since
    // evicting others cannot make room for a larger one.
    std::uint32_t store(const Command& command, GraphicsImage image) {
        Storage& storage = active();
        const bool given = command.image_id != 0;
        const std::uint32_t id = given ? command.image_id : storage.assign_id();
        auto existing = storage.images.find(id);
        const std::uint64_t old_bytes =
            existing == storage.images.end() ? 0 : existing->second.image.pixels.size();
        // What counts is the growth: replacing 400 bytes by 1000 asks for 600. A smaller image
        // asks for 0, with the min keeping the unsigned subtraction from wrapping.
        evict_for(image.pixels.size() - std::min<std::uint64_t>(old_bytes, image.pixels.size()),
                  id);
        image.id = id;
        image.number = command.image_number;
        // A fresh version even under an old id lets a holder of the earlier pixels notice the
        // change.
        image.version = next_version.fetch_add(1);
        // Added before the old size is taken off, so the unsigned total cannot dip below zero. For
        // a new id, images[id] creates an empty entry and 0 is subtracted.
        storage.used_bytes += image.pixels.size();
        StoredImage& stored = storage.images[id];
        storage.used_bytes -= stored.image.pixels.size();
        stored.image = std::move(image);
        stored.serial = next_serial++;
        // A new transmission under an id keeps that id's placements, which now show it.
        if (storage.has_placements(id)) {
            dirty = true;
        }
        return id;
    }

    // Runs once the last chunk is in. Failure, query, plain storing and placing each have their
    // own exit, so a transmission is answered at most once.
    GraphicsResult complete(PendingTransmission transmission) {
        const Command& command = transmission.command;
        finish_payload(transmission);
        std::expected<GraphicsImage, Failure> image =
            transmission.failure ? std::unexpected(*transmission.failure)
                                 : decode(command, std::move(transmission.data));
        if (!image) {
            return {reply(command, command.image_id, image.error()), 0, 0};
        }
        // A query has shown by now that the image decodes; it is dropped without being stored.
        if (command.action == 'q') {
            return {reply(command, command.image_id, "OK"), 0, 0};
        }
        // With neither id nor number the program does not name the image, although store() assigns
        // it an id.
        const bool anonymous = command.image_id == 0 && command.image_number == 0;
        const std::uint32_t id = store(command, std::move(*image));
        if (command.action != 'T') {
            return {reply(command, id, "OK"), 0, 0};
        }
        Command put = command;
        if (anonymous) {
            put.placement_id = 0; // placement ids apply to images the program can name
        }
        // The reply now comes from place(). If that refuses the placement, the image stays stored.
        return place(put, id);
    }

    GraphicsResult transmit(const kitty::ParsedCommand& parsed) {
        PendingTransmission transmission;
        transmission.command = parsed.command;
        transmission.failure = check_transmission(parsed.command);
        append_payload(transmission, parsed.payload);
        // A refused transmission is kept pending too, so that its later chunks are recognised and
        // swallowed and the failure is answered once, after the last.
        if (parsed.command.more == 1) {
            pending = std::move(transmission);
            return {};
        }
        return complete(std::move(transmission));
    }

    // Needs a pending transmission. Of the chunk only the payload and m are used; id, quiet level
    // and format come from the first chunk.
    GraphicsResult continue_transmission(const kitty::ParsedCommand& parsed) {
        append_payload(*pending, parsed.payload);
        if (parsed.command.more == 1) {
            return {};
        }
        // Moving out leaves the optional engaged, so it is reset explicitly; otherwise the next
        // chunk would join a finished transmission.
        PendingTransmission transmission = std::move(*pending);
        pending.reset();
        return complete(std::move(transmission));
    }

    // --- placements ------------------------------------------------------------------------

    const StoredImage* target(const Command& command, Failure& failure) const {
        // `failure` is written whenever null is returned and left alone otherwise.
        const Storage& storage = active();
        if (command.image_id != 0 && command.image_number != 0) {
            failure = failure_both_ids;
            return nullptr;
        }
        if (command.image_id == 0 && command.image_number == 0) {
            failure = failure_no_id;
            return nullptr;
        }
        const StoredImage* found = nullptr;
        if (command.image_id != 0) {
            auto it = storage.images.find(command.image_id);
            found = it == storage.images.end() ? nullptr : &it->second;
        } else {
            found = storage.newest_with_number(command.image_number);
        }
        if (found == nullptr) {
            failure = failure_not_found;
        }
        return found;
    }

    // The id must belong to an image in the active storage, as at() throws for an unknown one.
    // Both callers pass one just found or stored.
    GraphicsResult place(const Command& command, std::uint32_t image_id) {
        Storage& storage = active();
        const StoredImage& stored = storage.images.at(image_id);
        if (command.parent_image != 0) {
            return {reply(command, image_id, failure_unsupported), 0, 0};
        }
        // Within an image, repeating a placement id moves that placement. Erasing comes before the
        // count check, so a move works even at the maximum. Placements with id 0 are not matched
        // and add up.
        if (command.placement_id != 0) {
            std::erase_if(storage.placements, [&](const Placement& p) {
                return p.image_id == image_id && p.placement_id == command.placement_id;
            });
        }
        if (storage.placements.size() >= max_placements) {
            return {reply(command, image_id, failure_placements), 0, 0};
        }
        Placement placement;
        placement.image_id = image_id;
        placement.placement_id = command.placement_id;
        placement.id_from_program = command.placement_id != 0;
        placement.is_virtual = command.virtual_placement == 1;
        // An absolute line stays with its text while the screen scrolls: top 1000 and cursor row 5
        // give 1005.
        placement.line = context.screen_top_line + context.cursor_row;
        placement.column = context.cursor_col;
        placement.source_x = command.source_x;
        placement.source_y = command.source_y;
        placement.source_width = command.source_width;
        placement.source_height = command.source_height;
        placement.x_offset = command.x_offset;
        placement.y_offset = command.y_offset;
        placement.columns = command.columns;
        placement.rows = command.rows;
        placement.z = command.z;
        storage.add(placement);
        dirty = true;

        GraphicsResult result{reply(command, image_id, "OK"), 0, 0};
        if (!placement.is_virtual && command.cursor_movement != 1) {
            // The cursor ends just right of the image, on its last row. Beyond the screen its
            // place is left open, so a movement larger than the screen (c= and r= are the
            // program's to choose) is cut to it rather than scrolling without end.
            const PlacementRenderInfo info = render_info(placement, stored.image, context);
            // An image of 12 by 5 cells moves the cursor 12 columns and 4 rows; 200 columns on an
            // 80-column screen are cut to 80. grid_rows is at least 1, so the subtraction cannot
            // wrap.
            result.cursor_cols = std::min<std::uint32_t>(info.grid_columns, context.cols);
            result.cursor_rows = std::min<std::uint32_t>(info.grid_rows - 1, context.rows);
        }
        return result;
    }

    GraphicsResult put(const Command& command) {
        Failure failure = failure_invalid;
        const StoredImage* stored = target(command, failure);
        if (stored == nullptr) {
            return {reply(command, command.image_id, failure), 0, 0};
        }
        // The id comes from the image, since a command may have given only a number; the reply
        // then reports it.
        return place(command, stored->image.id);
    }

    // --- deletion --------------------------------------------------------------------------

    // Where a placement with a place of its own is drawn now; none for virtual placements.
    std::optional<PlacementRenderInfo> drawn(const Placement& placement) const {
        auto image = active().images.find(placement.image_id);
        if (placement.is_virtual || image == active().images.end()) {
            return std::nullopt;
        }
        return render_info(placement, image->second.image, context);
    }

    // Whether the placement covers the line and the column (either may be left open).
    bool intersects(const Placement& placement, std::optional<std::uint64_t> line,
                    std::optional<std::uint32_t> column) const {
        const std::optional<PlacementRenderInfo> info = drawn(placement);
        if (!info) {
            return false;
        }
        const bool in_rows =
            !line || (*line >= placement.line && *line < placement.line + info->grid_rows);
        const bool in_columns = !column || (*column >= placement.column &&
                                            *column < placement.column + info->grid_columns);
        return in_rows && in_columns;
    }

    // Whether the placement covers any row of the active screen.
    bool on_screen(const Placement& placement) const {
        const std::optional<PlacementRenderInfo> info = drawn(placement);
        const std::uint64_t top = context.screen_top_line;
        return info && placement.line < top + context.rows &&
               placement.line + info->grid_rows > top;
    }

    // Works in three steps: resolve the selector, remove the matching placements, then free images
    // if the selector was upper case. A completed delete sends no reply.
    GraphicsResult remove(const Command& command) {
        Storage& storage = active();
        const char what = command.delete_what;
        // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves lower case as it is, so a
        // difference marks the upper-case form, which frees images too.
        const char selector = static_cast<char>(what | 0x20); // lower case
        const bool free_images = what != selector;
        // x and y of the cell selectors count from 1, like cursor positions.
        const std::uint64_t top = context.screen_top_line;
        const std::optional<std::uint64_t> row_line =
            command.source_y == 0 ? std::nullopt
                                  : std::optional<std::uint64_t>(top + command.source_y - 1);
        const std::optional<std::uint32_t> cell_column =
            command.source_x == 0 ? std::nullopt
                                  : std::optional<std::uint32_t>(command.source_x - 1);

        // Set for selectors i and n only; code that dereferences it must stay limited to these
        // two.
        std::optional<std::uint32_t> image_id;
        if (selector == 'n') {
            const StoredImage* newest = storage.newest_with_number(command.image_number);
            if (newest == nullptr) {
                return {};
            }
            image_id = newest->image.id;
        } else if (selector == 'i') {
            image_id = command.image_id;
        }

        // Selectors i, n and r go by id and so reach virtual placements too; the others leave
        // those alone. A cell selector without its coordinates matches nothing.
        auto matches = [&](const Placement& p) -> bool {
            switch (selector) {
            case 'a':
                return on_screen(p);
            case 'i':
            case 'n':
                return p.image_id == *image_id &&
                       (command.placement_id == 0 || p.placement_id == command.placement_id);
            case 'c':
                return intersects(p, top + context.cursor_row, context.cursor_col);
            case 'p':
                return row_line && cell_column && intersects(p, row_line, cell_column);
            case 'q':
                return row_line && cell_column && p.z == command.z &&
                       intersects(p, row_line, cell_column);
            case 'r':
                // For r, x and y are the first and last image id, both included, not a cell.
                return p.image_id >= command.source_x && p.image_id <= command.source_y;
            case 'x':
                return cell_column && intersects(p, std::nullopt, cell_column);
            case 'y':
                return row_line && intersects(p, row_line, std::nullopt);
            case 'z':
                return !p.is_virtual && p.z == command.z;
            default:
                return false;
            }
        };
        if (selector == 'f') {
            return {}; // animation frames: there are none to delete
        }
        if (std::string_view("aincpqrxyz").find(selector) == std::string_view::npos) {
            return {reply(command, command.image_id, failure_invalid), 0, 0};
        }

        std::vector<std::uint32_t> touched;
        const std::size_t before = storage.placements.size();
        std::erase_if(storage.placements, [&](const Placement& p) {
            if (!matches(p)) {
                return false;
            }
            // The predicate runs once for each placement, so this side effect is reliable. An id
            // may appear repeatedly, which does not disturb the binary search later.
            touched.push_back(p.image_id);
            return true;
        });
        bool changed = storage.placements.size() != before;
        if (free_images) {
            // Whole images by id, range or number go; otherwise those left without placements.
            std::vector<std::uint32_t> still_placed;
            for (const Placement& placement : storage.placements) {
                still_placed.push_back(placement.image_id);
            }
            std::sort(touched.begin(), touched.end());
            std::sort(still_placed.begin(), still_placed.end());
            // With a placement id the command means that one placement, so the image goes only if
            // no other placement is left.
            const bool by_image = (selector == 'i' || selector == 'n') && command.placement_id == 0;
            for (auto it = storage.images.begin(); it != storage.images.end();) {
                const std::uint32_t id = it->first;
                const bool named =
                    (by_image && id == *image_id) ||
                    (selector == 'r' && id >= command.source_x && id <= command.source_y);
                // Orphaned means that this command took a placement from the image and none
                // remains. An image that was never placed therefore survives 'A', but not 'I' with
                // its id.
                const bool orphaned =
                    std::binary_search(touched.begin(), touched.end(), id) &&
                    !std::binary_search(still_placed.begin(), still_placed.end(), id);
                if (named || orphaned) {
                    // The iterator steps on before the entry is erased, which would invalidate it.
                    storage.erase_image(it++);
                    changed = true;
                } else {
                    ++it;
                }
            }
        }
        if (changed) {
            dirty = true;
        }
        return {};
    }

    // --- dispatch --------------------------------------------------------------------------

    GraphicsResult command(std::string_view body) {
        std::optional<kitty::ParsedCommand> parsed = kitty::parse_command(body);
        // During a transmission, a body naming nothing but m and q is the next chunk. With none
        // pending, the same body counts as a new command with the default action t.
        if (pending && (!parsed || parsed->command.names_only_chunk_keys)) {
            if (!parsed) {
                // A chunk that does not parse spoils the transmission; it is answered when its
                // last chunk arrives (or dropped by the next command that is not a chunk).
                pending->failure = failure_invalid;
                return {};
            }
            return continue_transmission(*parsed);
        }
        pending.reset(); // a new command ends any unfinished transmission
        if (!parsed) {
            return {};
        }
        const Command& command = parsed->command;
        // Action f is refused, but through transmit(), which absorbs its chunks; otherwise each
        // chunk would be taken for a command of its own.
        if (transmits(command.action) || command.action == 'f') {
            return transmit(*parsed);
        }
        switch (command.action) {
        case 'p':
            return put(command);
        case 'd':
            return remove(command);
        case 'a':
        case 'c':
            return {reply(command, command.image_id, failure_unsupported), 0, 0};
        default:
            return {reply(command, command.image_id, failure_invalid), 0, 0};
        }
    }

    void event(GraphicsEvent kind, const GraphicsContext& next) {
        follow(next);
        // Read after follow(), so it concerns the screen now active and leaves out placements just
        // trimmed.
        const bool placed = !active().placements.empty();
        switch (kind) {
        case GraphicsEvent::output_scrolled:
        case GraphicsEvent::viewport_scrolled:
        case GraphicsEvent::resized:
            if (placed) {
                dirty = true;
            }
            break;
        case GraphicsEvent::history_trimmed:
            break; // follow() dropped what left the history
        case GraphicsEvent::screen_switched:
            // The alternate screen starts empty, images included, as its text does.
            if (alternate_active) {
                // Cleared on entry, so what the alternate screen held before does not return. The
                // primary screen keeps its images and placements.
                alternate.clear();
            }
            // A transmission begun on one screen is not continued on the other.
            pending.reset();
            dirty = true;
            break;
        // Images stay stored for later puts, and virtual placements remain because on_screen is
        // false for them.
        case GraphicsEvent::display_erased: {
            const std::size_t removed = std::erase_if(
                active().placements, [&](const Placement& p) { return on_screen(p); });
            if (removed != 0) {
                dirty = true;
            }
            break;
        }
        case GraphicsEvent::reset:
            primary.clear();
            alternate.clear();
            pending.reset();
            dirty = true;
            break;
        }
    }
};

KittyGraphics::KittyGraphics(std::uint64_t storage_limit_bytes)
    : state_(std::make_unique<State>(storage_limit_bytes)) {}

// Defined here, where State is complete, as the unique_ptr needs that to delete it.
KittyGraphics::~KittyGraphics() = default;

GraphicsResult KittyGraphics::graphics_command(std::string_view body,
                                               const GraphicsContext& context) {
    // The context must come first: the command places and deletes by its cursor and screen lines.
    state_->follow(context);
    return state_->command(body);
}

void KittyGraphics::graphics_event(GraphicsEvent event, const GraphicsContext& context) {
    state_->event(event, context);
}

bool KittyGraphics::dirty() const noexcept {
    return state_->dirty;
}

void KittyGraphics::clear_dirty() noexcept {
    state_->dirty = false;
}

// Image ids may repeat between the screens, so a cache keyed by id needs this value as well; it
// differs for the two.
std::uint64_t KittyGraphics::storage_identity() const noexcept {
    return state_->active().identity;
}

// A snapshot in the order the placements were made. Its geometry follows the context of the latest
// command or event, so it should be fetched again after the next one.
std::vector<PlacementView> KittyGraphics::placements() const {
    const Storage& storage = state_->active();
    std::vector<PlacementView> views;
    views.reserve(storage.placements.size());
    for (const Placement& placement : storage.placements) {
        auto image = storage.images.find(placement.image_id);
        if (image == storage.images.end()) {
            continue;
        }
        PlacementView view;
        view.image_id = placement.image_id;
        view.placement_id = placement.placement_id;
        view.id_from_program = placement.id_from_program;
        view.is_virtual = placement.is_virtual;
        view.x_offset = placement.x_offset;
        view.y_offset = placement.y_offset;
        view.columns = placement.columns;
        view.rows = placement.rows;
        view.z = placement.z;
        if (!placement.is_virtual) {
            view.location = PlacementLocation{
                placement.column, clamp_u32(placement.line - state_->context.oldest_line)};
        }
        view.render = render_info(placement, image->second.image, state_->context);
        views.push_back(view);
    }
    return views;
}

// Searches the active screen only. The pointer refers into the storage: it is void once the image
// is erased, and a new transmission under the same id changes what it shows.
const GraphicsImage* KittyGraphics::find_image(std::uint32_t id) const noexcept {
    const Storage& storage = state_->active();
    auto it = storage.images.find(id);
    return it == storage.images.end() ? nullptr : &it->second.image;
}

// Counts the pixel bytes of the active screen alone, without pending data.
std::uint64_t KittyGraphics::stored_bytes() const noexcept {
    return state_->active().used_bytes;
}

} // namespace korvan::vt
