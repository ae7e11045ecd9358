#include "glyph_blit.hpp"

#include <korvan/base/simd.hpp>

#include <QRawFont>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace korvan::ui {

namespace {

// Horizontal positions are kept to a quarter of a device pixel, as Qt's own glyph cache does.
constexpr int kPhases = 4;

struct Sprite {
    // Offset of the coverage's top-left from the glyph's origin, in device pixels.
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> coverage;
};

struct FaceSprites {
    QRawFont font;
    qreal scale = 1;
    // By glyph index and phase: one more than the sprite's place in `sprites`, 0 for none yet.
    std::vector<std::uint32_t> slots;
    std::vector<Sprite> sprites;
    // The rows any sprite made reaches, from a glyph's origin row: a glyph whose sprite is
    // known lies within them, so a strip they miss needs no look at its sprite.
    int top = 0;
    int bottom = 0;
};

// Fonts and scales in use are a handful; glyphs are bounded per face so a stream of ever new
// characters cannot grow the cache without end.
constexpr std::size_t kMostFaces = 32;
constexpr std::size_t kMostSpritesPerFace = 8192;

std::vector<std::unique_ptr<FaceSprites>>& faces() {
    static std::vector<std::unique_ptr<FaceSprites>> all;
    return all;
}

FaceSprites& face_for(const QRawFont& font, qreal scale) {
    auto& all = faces();
    for (const auto& face : all) {
        if (face->scale == scale && face->font == font) {
            return *face;
        }
    }
    if (all.size() >= kMostFaces) {
        all.clear();
    }
    all.push_back(std::make_unique<FaceSprites>());
    all.back()->font = font;
    all.back()->scale = scale;
    return *all.back();
}

// The glyph's coverage as Qt draws it at this phase: drawn once into an 8-bit image.
Sprite make_sprite(const QRawFont& font, quint32 glyph, int phase, qreal scale) {
    Sprite sprite;
    const QRectF box = font.boundingRect(glyph);
    if (box.isEmpty()) {
        return sprite;
    }
    // Two pixels of room on each side for antialiasing and the phase.
    sprite.left = static_cast<int>(std::floor(box.left() * scale)) - 2;
    sprite.top = static_cast<int>(std::floor(box.top() * scale)) - 2;
    sprite.width = static_cast<int>(std::ceil(box.right() * scale)) + 3 - sprite.left;
    sprite.height = static_cast<int>(std::ceil(box.bottom() * scale)) + 3 - sprite.top;
    QImage mask(sprite.width, sprite.height, QImage::Format_Alpha8);
    mask.fill(0);
    {
        QPainter painter(&mask);
        painter.setRenderHint(QPainter::TextAntialiasing, true);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.translate(-sprite.left + static_cast<qreal>(phase) / kPhases, -sprite.top);
        painter.scale(scale, scale);
        painter.setPen(QColor(0, 0, 0, 255));
        QGlyphRun one;
        one.setRawFont(font);
        one.setGlyphIndexes({glyph});
        one.setPositions({QPointF(0, 0)});
        painter.drawGlyphRun(QPointF(0, 0), one);
    }
    // Kept to the pixels the glyph covers: every pixel of a sprite costs a blend each time.
    int first_x = sprite.width;
    int last_x = -1;
    int first_y = sprite.height;
    int last_y = -1;
    for (int y = 0; y < sprite.height; ++y) {
        const uchar* line = mask.constScanLine(y);
        for (int x = 0; x < sprite.width; ++x) {
            if (line[x] != 0) {
                first_x = std::min(first_x, x);
                last_x = std::max(last_x, x);
                first_y = std::min(first_y, y);
                last_y = std::max(last_y, y);
            }
        }
    }
    if (last_x < 0) {
        return Sprite{};
    }
    Sprite trimmed;
    trimmed.left = sprite.left + first_x;
    trimmed.top = sprite.top + first_y;
    // Widened with empty coverage to whole groups of four pixels, which blend four at a time.
    const int covered = last_x - first_x + 1;
    trimmed.width = (covered + 3) / 4 * 4;
    trimmed.height = last_y - first_y + 1;
    trimmed.coverage.assign(
        static_cast<std::size_t>(trimmed.width) * static_cast<std::size_t>(trimmed.height), 0);
    for (int y = 0; y < trimmed.height; ++y) {
        const uchar* line = mask.constScanLine(first_y + y) + first_x;
        std::copy(line, line + covered,
                  trimmed.coverage.begin() + static_cast<std::ptrdiff_t>(y) * trimmed.width);
    }
    return trimmed;
}

// Each 8-bit channel of a premultiplied pixel times a / 255, rounded, two channels at a time.
inline std::uint32_t byte_mul(std::uint32_t x, std::uint32_t a) {
    std::uint32_t t = (x & 0xff00ffU) * a;
    t = (t + ((t >> 8) & 0xff00ffU) + 0x800080U) >> 8;
    t &= 0xff00ffU;
    x = ((x >> 8) & 0xff00ffU) * a;
    x = x + ((x >> 8) & 0xff00ffU) + 0x800080U;
    x &= 0xff00ff00U;
    return x | t;
}

#if KORVAN_SSE2
// One ink blended over four pixels at a time, each at its own coverage.
class InkOver {
public:
    explicit InkOver(std::uint32_t colour)
        : ink_(_mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(colour)), _mm_setzero_si128())),
          solid_(_mm_set1_epi32(static_cast<int>(colour))), opaque_((colour >> 24) == 255) {}

    // Four pixels at `pixels` under the four coverage bytes `four`.
    void four(std::uint32_t* pixels, std::int32_t four) const {
        if (four == 0) {
            return;
        }
        // Opaque ink fully covering four pixels is the ink.
        if (four == -1 && opaque_) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), solid_);
            return;
        }
        const __m128i zero = _mm_setzero_si128();
        __m128i spread = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero);
        spread = _mm_unpacklo_epi16(spread, spread);
        const __m128i destination = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
        const __m128i low_cover = _mm_unpacklo_epi32(spread, spread);
        const __m128i high_cover = _mm_unpackhi_epi32(spread, spread);
        const __m128i low = over(_mm_unpacklo_epi8(destination, zero), low_cover);
        const __m128i high = over(_mm_unpackhi_epi8(destination, zero), high_cover);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels), _mm_packus_epi16(low, high));
    }

private:
    // x / 255 for x up to 255 x 255 in each 16-bit lane, as Qt and `byte_mul` round it:
    // (x + (x >> 8) + 128) >> 8, which is not always x / 255 rounded to nearest.
    static __m128i div255(__m128i v) {
        const __m128i sum =
            _mm_add_epi16(_mm_add_epi16(v, _mm_srli_epi16(v, 8)), _mm_set1_epi16(128));
        return _mm_srli_epi16(sum, 8);
    }
    // Two pixels: the ink at their coverage over what is there. Opaque ink's alpha at a coverage
    // is the coverage itself, so it needs no spreading.
    __m128i over(__m128i destination, __m128i coverage) const {
        const __m128i source = div255(_mm_mullo_epi16(ink_, coverage));
        const __m128i alpha =
            opaque_ ? coverage : _mm_shufflehi_epi16(_mm_shufflelo_epi16(source, 0xff), 0xff);
        return _mm_add_epi16(source, div255(_mm_mullo_epi16(
                                         destination, _mm_sub_epi16(_mm_set1_epi16(255), alpha))));
    }

    __m128i ink_;
    __m128i solid_;
    bool opaque_;
};

// What one ink at each of the 256 coverages makes of one background, worked out by the blend
// itself: text lies mostly on a plain background, where a pixel is then one look-up.
struct BlendTable {
    std::uint32_t colour = 0;
    std::uint32_t background = 0;
    bool made = false;
    std::array<std::uint32_t, 256> out{};
};

// A screen holds a few inks over a few backgrounds; a table costs 64 blends of four to make.
constexpr std::size_t kBlendTables = 16;

const BlendTable& blend_table(std::uint32_t colour, std::uint32_t background) {
    static std::array<BlendTable, kBlendTables> tables;
    static std::size_t next = 0;
    // Glyph after glyph of a run asks for the same one.
    static const BlendTable* last = nullptr;
    if (last != nullptr && last->colour == colour && last->background == background) {
        return *last;
    }
    for (const BlendTable& table : tables) {
        if (table.made && table.colour == colour && table.background == background) {
            last = &table;
            return table;
        }
    }
    BlendTable& table = tables[next];
    last = &table;
    next = (next + 1) % kBlendTables;
    table.colour = colour;
    table.background = background;
    table.made = true;
    table.out.fill(background);
    const InkOver ink(colour);
    for (std::size_t c = 0; c < 256; c += 4) {
        const std::array<std::uint8_t, 4> coverage = {
            static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c + 1),
            static_cast<std::uint8_t>(c + 2), static_cast<std::uint8_t>(c + 3)};
        std::int32_t four = 0;
        std::memcpy(&four, coverage.data(), 4);
        ink.four(table.out.data() + c, four);
    }
    return table;
}
#endif

#if KORVAN_SSE2
// A table pays for itself over a few glyphs: a run of fewer, in an ink not seen lately (a screen
// where every cell has its own colour), is blended without one.
constexpr std::size_t kGlyphsForATable = 3;

bool seen_lately(std::uint32_t colour) {
    // By a hash of the ink: one look, and an ink seen again soon after is mostly still there.
    static std::array<std::uint32_t, 4 * kBlendTables> seen{};
    std::uint32_t& slot = seen[(colour * 0x9e3779b1U) >> 26];
    if (slot == colour) {
        return true;
    }
    slot = colour;
    return false;
}
#endif

// `tabled`: whether the glyph's pixels over a plain background come from a blend table.
void blend(std::uint32_t* pixels, std::ptrdiff_t stride, const QRect& clip, const Sprite& sprite,
           int x, int y, std::uint32_t colour, [[maybe_unused]] bool tabled) {
    const int left = std::max(x, clip.left());
    const int top = std::max(y, clip.top());
    const int right = std::min(x + sprite.width, clip.right() + 1);
    const int bottom = std::min(y + sprite.height, clip.bottom() + 1);
    if (left >= right || top >= bottom) {
        return;
    }
    std::uint32_t* row = pixels + top * stride;
#if KORVAN_SSE2
    const InkOver ink(colour);
    // The pixel at the sprite's corner is nearly always the background the glyph lies on (a
    // sprite's corners are mostly uncovered, and its neighbours seldom reach it).
    const BlendTable* table = tabled ? &blend_table(colour, row[left]) : nullptr;
    const __m128i background =
        _mm_set1_epi32(static_cast<int>(table != nullptr ? table->background : 0));
#endif
    for (int py = top; py < bottom; ++py, row += stride) {
        const std::uint8_t* cover =
            sprite.coverage.data() + static_cast<std::ptrdiff_t>(py - y) * sprite.width - x;
        int px = left;
#if KORVAN_SSE2
        if (table == nullptr) {
            for (; px + 4 <= right; px += 4) {
                std::int32_t four = 0;
                std::memcpy(&four, cover + px, 4);
                ink.four(row + px, four);
            }
        }
        for (; px + 4 <= right; px += 4) {
            const __m128i destination = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + px));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(destination, background)) == 0xffff) {
                row[px] = table->out[cover[px]];
                row[px + 1] = table->out[cover[px + 1]];
                row[px + 2] = table->out[cover[px + 2]];
                row[px + 3] = table->out[cover[px + 3]];
                continue;
            }
            std::int32_t four = 0;
            std::memcpy(&four, cover + px, 4);
            ink.four(row + px, four);
        }
#endif
        for (; px < right; ++px) {
            const std::uint32_t c = cover[px];
            if (c != 0) {
                const std::uint32_t source = byte_mul(colour, c);
                row[px] = source + byte_mul(row[px], 255 - (source >> 24));
            }
        }
    }
}

} // namespace

std::optional<GlyphBlitter> GlyphBlitter::for_painter(QPainter& painter, const QRectF* clip) {
    QPaintDevice* device = painter.device();
    if (device == nullptr || device->devType() != QInternal::Image) {
        return std::nullopt;
    }
    auto* image = static_cast<QImage*>(device);
    if (image->format() != QImage::Format_ARGB32_Premultiplied &&
        image->format() != QImage::Format_RGB32) {
        return std::nullopt;
    }
    if (painter.compositionMode() != QPainter::CompositionMode_SourceOver) {
        return std::nullopt;
    }
    const QTransform transform = painter.deviceTransform();
    if (transform.type() > QTransform::TxScale || transform.m11() != transform.m22() ||
        !(transform.m11() > 0)) {
        return std::nullopt;
    }
    if (clip == nullptr && painter.hasClipping()) {
        return std::nullopt;
    }
    GlyphBlitter out;
    // Written to directly from here on: the painter's engine holds the image detached already.
    out.pixels_ = reinterpret_cast<std::uint32_t*>(image->bits());
    out.stride_ = image->bytesPerLine() / 4;
    out.scale_ = transform.m11();
    out.dx_ = transform.dx();
    out.dy_ = transform.dy();
    out.opacity_ = painter.opacity();
    out.clip_ = image->rect();
    if (clip != nullptr) {
        // The damage and the content masks lie on whole device pixels; rounding keeps to them.
        const QRectF mapped = transform.mapRect(*clip);
        const QRect device_clip(QPoint(static_cast<int>(std::lround(mapped.left())),
                                       static_cast<int>(std::lround(mapped.top()))),
                                QPoint(static_cast<int>(std::lround(mapped.right())) - 1,
                                       static_cast<int>(std::lround(mapped.bottom())) - 1));
        out.clip_ = out.clip_.intersected(device_clip);
    }
    return out;
}

void GlyphBlitter::draw(const QGlyphRun& run, QPointF origin, const QColor& colour) {
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    draw(run.rawFont(), glyphs.constData(), positions.constData(),
         static_cast<std::size_t>(std::min(glyphs.size(), positions.size())), origin, colour);
}

void GlyphBlitter::draw(const QRawFont& font, const quint32* glyphs, const QPointF* positions,
                        std::size_t count, QPointF origin, const QColor& colour) {
    if (clip_.isEmpty() || count == 0) {
        return;
    }
    // Drawn once a run, which on a screen of many colours is once a glyph or two.
    const QRgb rgba = colour.rgba();
    const int alpha =
        opacity_ == 1 ? qAlpha(rgba) : static_cast<int>(std::lround(qAlpha(rgba) * opacity_));
    if (alpha <= 0) {
        return;
    }
    const std::uint32_t premultiplied =
        qPremultiply(qRgba(qRed(rgba), qGreen(rgba), qBlue(rgba), alpha));
    FaceSprites& face = face_for(font, scale_);
#if KORVAN_SSE2
    const bool tabled = count >= kGlyphsForATable || seen_lately(premultiplied);
#else
    const bool tabled = false;
#endif
    for (std::size_t i = 0; i < count; ++i) {
        const qreal x = (origin.x() + positions[i].x()) * scale_ + dx_;
        const qreal y = (origin.y() + positions[i].y()) * scale_ + dy_;
        const qreal whole = std::floor(x);
        int column = static_cast<int>(whole);
        // As Qt picks a glyph's phase: the quarter at or below it, after a nudge of 1/64.
        int phase = static_cast<int>((x - whole + 1.0 / 64) * kPhases);
        if (phase == kPhases) {
            phase = 0;
            ++column;
        }
        const int row = static_cast<int>(std::floor(y + 0.5));
        const std::size_t key = std::size_t{glyphs[i]} * kPhases + static_cast<std::size_t>(phase);
        if (key >= face.slots.size()) {
            face.slots.resize(key + 1, 0);
        }
        if (face.slots[key] != 0 &&
            (row + face.bottom <= clip_.top() || row + face.top > clip_.bottom())) {
            continue;
        }
        if (face.slots[key] == 0) {
            if (face.sprites.size() >= kMostSpritesPerFace) {
                face.sprites.clear();
                std::fill(face.slots.begin(), face.slots.end(), 0);
            }
            face.sprites.push_back(make_sprite(face.font, glyphs[i], phase, scale_));
            face.slots[key] = static_cast<std::uint32_t>(face.sprites.size());
            const Sprite& made = face.sprites.back();
            if (made.width > 0) {
                face.top = std::min(face.top, made.top);
                face.bottom = std::max(face.bottom, made.top + made.height);
            }
        }
        const Sprite& sprite = face.sprites[face.slots[key] - 1];
        if (sprite.width > 0) {
            blend(pixels_, stride_, clip_, sprite, column + sprite.left, row + sprite.top,
                  premultiplied, tabled);
        }
    }
}

} // namespace korvan::ui
