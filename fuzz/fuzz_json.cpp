// Feeds arbitrary bytes to the strict JSON reader: as a generic value, as records with every kind
// of member, and through the writer and back, which must give the same value.

#include <korvan/base/json.hpp>

#include <cstdlib>

namespace json = korvan::base::json;

namespace {

enum class Mode { Fast, Slow };

struct Inner {
    std::optional<std::string> name;
    std::vector<std::uint8_t> bytes;
};

struct Outer {
    std::uint64_t id = 0;
    std::int64_t offset = 0;
    bool flag = false;
    Mode mode = Mode::Fast;
    std::map<std::string, std::string> labels;
    std::vector<Inner> inner;
    std::optional<json::BorrowedText> note;
    double ratio = 0;
};

struct Alternative {
    std::uint32_t count = 0;
};
using Union = std::variant<Outer, Alternative>;

} // namespace

// These specializations stand outside the anonymous namespace because C++ wants them in a
// namespace that encloses the template. They must also come before the from_value and from_text
// calls that would otherwise instantiate the primary templates.
template <>
struct json::Enum<Mode> {
    static constexpr std::array variants = {std::pair{Mode::Fast, std::string_view("fast")},
                                            std::pair{Mode::Slow, std::string_view("slow")}};
};
template <>
struct json::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields =
        std::tuple{field("name", &Inner::name), field("bytes", &Inner::bytes, defaulted)};
};
template <>
struct json::Record<Outer> {
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "Union::Outer";
    // The flags differ on purpose between fields: offset combines two, inner and ratio have one,
    // and note has none although its member is optional.
    static constexpr auto fields =
        std::tuple{field("id", &Outer::id),
                   field("offset", &Outer::offset, defaulted | null_as_default),
                   field("flag", &Outer::flag),
                   field("mode", &Outer::mode),
                   field("labels", &Outer::labels),
                   field("inner", &Outer::inner, defaulted),
                   field("note", &Outer::note),
                   field("ratio", &Outer::ratio, defaulted)};
};
template <>
struct json::Record<Alternative> {
    static constexpr std::string_view kind = "struct variant";
    static constexpr std::string_view name = "Union::Alternative";
    static constexpr auto fields = std::tuple{field("count", &Alternative::count)};
};
template <>
struct json::Tagged<Union> {
    static constexpr std::string_view name = "Union";
    static constexpr std::string_view tag = "type";
    // Listed in the order of the variant's alternatives, Outer and then Alternative; reordering
    // one list without the other would pair a tag with the wrong record.
    static constexpr std::array<std::string_view, 2> names = {"outer", "alternative"};
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Inside this branch the Outer read must stay ahead of the Union read, since the latter moves
    // the value away.
    if (auto value = json::parse(text)) {
        const std::string written = json::to_string(*value);
        auto again = json::parse(written);
        // The second text is compared with the first one written, not with the input, because
        // spacing such as that in "[ 1 ]" need not survive the writer.
        if (!again || json::to_string(*again) != written) {
            std::abort(); // the writer produced text the reader reads differently
        }
        (void)json::from_value<Outer>(*value);
        (void)json::from_value<Union>(std::move(*value));
    }
    // Starts again from the raw text, so the record readers also run on input that the generic
    // parse above refused.
    if (auto outer = json::from_text<Outer>(text)) {
        (void)json::to_string_pretty(*outer);
    }
    (void)json::from_text<Union>(text);
    return 0;
}
