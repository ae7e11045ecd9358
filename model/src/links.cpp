
#include <korvan/base/debug_text.hpp>
#include <korvan/base/json.hpp>
#include <korvan/base/state_file.hpp>
#include <korvan/model/links.hpp>

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace json = korvan::base::json;

namespace korvan::base::json {

// `invite_path` may be absent, or left out of the array form before `daemon_fingerprint`;
// `enrolled` may be absent or left out at the end of the array form.
template <>
struct Record<model::RemoteLink> {
    using T = model::RemoteLink;
    static constexpr std::string_view name = "RemoteLink";
    static constexpr auto fields = std::tuple{field("machine_id", &T::machine_id),
                                              field("machine_name", &T::machine_name),
                                              field("relay_route", &T::relay_route),
                                              field("relay_slot", &T::relay_slot),
                                              field("invite_path", &T::invite_path, defaulted),
                                              field("daemon_fingerprint", &T::daemon_fingerprint),
                                              field("enrolled", &T::enrolled, defaulted)};
};

template <>
struct Record<model::Links> {
    static constexpr std::string_view name = "Links";
    static constexpr auto fields = std::tuple{field("links", &model::Links::links, defaulted)};
};

} // namespace korvan::base::json

namespace korvan::model {

namespace {

// links.json holds a few hundred bytes per Mac; anything near this is not a links file.
constexpr std::size_t links_file_limit = 4 * 1024 * 1024;

// Serialises every load, change and save of the file in this process.
std::mutex links_file_mutex;

std::expected<Links, std::string> read_links_file(const std::filesystem::path& file) {
    auto bytes = base::read_file_capped(file, links_file_limit);
    if (!bytes) {
        return std::unexpected(bytes.error().to_string());
    }
    if (!*bytes) {
        return Links{};
    }
    if ((*bytes)->size() > links_file_limit) {
        return std::unexpected(
            fmt::format("{}: larger than {} bytes", file.string(), links_file_limit));
    }
    const auto& content = **bytes;
    std::expected<Links, std::string> links = Links::from_json(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    if (!links) {
        return std::unexpected(fmt::format("{}: {}", file.string(), links.error()));
    }
    return links;
}

} // namespace

std::string RemoteLink::debug_string() const {
    return fmt::format("RemoteLink {{ machine_id: {}, machine_name: {}, relay_route: {}, "
                       "relay_slot: {}, invite_path: {}, daemon_fingerprint: {}, enrolled: {} }}",
                       base::debug_quoted(machine_id), base::debug_quoted(machine_name),
                       base::debug_quoted(relay_route), base::debug_quoted(relay_slot),
                       invite_path ? "Some(" + base::debug_quoted(*invite_path) + ")" : "None",
                       base::debug_quoted(daemon_fingerprint), enrolled);
}

std::string Links::debug_string() const {
    std::string out = "Links { links: [";
    for (std::size_t i = 0; i < links.size(); ++i) {
        out += i == 0 ? "" : ", ";
        out += links[i].debug_string();
    }
    out += "] }";
    return out;
}

std::string RemotePaneError::debug_string() const {
    if (const auto* failed = get<Failed>()) {
        return "Failed(" + base::debug_quoted(failed->text) + ")";
    }
    return "NoLink";
}

std::string Links::to_json(const Links& links) {
    // The writer cannot fail: ill-formed UTF-8 in a text is written as U+FFFD.
    return json::to_string_pretty(links);
}

std::expected<Links, std::string> Links::from_json(std::string_view bytes) {
    json::Expected<Links> links = json::from_text<Links>(bytes);
    if (!links) {
        return std::unexpected(links.error().to_string());
    }
    return std::move(*links);
}

const RemoteLink* Links::find(const Links& links, std::string_view machine_id) {
    for (const RemoteLink& link : links.links) {
        if (link.machine_id == machine_id) {
            return &link;
        }
    }
    return nullptr;
}

RemoteLink* Links::find(Links& links, std::string_view machine_id) {
    return const_cast<RemoteLink*>(find(std::as_const(links), machine_id));
}

void Links::upsert(Links& links, RemoteLink link) {
    if (RemoteLink* existing = find(links, link.machine_id)) {
        *existing = std::move(link);
    } else {
        links.links.push_back(std::move(link));
    }
}

std::optional<RemotePaneError> remote_pane_error(const Links& links, std::string_view machine_id,
                                                 const MachineTexts& texts) {
    if (Links::find(links, machine_id) != nullptr) {
        return std::nullopt;
    }
    if (const auto text = texts.find(machine_id); text != texts.end()) {
        return RemotePaneError::Failed{text->second};
    }
    return RemotePaneError::NoLink{};
}

std::expected<Links, std::string> load_links(const std::filesystem::path& file) {
    std::lock_guard lock(links_file_mutex);
    return read_links_file(file);
}

std::expected<Links, std::string> update_links(const std::filesystem::path& file,
                                               const std::function<void(Links&)>& change) {
    std::lock_guard lock(links_file_mutex);
    // A file that does not read back is left as it is rather than replaced by a set that lacks
    // its links.
    std::expected<Links, std::string> links = read_links_file(file);
    if (!links) {
        return links;
    }
    change(*links);
    if (auto written = base::write_file_atomic(file, Links::to_json(*links)); !written) {
        return std::unexpected(written.error().to_string());
    }
    return links;
}

} // namespace korvan::model
