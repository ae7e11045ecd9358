#include "text_impl.hpp"

#include <QByteArray>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QRawFont>
#include <QStringList>
#include <QTextOption>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

namespace korvan::ui {

namespace {

// Qt takes whole pixel sizes; the views use whole sizes (11, 13, 14 px...), so rounding changes
// nothing for them and keeps a size given in rems close.
int pixel_size(float font_size) {
    return std::max(1, static_cast<int>(std::lround(font_size)));
}

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::size_t hash_combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The float's bits, both zeros alike since they compare equal (std::hash<float> hashes the bytes
// through a general byte hash, a cost paid for every float of every key looked up).
std::size_t hash_float(float value) {
    return value == 0.0f ? 0 : std::bit_cast<std::uint32_t>(value);
}

std::size_t hash_colour(const Hsla& c) {
    return hash_combine(hash_combine(hash_float(c.h), hash_float(c.s)),
                        hash_combine(hash_float(c.l), hash_float(c.a)));
}

std::size_t hash_run(const TextRun& run) {
    std::size_t seed = run.len;
    seed = hash_combine(seed, std::hash<std::string>{}(run.font.family));
    seed = hash_combine(seed, hash_float(run.font.weight));
    seed = hash_combine(seed, static_cast<std::size_t>(run.font.style));
    seed = hash_combine(seed, hash_colour(run.color));
    seed = hash_combine(seed, run.background ? hash_colour(*run.background) : 1);
    seed = hash_combine(seed, run.underline ? hash_colour(run.underline->color) : 2);
    seed = hash_combine(seed, run.strikethrough ? hash_colour(run.strikethrough->color) : 3);
    return seed;
}

// Byte offsets of `text` at every UTF-16 index of its QString form (invalid UTF-8 bytes become
// one U+FFFD each, as QString::fromUtf8 does).
std::vector<std::uint32_t> utf16_to_byte_table(std::string_view text) {
    std::vector<std::uint32_t> table;
    table.reserve(text.size() + 1);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = 3;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            length = 2;
        }
        bool valid = i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (!valid || lead >= 0xF5 || (lead >= 0x80 && lead < 0xC2)) {
            length = 1;
        }
        table.push_back(static_cast<std::uint32_t>(i));
        if (length == 4) {
            table.push_back(static_cast<std::uint32_t>(i)); // the low surrogate
        }
        i += length;
    }
    table.push_back(static_cast<std::uint32_t>(text.size()));
    return table;
}

// What glyphs of `font` at these places cover: their boxes together (Qt gives them in whole
// pixels, rounded out).
QRectF glyph_ink(const QRawFont& font, const QList<quint32>& glyphs,
                 const QList<QPointF>& positions) {
    QRectF ink;
    for (qsizetype i = 0; i < std::min(glyphs.size(), positions.size()); ++i) {
        const QRectF box = font.boundingRect(glyphs[i]);
        if (!box.isEmpty()) {
            ink |= box.translated(positions[i]);
        }
    }
    return ink;
}

// What a run's underline and strikethrough cover, as draw_shaped_line paints them from the
// baseline `baseline` below the top of the line's box.
QRectF decoration_ink(const ShapedLine::Impl::Run& run, float baseline) {
    QRectF ink;
    const float width = run.x_end - run.x_start;
    if (run.underline) {
        const float y = baseline + std::max(1.0f, run.underline_offset);
        // A wave swings by at least a pixel either way, and reaches a step past the run.
        const float reach = run.underline->thickness / 2 +
                            (run.underline->wavy ? std::max(1.0f, run.underline->thickness) : 0);
        ink |= QRectF(run.x_start, y - reach, width + (run.underline->wavy ? 2 : 0), 2 * reach);
    }
    if (run.strikethrough) {
        const float y = baseline - run.strikeout_offset;
        ink |= QRectF(run.x_start, y - run.strikethrough->thickness / 2, width,
                      run.strikethrough->thickness);
    }
    return ink;
}

} // namespace

QFont to_qfont(const Font& font, float font_size) {
    QFont qfont;
    QStringList families;
    families.push_back(to_qstring(font.family));
    for (const std::string& fallback : font.fallbacks) {
        families.push_back(to_qstring(fallback));
    }
    qfont.setFamilies(families);
    qfont.setPixelSize(pixel_size(font_size));
    qfont.setWeight(static_cast<QFont::Weight>(std::clamp(static_cast<int>(font.weight), 1, 1000)));
    qfont.setStyle(font.style == FontStyle::Italic ? QFont::StyleItalic : QFont::StyleNormal);
    // Unhinted outlines keep advances fractional and the same at every scale factor.
    qfont.setHintingPreference(QFont::PreferNoHinting);
    return qfont;
}

int ShapedLine::Impl::utf16_of_byte(std::size_t byte) const {
    const auto it = std::lower_bound(byte_of_utf16.begin(), byte_of_utf16.end(), byte);
    return static_cast<int>(it - byte_of_utf16.begin());
}

QGlyphRun ShapedLine::Impl::glyph_run(const GlyphGroup& group) const {
    QGlyphRun glyphs;
    glyphs.setRawFont(group.font);
    glyphs.setRawData(glyph_indexes.data() + group.start, glyph_positions.data() + group.start,
                      static_cast<int>(group.count));
    return glyphs;
}

QList<QGlyphRun> ShapedLine::Impl::glyph_runs(const Run& run) const {
    if (grid.empty()) {
        return run.glyphs;
    }
    QList<QGlyphRun> out;
    for (std::uint32_t g = run.first_group; g < run.first_group + run.group_count; ++g) {
        out.push_back(glyph_run(groups[g]));
    }
    return out;
}

Bounds ShapedLine::paint_bounds(Point origin, float line_height) const {
    if (!impl_) {
        return {};
    }
    float left = origin.x;
    float top = origin.y;
    float right = origin.x + impl_->width;
    float bottom = origin.y + line_height;
    if (!impl_->ink.isEmpty()) {
        const float box_top = origin.y + (line_height - (impl_->ascent + impl_->descent)) / 2;
        const QRectF& ink = impl_->ink;
        left = std::min(left, origin.x + static_cast<float>(ink.left()) - kInkRoom);
        right = std::max(right, origin.x + static_cast<float>(ink.right()) + kInkRoom);
        top = std::min(top, box_top + static_cast<float>(ink.top()) - kInkRoom);
        bottom = std::max(bottom, box_top + static_cast<float>(ink.bottom()) + kInkRoom);
    }
    return Bounds::from_corners({left, top}, {right, bottom});
}

bool ShapedLine::is_incomplete() const {
    return impl_ && impl_->incomplete;
}

bool ShapedLine::uses_fallback_fonts() const {
    return impl_ && impl_->fallback;
}

float ShapedLine::width() const {
    return impl_ ? impl_->width : 0;
}
float ShapedLine::ascent() const {
    return impl_ ? impl_->ascent : 0;
}
float ShapedLine::descent() const {
    return impl_ ? impl_->descent : 0;
}
float ShapedLine::font_size() const {
    return impl_ ? impl_->font_size : 0;
}
std::size_t ShapedLine::len() const {
    return impl_ ? impl_->text.size() : 0;
}

const std::string& ShapedLine::text() const {
    static const std::string empty;
    return impl_ ? impl_->text : empty;
}

float ShapedLine::x_for_index(std::size_t index) const {
    if (!impl_ || index >= impl_->text.size()) {
        return width();
    }
    if (!impl_->layout) {
        for (const GridCluster& cluster : impl_->grid) {
            if (cluster.start >= index) {
                return static_cast<float>(cluster.column) * impl_->cell_width;
            }
        }
        return width();
    }
    const QTextLine line = impl_->layout->lineAt(0);
    return static_cast<float>(line.cursorToX(impl_->utf16_of_byte(index)));
}

std::size_t ShapedLine::closest_index_for_x(float x) const {
    if (!impl_ || x >= impl_->width) {
        return len();
    }
    if (!impl_->layout) {
        for (const GridCluster& cluster : impl_->grid) {
            const float left = static_cast<float>(cluster.column) * impl_->cell_width;
            const float right = left + static_cast<float>(cluster.columns) * impl_->cell_width;
            if (x < (left + right) / 2) {
                return cluster.start;
            }
        }
        return len();
    }
    const QTextLine line = impl_->layout->lineAt(0);
    const int position = line.xToCursor(x, QTextLine::CursorBetweenCharacters);
    return impl_->byte_of_utf16[static_cast<std::size_t>(
        std::clamp<int>(position, 0, static_cast<int>(impl_->byte_of_utf16.size()) - 1))];
}

std::optional<std::size_t> ShapedLine::index_for_x(float x) const {
    if (!impl_ || x >= impl_->width) {
        return std::nullopt;
    }
    if (x < 0) {
        return 0;
    }
    if (!impl_->layout) {
        std::size_t found = 0;
        for (const GridCluster& cluster : impl_->grid) {
            if (static_cast<float>(cluster.column) * impl_->cell_width <= x) {
                found = cluster.start;
            }
        }
        return found;
    }
    const QTextLine line = impl_->layout->lineAt(0);
    const int position = line.xToCursor(x, QTextLine::CursorOnCharacter);
    return impl_->byte_of_utf16[static_cast<std::size_t>(
        std::clamp<int>(position, 0, static_cast<int>(impl_->byte_of_utf16.size()) - 2))];
}

struct TextSystem::CacheKey {
    std::string text;
    float font_size = 0;
    std::vector<TextRun> runs;
};

struct CacheKeyView {
    std::string_view text;
    float font_size = 0;
    std::span<const TextRun> runs;
};

struct TextSystem::CacheKeyHash {
    using is_transparent = void;
    std::size_t operator()(const CacheKeyView& key) const {
        std::size_t seed = std::hash<std::string_view>{}(key.text);
        seed = hash_combine(seed, hash_float(key.font_size));
        for (const TextRun& run : key.runs) {
            seed = hash_combine(seed, hash_run(run));
        }
        return seed;
    }
    std::size_t operator()(const CacheKey& key) const {
        return (*this)(CacheKeyView{key.text, key.font_size, key.runs});
    }
};

namespace {

struct CacheKeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::string_view(a.text) == std::string_view(b.text) && a.font_size == b.font_size &&
               std::equal(a.runs.begin(), a.runs.end(), b.runs.begin(), b.runs.end());
    }
};

// A text measured in one font at one width (wrapped, or cut to fit).
struct MeasureKey {
    std::string text;
    Font font;
    float font_size = 0;
    float width = 0;
};

struct MeasureKeyView {
    std::string_view text;
    const Font& font;
    float font_size = 0;
    float width = 0;
};

struct MeasureKeyHash {
    using is_transparent = void;
    std::size_t operator()(const MeasureKeyView& key) const {
        std::size_t seed = std::hash<std::string_view>{}(key.text);
        seed = hash_combine(seed, std::hash<std::string>{}(key.font.family));
        seed = hash_combine(seed, hash_float(key.font.weight));
        seed = hash_combine(seed, static_cast<std::size_t>(key.font.style));
        seed = hash_combine(seed, hash_float(key.font_size));
        return hash_combine(seed, hash_float(key.width));
    }
    std::size_t operator()(const MeasureKey& key) const {
        return (*this)(MeasureKeyView{key.text, key.font, key.font_size, key.width});
    }
};

struct MeasureKeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return a.font_size == b.font_size && a.width == b.width &&
               std::string_view(a.text) == std::string_view(b.text) && a.font == b.font;
    }
};

// What this frame and the last one asked for: an entry that two frames in a row did not ask for
// is dropped when the second one ends.
template <class Key, class Value, class Hash, class Equal>
struct FrameCache {
    using Map = std::unordered_map<Key, Value, Hash, Equal>;
    Map current;
    Map previous;

    template <class View>
    const Value* find(const View& key) {
        if (const auto it = current.find(key); it != current.end()) {
            return &it->second;
        }
        if (const auto it = previous.find(key); it != previous.end()) {
            return &current.insert(previous.extract(it)).position->second;
        }
        return nullptr;
    }
    const Value& insert(Key key, Value value) {
        return current.insert_or_assign(std::move(key), std::move(value)).first->second;
    }
    void finish_frame() {
        previous = std::move(current);
        current.clear();
    }
    // A frame that drew only part of the window: what the rest used stays, unless what this
    // part keeps adding (a pane streaming output) has outgrown it.
    void finish_partial_frame() {
        constexpr std::size_t allowance = 512;
        if (current.size() > previous.size() + allowance) {
            finish_frame();
        }
    }
    void clear() {
        current.clear();
        previous.clear();
    }
    std::size_t size() const { return current.size() + previous.size(); }
};

} // namespace

struct TextSystem::Cache {
    FrameCache<CacheKey, ShapedLine, CacheKeyHash, CacheKeyEqual> lines;
    // Wrapping and truncation lay the text out through Qt each time; a view measures the same
    // texts at the same widths frame after frame (a flex layout asks for each text's min-content
    // width too), so both keep what the last frame measured.
    FrameCache<MeasureKey, std::vector<WrappedLine>, MeasureKeyHash, MeasureKeyEqual> wraps;
    FrameCache<MeasureKey, std::string, MeasureKeyHash, MeasureKeyEqual> truncations;
    // How many times text was laid out through Qt, for tests.
    std::uint64_t layouts_made = 0;
    // The last advance asked for: a terminal asks for its cell width every frame, and font
    // metrics cost a font lookup each time. Forgotten when fonts are added.
    struct Advance {
        Font font;
        float font_size = 0;
        char32_t character = 0;
        std::expected<float, TextError> value;
    };
    std::optional<Advance> last_advance;
};

// ---- Grid runs ----

namespace {

// Whether a cluster asks for emoji presentation: a variation selector 16, or a first character
// that is drawn as an emoji by default (the wide pictographs, regional indicators and the
// Emoji_Presentation characters of the older symbol blocks). A variation selector 15 asks for
// text.
bool has_emoji_presentation(std::string_view cluster, std::uint8_t columns) {
    const QString text = to_qstring(cluster);
    if (text.contains(QChar(0xFE0F))) {
        return true;
    }
    if (text.contains(QChar(0xFE0E)) || text.isEmpty()) {
        return false;
    }
    const char32_t first = text.at(0).isHighSurrogate() && text.size() > 1
                               ? QChar::surrogateToUcs4(text.at(0), text.at(1))
                               : text.at(0).unicode();
    if (first >= 0x1F000 && first <= 0x1FAFF) {
        return columns == 2;
    }
    static constexpr std::pair<char32_t, char32_t> symbols[] = {
        {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE},
        {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1},
        {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4},
        {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD},
        {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E},
        {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
        {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
    };
    for (const auto& [from, to] : symbols) {
        if (first >= from && first <= to) {
            return true;
        }
    }
    return false;
}

constexpr auto kGridShapingPerFrame = std::chrono::milliseconds(4);

// The first installed colour emoji family, looked up once.
const QString& colour_emoji_family() {
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        for (const char* name : {"Noto Color Emoji", "Twemoji", "JoyPixels", "Apple Color Emoji",
                                 "Segoe UI Emoji", "EmojiOne Color"}) {
            if (installed.contains(QString::fromLatin1(name), Qt::CaseInsensitive)) {
                return QString::fromLatin1(name);
            }
        }
        return QString();
    }();
    return family;
}

// A cluster's glyphs in one font, placed from the cluster's origin at the top of its line (y
// holds the ascent of the grid font).
struct ClusterGlyphs {
    struct Part {
        QRawFont font;
        QList<quint32> indexes;
        QList<QPointF> positions;
        // In the face's own font (set as the face takes the glyphs in).
        bool own = false;
    };
    std::vector<Part> parts;
    // What its glyphs cover, from the cluster's origin at the top of its line.
    QRectF ink;
    // No glyph of it covers a pixel (a space): lines leave it out.
    bool blank = false;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

struct GridFace {
    Font font;
    float font_size = 0;
    QFont qfont;
    QRawFont raw;
    QFont emoji_qfont;
    float ascent = 0;
    float descent = 0;
    float underline_offset = 1;
    float strikeout_offset = 0;
    std::unordered_map<std::string, ClusterGlyphs, StringHash, std::equal_to<>> clusters;
    // The entries of `clusters` for single ASCII bytes, most of any terminal's text, found
    // without hashing; emptied with it.
    std::array<const ClusterGlyphs*, 128> ascii{};

    const ClusterGlyphs* find(std::string_view key) {
        const bool single = key.size() == 1 && static_cast<unsigned char>(key[0]) < 128;
        if (single) {
            if (const ClusterGlyphs* known = ascii[static_cast<unsigned char>(key[0])]) {
                return known;
            }
        }
        const auto found = clusters.find(key);
        if (found == clusters.end()) {
            return nullptr;
        }
        if (single) {
            ascii[static_cast<unsigned char>(key[0])] = &found->second;
        }
        return &found->second;
    }
    void insert(std::string_view key, ClusterGlyphs glyphs) {
        for (ClusterGlyphs::Part& part : glyphs.parts) {
            part.own = part.font == raw;
            glyphs.ink |= glyph_ink(part.font, part.indexes, part.positions);
        }
        glyphs.blank = glyphs.ink.isEmpty();
        clusters.emplace(std::string(key), std::move(glyphs));
    }
    void clear() {
        clusters.clear();
        ascii.fill(nullptr);
    }
    // Bounded, whichever font a cluster's glyphs come from: a stream of ever new clusters
    // (random bytes, a page of ideographs) starts the face afresh. Whether it did.
    bool make_room(std::size_t count) {
        if (clusters.size() + count <= TextSystem::kMostGridClustersPerFace) {
            return false;
        }
        clear();
        return true;
    }
};

// Shapes clusters in one text layout, each apart from its neighbours (a zero-width non-joiner
// between them keeps ligatures and joining from crossing them), and hands each its glyphs placed
// from its own origin.
std::vector<ClusterGlyphs>
shape_clusters(const QFont& font, const std::vector<std::string_view>& clusters, float ascent) {
    QString text;
    std::vector<std::pair<int, int>> ranges;
    for (const std::string_view cluster : clusters) {
        if (!text.isEmpty()) {
            text += QChar(0x200C);
        }
        const QString part = to_qstring(cluster);
        ranges.emplace_back(static_cast<int>(text.size()), static_cast<int>(part.size()));
        text += part;
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(1.0e7);
        line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
    std::vector<ClusterGlyphs> out(clusters.size());
    if (!line.isValid()) {
        return out;
    }
    const qreal shift = ascent - line.ascent();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto [from, length] = ranges[i];
        const qreal x = line.cursorToX(from);
        for (const QGlyphRun& run : layout.glyphRuns(from, length)) {
            ClusterGlyphs::Part part{run.rawFont(), run.glyphIndexes(), run.positions(), false};
            for (QPointF& position : part.positions) {
                position.rx() -= x;
                position.ry() += shift;
            }
            out[i].parts.push_back(std::move(part));
        }
    }
    return out;
}

// Every installed font at the grid's size, monospaced families first and the colour emoji font
// last, opened once; `loads` counts the fonts opened.
const std::vector<QRawFont>& installed_fonts(float font_size, std::uint64_t& loads) {
    static std::vector<QRawFont> fonts;
    static float opened_at = 0;
    if (opened_at != font_size) {
        fonts.clear();
        opened_at = font_size;
        QStringList families = QFontDatabase::families();
        std::stable_sort(families.begin(), families.end(), [](const QString& a, const QString& b) {
            const auto rank = [](const QString& family) {
                if (family == colour_emoji_family()) {
                    return 2;
                }
                return family.contains("Mono", Qt::CaseInsensitive) ? 0 : 1;
            };
            return rank(a) < rank(b);
        });
        for (const QString& family : families) {
            QFont font(family);
            font.setPixelSize(pixel_size(font_size));
            font.setStyleStrategy(QFont::NoFontMerging);
            QRawFont raw = QRawFont::fromFont(font);
            ++loads;
            if (raw.isValid()) {
                fonts.push_back(std::move(raw));
            }
        }
    }
    return fonts;
}

// The glyphs of a cluster with a character the grid font lacks, from the first installed font
// that has all of its characters (shaped in that font alone), or the grid font's missing-glyph
// box when none has. The font system's own fallback would load every fallback font in turn for
// the character's script (a tenth of a second a script and style with many fonts installed),
// and a flood of random bytes meets a new script every few lines. None when the grid font has
// every character.
std::optional<ClusterGlyphs> fallback_glyphs(std::string_view cluster, const QRawFont& grid_font,
                                             float font_size, float ascent, std::uint64_t& loads) {
    const QString text = to_qstring(cluster);
    const QList<uint> characters = text.toUcs4();
    const auto has_all = [&](const QRawFont& font) {
        return std::all_of(characters.begin(), characters.end(),
                           [&](uint c) { return font.supportsCharacter(c); });
    };
    if (characters.isEmpty() || has_all(grid_font)) {
        return std::nullopt;
    }
    for (const QRawFont& font : installed_fonts(font_size, loads)) {
        if (!has_all(font)) {
            continue;
        }
        if (characters.size() == 1) {
            ClusterGlyphs glyphs;
            glyphs.parts.push_back(
                {font, font.glyphIndexesForString(text), {QPointF(0, ascent)}, false});
            return glyphs;
        }
        QFont alone(font.familyName());
        alone.setPixelSize(pixel_size(font_size));
        alone.setStyleStrategy(QFont::NoFontMerging);
        return std::move(shape_clusters(alone, {cluster}, ascent)[0]);
    }
    ClusterGlyphs box;
    box.parts.push_back({grid_font, {0}, {QPointF(0, ascent)}, false});
    return box;
}

// A style of a grid line being shaped: its face, and the byte where its text ends.
struct GridStyle {
    GridFace* face;
    std::size_t end;
};

// A cluster of a grid line being shaped: its style, and its glyphs if they were known.
struct ResolvedCluster {
    std::uint32_t style;
    const ClusterGlyphs* glyphs;
};

// A glyph of a grid run being shaped, by the place of its font among the run's fonts.
struct GatheredGlyph {
    std::uint32_t group;
    quint32 index;
    QPointF position;
};

} // namespace

struct TextSystem::GlyphCache {
    std::vector<std::unique_ptr<GridFace>> faces;
    // Room reused from line to line while shaping.
    std::vector<GridStyle> styled;
    std::vector<GatheredGlyph> gathered;
    // The fonts of the run being gathered, held by the faces and their clusters.
    std::vector<const QRawFont*> run_fonts;
    std::vector<ResolvedCluster> resolved;
    GridFace* last = nullptr;
    std::uint64_t shaped = 0;
    // Fonts opened for grid faces and their fallbacks.
    std::uint64_t fonts_loaded = 0;
    // Time spent this frame shaping clusters not seen before.
    std::chrono::steady_clock::duration shaping_this_frame{};

    GridFace* find(const Font& font, float font_size) {
        // Asked once a run: weight and style, which tell a row's faces apart, before the names.
        const auto holds = [&](const GridFace& face) {
            return face.font_size == font_size && face.font.weight == font.weight &&
                   face.font.style == font.style && face.font == font;
        };
        if (last && holds(*last)) {
            return last;
        }
        for (const auto& face : faces) {
            if (holds(*face)) {
                last = face.get();
                return last;
            }
        }
        return nullptr;
    }

    GridFace& face(const Font& font, float font_size) {
        if (GridFace* found = find(font, font_size)) {
            return *found;
        }
        auto made = std::make_unique<GridFace>();
        made->font = font;
        made->font_size = font_size;
        made->qfont = to_qfont(font, font_size);
        made->raw = QRawFont::fromFont(made->qfont);
        ++fonts_loaded;
        const QFontMetricsF metrics(made->qfont);
        made->ascent = static_cast<float>(metrics.ascent());
        made->descent = static_cast<float>(metrics.descent());
        made->underline_offset = static_cast<float>(metrics.underlinePos());
        made->strikeout_offset = static_cast<float>(metrics.strikeOutPos());
        // The emoji font alone: a cluster it has no glyph for goes back to the grid font.
        made->emoji_qfont = made->qfont;
        if (!colour_emoji_family().isEmpty()) {
            made->emoji_qfont.setFamilies({colour_emoji_family()});
            made->emoji_qfont.setStyleStrategy(QFont::NoFontMerging);
        }
        // The fallback fonts are opened with the first face of a size, before any output can
        // need them in the middle of a flood.
        (void)installed_fonts(font_size, fonts_loaded);
        faces.push_back(std::move(made));
        last = faces.back().get();
        return *last;
    }
};

ShapedLine TextSystem::shape_grid(std::string_view text, std::span<const GridCluster> clusters,
                                  float cell_width, float font_size, const TextRun& style) {
    return shape_grid(std::string(text), std::vector<GridCluster>(clusters.begin(), clusters.end()),
                      cell_width, font_size, std::span<const TextRun>(&style, 1));
}

ShapedLine TextSystem::shape_grid(std::string&& owned_text,
                                  std::vector<GridCluster>&& owned_clusters, float cell_width,
                                  float font_size, const TextRun& style) {
    return shape_grid(std::move(owned_text), std::move(owned_clusters), cell_width, font_size,
                      std::span<const TextRun>(&style, 1));
}

ShapedLine TextSystem::shape_grid(std::string&& owned_text,
                                  std::vector<GridCluster>&& owned_clusters, float cell_width,
                                  float font_size, std::span<const TextRun> styles) {
    auto impl = std::make_shared<ShapedLine::Impl>();
    impl->text = std::move(owned_text);
    impl->font_size = font_size;
    impl->cell_width = cell_width;
    impl->grid = std::move(owned_clusters);
    // The line's own copies, which live as long as it does.
    const std::string_view text = impl->text;
    const std::span<const GridCluster> clusters = impl->grid;
    std::uint32_t end_column = 0;
    for (const GridCluster& cluster : clusters) {
        end_column = std::max(end_column, cluster.column + cluster.columns);
    }
    impl->width = static_cast<float>(end_column) * cell_width;
    if (styles.empty()) {
        return ShapedLine(std::move(impl));
    }

    // Each style's face, and where its bytes end (the last one takes whatever is left).
    std::vector<GridStyle>& styled = glyphs_->styled;
    styled.clear();
    std::size_t byte = 0;
    for (std::size_t i = 0; i < styles.size(); ++i) {
        byte =
            i + 1 == styles.size() ? std::numeric_limits<std::size_t>::max() : byte + styles[i].len;
        styled.push_back({&glyphs_->face(styles[i].font, font_size), byte});
    }
    // Clusters come mostly in the order of their text: the style of the last one, or the next,
    // is tried before a search.
    std::size_t cursor = 0;
    const auto style_of = [&](const GridCluster& cluster) {
        const std::size_t at = cluster.start;
        const auto holds = [&](std::size_t style) {
            return at < styled[style].end && (style == 0 || at >= styled[style - 1].end);
        };
        if (holds(cursor)) {
            return cursor;
        }
        if (cursor + 1 < styled.size() && holds(cursor + 1)) {
            return ++cursor;
        }
        cursor = static_cast<std::size_t>(
            std::upper_bound(styled.begin(), styled.end(), at,
                             [](std::size_t a, const GridStyle& s) { return a < s.end; }) -
            styled.begin());
        return cursor;
    };
    // Each cluster's style and glyphs as first looked up; glyphs missing then are looked up again
    // once shaped, all of them if a face started afresh meanwhile.
    std::vector<ResolvedCluster>& resolved = glyphs_->resolved;
    resolved.clear();
    resolved.reserve(clusters.size());
    bool face_cleared = false;
    const GridFace& line_face = *styled.front().face;
    impl->ascent = line_face.ascent;
    impl->descent = line_face.descent;

    // Clusters not seen before in their face are shaped first, in one layout per face and font.
    struct Missing {
        GridFace* face;
        std::vector<std::string_view> clusters[2];
    };
    std::vector<Missing> missing;
    for (const GridCluster& cluster : clusters) {
        const std::size_t style = style_of(cluster);
        resolved.push_back(ResolvedCluster{static_cast<std::uint32_t>(style), nullptr});
        if (cluster.start >= text.size()) {
            continue;
        }
        GridFace& face = *styled[style].face;
        const std::string_view key = text.substr(cluster.start, cluster.len);
        if (const ClusterGlyphs* found = face.find(key)) {
            resolved.back().glyphs = found;
            continue;
        }
        const bool emoji = has_emoji_presentation(key, cluster.columns);
        auto entry = std::find_if(missing.begin(), missing.end(),
                                  [&](const Missing& m) { return m.face == &face; });
        if (entry == missing.end()) {
            missing.push_back(Missing{&face, {}});
            entry = missing.end() - 1;
        }
        auto& batch = entry->clusters[emoji ? 1 : 0];
        if (std::find(batch.begin(), batch.end(), key) == batch.end()) {
            batch.push_back(key);
        }
    }
    // New clusters (a first use of a fallback font loads it) get a few milliseconds a frame;
    // the rest are left out of this line, which says so, and come in later frames.
    const auto out_of_time = [&] {
        if (glyphs_->shaping_this_frame > kGridShapingPerFrame) {
            impl->incomplete = true;
            return true;
        }
        return false;
    };
    for (Missing& entry : missing) {
        GridFace& face = *entry.face;
        // Clusters with a character the grid font lacks take their glyphs from a fallback font,
        // one by one; the others are shaped in the grid font below.
        std::vector<std::string_view>& text_batch = entry.clusters[0];
        std::size_t in_grid_font = 0;
        for (std::size_t i = 0; i < text_batch.size(); ++i) {
            if (out_of_time()) {
                break;
            }
            const auto started = std::chrono::steady_clock::now();
            if (auto glyphs = fallback_glyphs(text_batch[i], face.raw, font_size, face.ascent,
                                              glyphs_->fonts_loaded)) {
                face_cleared = face.make_room(1) || face_cleared;
                face.insert(text_batch[i], std::move(*glyphs));
                ++glyphs_->shaped;
            } else {
                text_batch[in_grid_font++] = text_batch[i];
            }
            glyphs_->shaping_this_frame += std::chrono::steady_clock::now() - started;
        }
        text_batch.resize(in_grid_font);
        for (int emoji = 0; emoji < 2; ++emoji) {
            std::vector<std::string_view>& batch = entry.clusters[emoji];
            if (batch.empty() || out_of_time()) {
                continue;
            }
            const auto started = std::chrono::steady_clock::now();
            face_cleared = face.make_room(batch.size()) || face_cleared;
            std::vector<ClusterGlyphs> shaped =
                shape_clusters(emoji == 1 ? face.emoji_qfont : face.qfont, batch, face.ascent);
            glyphs_->shaped += shaped.size();
            for (std::size_t i = 0; i < shaped.size(); ++i) {
                const ClusterGlyphs& glyphs = shaped[i];
                const bool lacks_glyph =
                    glyphs.parts.empty() || std::any_of(glyphs.parts.begin(), glyphs.parts.end(),
                                                        [](const ClusterGlyphs::Part& part) {
                                                            return part.indexes.contains(0);
                                                        });
                if (emoji == 1 && lacks_glyph) {
                    shaped[i] = std::move(shape_clusters(face.qfont, {batch[i]}, face.ascent)[0]);
                }
                face.insert(batch[i], std::move(shaped[i]));
            }
            glyphs_->shaping_this_frame += std::chrono::steady_clock::now() - started;
        }
    }

    // One run per stretch of clusters in one style; within it one group of glyphs per font, in
    // the order the fonts first appear. A run's glyphs in its own font, nearly all of them, go
    // straight into the line's arrays; the others are gathered apart and laid in after them,
    // group by group.
    std::vector<GatheredGlyph>& gathered = glyphs_->gathered;
    std::vector<const QRawFont*>& run_fonts = glyphs_->run_fonts;
    gathered.clear();
    run_fonts.clear();
    impl->glyph_indexes.reserve(clusters.size());
    impl->glyph_positions.reserve(clusters.size());
    // Mostly one run, and one group, a style.
    impl->runs.reserve(styles.size());
    impl->groups.reserve(styles.size());
    // Where the open run's glyphs in its own font begin in the line's arrays.
    std::uint32_t run_start = 0;
    // What the open run's glyphs cover, from the line's origin before the run's shift.
    constexpr qreal kNoInk = std::numeric_limits<qreal>::max();
    qreal ink_left = kNoInk;
    qreal ink_top = kNoInk;
    qreal ink_right = -kNoInk;
    qreal ink_bottom = -kNoInk;
    const auto finish_run = [&](std::size_t style, std::uint32_t first_column,
                                std::uint32_t last_column) {
        const GridFace& face = *styled[style].face;
        const TextRun& source = styles[style];
        ShapedLine::Impl::Run run;
        run.first_group = static_cast<std::uint32_t>(impl->groups.size());
        for (std::uint32_t g = 0; g < run_fonts.size(); ++g) {
            ShapedLine::Impl::GlyphGroup group;
            // The first group is always the run's own font, the others are found apart from it.
            // The first group's glyphs went straight into the line's arrays.
            group.start =
                g == 0 ? run_start : static_cast<std::uint32_t>(impl->glyph_indexes.size());
            group.fallback = g != 0;
            if (g != 0) {
                for (const GatheredGlyph& glyph : gathered) {
                    if (glyph.group == g) {
                        impl->glyph_indexes.push_back(glyph.index);
                        impl->glyph_positions.push_back(glyph.position);
                    }
                }
            }
            group.count = static_cast<std::uint32_t>(impl->glyph_indexes.size()) - group.start;
            if (group.count == 0) {
                continue;
            }
            group.font = *run_fonts[g];
            impl->fallback = impl->fallback || group.fallback;
            impl->groups.push_back(std::move(group));
        }
        run.group_count = static_cast<std::uint32_t>(impl->groups.size()) - run.first_group;
        gathered.clear();
        run_fonts.clear();
        run.color = source.color;
        if (impl->runs.empty() || !(impl->runs.back().color == source.color)) {
            const Rgba8 c = source.color.to_rgba8();
            run.ink = QColor(c.r, c.g, c.b, c.a);
        } else {
            run.ink = impl->runs.back().ink;
        }
        run.background = source.background;
        run.underline = source.underline;
        run.strikethrough = source.strikethrough;
        run.x_start = static_cast<float>(first_column) * cell_width;
        run.x_end = static_cast<float>(last_column) * cell_width;
        run.underline_offset = face.underline_offset;
        run.strikeout_offset = face.strikeout_offset;
        // The run's glyphs sit in the line's box as they would in a box of the run's own face.
        run.shift = ((impl->ascent + impl->descent) - (face.ascent + face.descent)) / 2;
        run.baseline_shift = run.shift + face.ascent - impl->ascent;
        if (ink_left < ink_right) {
            impl->ink |= QRectF(QPointF(ink_left, ink_top + run.shift),
                                QPointF(ink_right, ink_bottom + run.shift));
        }
        impl->ink |= decoration_ink(run, impl->ascent + run.baseline_shift);
        impl->runs.push_back(std::move(run));
    };
    std::size_t run_style = 0;
    std::uint32_t run_first = 0;
    std::uint32_t run_last = 0;
    bool in_run = false;
    for (std::size_t c = 0; c < clusters.size(); ++c) {
        const GridCluster& cluster = clusters[c];
        const std::size_t style = resolved[c].style;
        if (in_run && style != run_style) {
            finish_run(run_style, run_first, run_last);
            in_run = false;
        }
        if (!in_run) {
            in_run = true;
            run_fonts.clear();
            run_fonts.push_back(&styled[style].face->raw);
            run_start = static_cast<std::uint32_t>(impl->glyph_indexes.size());
            run_style = style;
            run_first = cluster.column;
            run_last = cluster.column;
            ink_left = ink_top = kNoInk;
            ink_right = ink_bottom = -kNoInk;
        }
        run_first = std::min(run_first, cluster.column);
        run_last = std::max(run_last, cluster.column + cluster.columns);
        if (cluster.start >= text.size()) {
            continue;
        }
        const ClusterGlyphs* found = resolved[c].glyphs;
        if (found == nullptr || face_cleared) {
            found = styled[style].face->find(text.substr(cluster.start, cluster.len));
        }
        if (found == nullptr) {
            // Left for a later frame, or dropped when the face started afresh for a batch after
            // this cluster's: either way the line lacks it and is built again.
            impl->incomplete = true;
            continue;
        }
        // Nothing to draw (spaces): no glyph is looked up, placed or blended for it.
        if (found->blank) {
            continue;
        }
        const qreal x = static_cast<qreal>(cluster.column) * cell_width;
        ink_left = std::min(ink_left, x + found->ink.left());
        ink_right = std::max(ink_right, x + found->ink.right());
        ink_top = std::min(ink_top, found->ink.top());
        ink_bottom = std::max(ink_bottom, found->ink.bottom());
        for (const ClusterGlyphs::Part& part : found->parts) {
            // A part in the face's own font is in the run's first group: the run's style
            // found it in that face.
            std::uint32_t group = 0;
            if (!part.own) {
                group = 1;
                while (group < run_fonts.size() && !(*run_fonts[group] == part.font)) {
                    ++group;
                }
                if (group == run_fonts.size()) {
                    run_fonts.push_back(&part.font);
                }
            }
            const qsizetype count = std::min(part.indexes.size(), part.positions.size());
            for (qsizetype i = 0; i < count; ++i) {
                const QPointF position(part.positions[i].x() + x, part.positions[i].y());
                if (group == 0) {
                    impl->glyph_indexes.push_back(part.indexes[i]);
                    impl->glyph_positions.push_back(position);
                } else {
                    gathered.push_back(GatheredGlyph{group, part.indexes[i], position});
                }
            }
        }
    }
    if (in_run) {
        finish_run(run_style, run_first, run_last);
    }
    return ShapedLine(std::move(impl));
}

std::uint64_t TextSystem::grid_clusters_shaped() const {
    return glyphs_->shaped;
}

bool TextSystem::grid_face_ready(const Font& font, float font_size) const {
    return glyphs_->find(font, font_size) != nullptr;
}

void TextSystem::prepare_grid(const Font& font, float font_size) {
    if (grid_face_ready(font, font_size)) {
        return;
    }
    // Printable ASCII and the space, one cluster a cell, shaped as any grid line is: most of what
    // a terminal shows first, a prompt or an echo.
    std::string text;
    std::vector<GridCluster> clusters;
    for (char c = ' '; c <= '~'; ++c) {
        clusters.push_back({static_cast<std::uint32_t>(text.size()), 1,
                            static_cast<std::uint32_t>(text.size()), 1});
        text.push_back(c);
    }
    TextRun style;
    style.len = text.size();
    style.font = font;
    // Shaped outside any frame's time: with the time of the frame in progress set aside, so that
    // all of it is shaped, and given back after, so that the frames are not held to less.
    const auto spent = std::exchange(glyphs_->shaping_this_frame, {});
    (void)shape_grid(std::move(text), std::move(clusters), 1, font_size, style);
    glyphs_->shaping_this_frame = spent;
}

std::chrono::steady_clock::duration TextSystem::grid_shaping_this_frame() const {
    return glyphs_->shaping_this_frame;
}

std::uint64_t TextSystem::grid_fonts_loaded() const {
    return glyphs_->fonts_loaded;
}

std::size_t TextSystem::grid_clusters_kept() const {
    std::size_t kept = 0;
    for (const auto& face : glyphs_->faces) {
        kept += face->clusters.size();
    }
    return kept;
}

TextSystem::TextSystem()
    : cache_(std::make_unique<Cache>()), glyphs_(std::make_unique<GlyphCache>()) {}
TextSystem::~TextSystem() = default;

std::expected<void, TextError>
TextSystem::add_fonts(std::span<const std::span<const std::byte>> fonts) {
    // Families may now resolve to other fonts.
    cache_->last_advance.reset();
    cache_->wraps.clear();
    cache_->truncations.clear();
    std::vector<int> added;
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        const auto bytes = fonts[i];
        const int id = QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(
            reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
        if (id < 0) {
            for (const int earlier : added) {
                QFontDatabase::removeApplicationFont(earlier);
            }
            return std::unexpected(
                TextError{fmt::format("font {} of {} ({} bytes) is not a font Qt can load", i + 1,
                                      fonts.size(), bytes.size())});
        }
        added.push_back(id);
    }
    return {};
}

bool TextSystem::has_family(std::string_view family) const {
    return QFontDatabase::families().contains(to_qstring(family), Qt::CaseInsensitive);
}

std::expected<float, TextError> TextSystem::advance(const Font& font, float font_size,
                                                    char32_t character) const {
    auto& last = cache_->last_advance;
    if (last && last->font_size == font_size && last->character == character &&
        last->font == font) {
        return last->value;
    }
    const QFont qfont = to_qfont(font, font_size);
    const QFontMetricsF metrics(qfont);
    std::expected<float, TextError> value = std::unexpected(TextError{
        fmt::format("{} has no glyph for U+{:04X}", font.family, std::uint32_t(character))});
    if (metrics.inFontUcs4(character)) {
        const char32_t text[] = {character};
        value = static_cast<float>(metrics.horizontalAdvance(QString::fromUcs4(text, 1)));
    }
    last = Cache::Advance{font, font_size, character, value};
    return value;
}

FontMetrics TextSystem::metrics(const Font& font, float font_size) const {
    const QFontMetricsF metrics(to_qfont(font, font_size));
    return {static_cast<float>(metrics.ascent()), static_cast<float>(metrics.descent()),
            static_cast<float>(metrics.height())};
}

ShapedLine TextSystem::shape_line(std::string_view text, float font_size,
                                  std::span<const TextRun> runs) {
    if (const ShapedLine* kept = cache_->lines.find(CacheKeyView{text, font_size, runs})) {
        return *kept;
    }
    return cache_->lines.insert(CacheKey{std::string(text), font_size, {runs.begin(), runs.end()}},
                                shape_line_uncached(text, font_size, runs));
}

ShapedLine TextSystem::shape_line_uncached(std::string_view text, float font_size,
                                           std::span<const TextRun> runs) const {
    ++cache_->layouts_made;
    auto impl = std::make_shared<ShapedLine::Impl>();
    impl->text = std::string(text);
    impl->font_size = font_size;
    impl->byte_of_utf16 = utf16_to_byte_table(text);
    const QString qtext = to_qstring(text);
    const Font base = runs.empty() ? Font{} : runs.front().font;
    impl->layout = std::make_unique<QTextLayout>(qtext, to_qfont(base, font_size));
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    impl->layout->setTextOption(option);

    struct Span {
        int start;
        int length;
        const TextRun* run;
    };
    std::vector<Span> spans;
    QList<QTextLayout::FormatRange> formats;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < runs.size() && byte < text.size(); ++i) {
        const std::size_t end =
            i + 1 == runs.size() ? text.size() : std::min(text.size(), byte + runs[i].len);
        const int start16 = impl->utf16_of_byte(byte);
        const int end16 = impl->utf16_of_byte(end);
        if (end16 > start16) {
            QTextLayout::FormatRange range;
            range.start = start16;
            range.length = end16 - start16;
            range.format.setFont(to_qfont(runs[i].font, font_size));
            formats.push_back(range);
            spans.push_back({start16, end16 - start16, &runs[i]});
        }
        byte = end;
    }
    impl->layout->setFormats(formats);
    impl->layout->beginLayout();
    QTextLine line = impl->layout->createLine();
    if (line.isValid()) {
        line.setLineWidth(1.0e7);
        line.setPosition(QPointF(0, 0));
    }
    impl->layout->endLayout();
    if (!line.isValid()) {
        return ShapedLine(std::move(impl));
    }
    impl->width = static_cast<float>(line.naturalTextWidth());
    impl->ascent = static_cast<float>(line.ascent());
    impl->descent = static_cast<float>(line.descent());

    for (const Span& span : spans) {
        ShapedLine::Impl::Run run;
        run.glyphs = impl->layout->glyphRuns(span.start, span.length);
        run.color = span.run->color;
        run.background = span.run->background;
        run.underline = span.run->underline;
        run.strikethrough = span.run->strikethrough;
        run.x_start = static_cast<float>(line.cursorToX(span.start));
        run.x_end = static_cast<float>(line.cursorToX(span.start + span.length));
        if (run.x_end < run.x_start) {
            std::swap(run.x_start, run.x_end);
        }
        const QFontMetricsF metrics(to_qfont(span.run->font, font_size));
        run.underline_offset = static_cast<float>(metrics.underlinePos());
        run.strikeout_offset = static_cast<float>(metrics.strikeOutPos());
        for (const QGlyphRun& glyphs : run.glyphs) {
            impl->ink |= glyph_ink(glyphs.rawFont(), glyphs.glyphIndexes(), glyphs.positions());
        }
        impl->ink |= decoration_ink(run, impl->ascent);
        impl->runs.push_back(std::move(run));
    }
    return ShapedLine(std::move(impl));
}

namespace {

// A width a measurement can be kept for: NaN equals nothing, so it would never be found again.
bool keeps_measurement(float width) {
    return !std::isnan(width);
}

} // namespace

std::string TextSystem::truncate_end(std::string_view text, const Font& font, float font_size,
                                     float width) const {
    if (!keeps_measurement(width)) {
        return truncate_end_uncached(text, font, font_size, width);
    }
    const MeasureKeyView key{text, font, font_size, width};
    if (const std::string* kept = cache_->truncations.find(key)) {
        return *kept;
    }
    return cache_->truncations.insert(MeasureKey{std::string(text), font, font_size, width},
                                      truncate_end_uncached(text, font, font_size, width));
}

std::string TextSystem::truncate_end_uncached(std::string_view text, const Font& font,
                                              float font_size, float width) const {
    ++cache_->layouts_made;
    const QFontMetricsF metrics(to_qfont(font, font_size));
    const QString qtext = to_qstring(text);
    if (metrics.horizontalAdvance(qtext) <= width) {
        return std::string(text);
    }
    return metrics.elidedText(qtext, Qt::ElideRight, width).toStdString();
}

std::vector<WrappedLine> TextSystem::wrap(std::string_view text, const Font& font, float font_size,
                                          float width) const {
    if (!keeps_measurement(width)) {
        return wrap_uncached(text, font, font_size, width);
    }
    const MeasureKeyView key{text, font, font_size, width};
    if (const std::vector<WrappedLine>* kept = cache_->wraps.find(key)) {
        return *kept;
    }
    return cache_->wraps.insert(MeasureKey{std::string(text), font, font_size, width},
                                wrap_uncached(text, font, font_size, width));
}

std::vector<WrappedLine> TextSystem::wrap_uncached(std::string_view text, const Font& font,
                                                   float font_size, float width) const {
    ++cache_->layouts_made;
    const auto byte_of = utf16_to_byte_table(text);
    QTextLayout layout(to_qstring(text), to_qfont(font, font_size));
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    std::vector<WrappedLine> lines;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(std::max(0.0f, width));
        const auto start = static_cast<std::size_t>(line.textStart());
        const auto end = static_cast<std::size_t>(line.textStart() + line.textLength());
        lines.push_back({byte_of[std::min(start, byte_of.size() - 1)],
                         byte_of[std::min(end, byte_of.size() - 1)],
                         static_cast<float>(line.naturalTextWidth())});
    }
    layout.endLayout();
    return lines;
}

void TextSystem::finish_frame() {
    cache_->lines.finish_frame();
    cache_->wraps.finish_frame();
    cache_->truncations.finish_frame();
    glyphs_->shaping_this_frame = {};
}

void TextSystem::finish_partial_frame() {
    cache_->lines.finish_partial_frame();
    cache_->wraps.finish_partial_frame();
    cache_->truncations.finish_partial_frame();
    glyphs_->shaping_this_frame = {};
}

std::size_t TextSystem::cache_size() const {
    return cache_->lines.size();
}

std::size_t TextSystem::measurements_kept() const {
    return cache_->wraps.size() + cache_->truncations.size();
}

std::uint64_t TextSystem::text_layouts_made() const {
    return cache_->layouts_made;
}

} // namespace korvan::ui
