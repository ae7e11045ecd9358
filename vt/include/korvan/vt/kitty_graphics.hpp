#pragma once

// The kitty graphics state of one terminal: the images programs transmit and the placements that
// show them, kept per screen (primary and alternate), with replies to the program and a dirty
// flag for the render state.
//
// Accepted: direct transmission only (t=d; file, temporary-file and shared-memory media are
// refused without touching the path they name), RGB (f=24), RGBA (f=32) and PNG (f=100, through
// the PNG decoder hook), zlib compression (o=z), chunked payloads (m=1), puts, virtual
// placements, every delete selector except animation frames, and queries. Animation (a=f, a=a,
// a=c) and relative placements (P=) are refused with EINVAL.

#include <korvan/vt/graphics_sink.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvan::vt {

enum class ImageFormat : std::uint8_t { rgb = 0, rgba = 1 };

// One stored image. Its pixels are complete: width x height x (3 or 4) bytes.
struct GraphicsImage {
    std::uint32_t id = 0;
    std::uint32_t number = 0; // I= of the transmission, 0 when none
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ImageFormat format = ImageFormat::rgba;
    std::vector<std::uint8_t> pixels;
    // New for every transmission; unique across every image of the process, so a stamp alone
    // never stands for two different pixel buffers.
    std::uint64_t version = 0;
};

// Where and how a placement is drawn now, for the current viewport and cell size.
struct PlacementRenderInfo {
    std::uint32_t pixel_width = 0; // size drawn
    std::uint32_t pixel_height = 0;
    std::uint32_t grid_columns = 0; // cells covered
    std::uint32_t grid_rows = 0;
    std::int32_t viewport_column = 0; // top-left cell relative to the viewport
    std::int32_t viewport_row = 0;    // negative above its top
    bool visible = false;             // intersects the viewport
    std::uint32_t source_x = 0;       // the part of the image shown, clamped to it
    std::uint32_t source_y = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
};

// A placement's top-left cell among all the lines kept: row 0 is the oldest line of history.
struct PlacementLocation {
    std::uint16_t column = 0;
    std::uint32_t row = 0;

    friend bool operator==(const PlacementLocation&, const PlacementLocation&) = default;
};

// One placement of the active screen as the render state reads it.
struct PlacementView {
    std::uint32_t image_id = 0;
    std::uint32_t placement_id = 0; // as the program gave it; 0 when it gave none
    bool id_from_program = false;   // the placement id was chosen by the program (p=)
    bool is_virtual = false;        // a Unicode-placeholder placement: no place of its own
    std::uint32_t x_offset = 0;     // pixels within the first cell
    std::uint32_t y_offset = 0;
    std::uint32_t columns = 0; // requested size in cells; 0 when not given
    std::uint32_t rows = 0;
    std::int32_t z = 0;
    std::optional<PlacementLocation> location; // top-left cell; none for virtual placements
    PlacementRenderInfo render;
};

class KittyGraphics final : public GraphicsSink {
public:
    // Images of one screen may take `storage_limit_bytes` of pixels; beyond it the oldest are
    // evicted, those without placements first.
    explicit KittyGraphics(std::uint64_t storage_limit_bytes);
    ~KittyGraphics() override;
    KittyGraphics(const KittyGraphics&) = delete;
    KittyGraphics& operator=(const KittyGraphics&) = delete;

    GraphicsResult graphics_command(std::string_view body, const GraphicsContext& context) override;
    void graphics_event(GraphicsEvent event, const GraphicsContext& context) override;

    // Raised by every change of the active screen's images or placements and by everything that
    // moves placements relative to the viewport; cleared by the render state after a rebuild.
    bool dirty() const noexcept;
    void clear_dirty() noexcept;

    // Identity of the active screen's image storage: never 0, different for the two screens.
    std::uint64_t storage_identity() const noexcept;
    // The active screen's placements in the order they were made, virtual ones included, placed
    // for the viewport and cell size of the last command or event.
    std::vector<PlacementView> placements() const;
    // An image of the active screen by id.
    const GraphicsImage* find_image(std::uint32_t id) const noexcept;
    // Pixel bytes held by the active screen's images.
    std::uint64_t stored_bytes() const noexcept;

    // Counts one screen never exceeds, so no stream of commands grows memory past them: the
    // oldest image is evicted to make room for a new one; placements beyond the cap are refused.
    static constexpr std::size_t max_images = 4096;
    static constexpr std::size_t max_placements = 16384;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace korvan::vt
