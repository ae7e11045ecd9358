#pragma once

// The part of the WHATWG URL Standard that relay routes and invitation links need: parsing of
// absolute URLs (special and non-special schemes, domains with IDNA, IPv4, IPv6 and opaque hosts,
// default ports, dot segments, opaque paths, percent-encoding), the standard serialisation, and
// the setters and path-segment appending that the relay builds its URLs with. Relative
// references are not resolved: there is no base URL.

#include <korvan/base/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::base {

// Every "%" followed by two hexadecimal digits becomes the byte they name; everything else, a "%"
// without two digits after it included, stays as it is (the URL Standard's percent-decode).
std::string percent_decode(std::string_view text);

class UrlError {
public:
    enum class Kind {
        EmptyHost,
        IdnaError,
        InvalidPort,
        InvalidIpv4Address,
        InvalidIpv6Address,
        InvalidDomainCharacter,
        RelativeUrlWithoutBase,
    };

    explicit UrlError(Kind kind) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    // "empty host", "invalid international domain name", "invalid port number", "invalid IPv4
    // address", "invalid IPv6 address", "invalid domain character", "relative URL without a base".
    std::string to_string() const;
    // The kind's name: "EmptyHost", ...
    std::string debug_string() const;

    friend bool operator==(const UrlError&, const UrlError&) = default;

private:
    Kind kind_;
};

class Url {
public:
    enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

    static Result<Url, UrlError> parse(std::string_view input);

    // The serialisation ("href").
    const std::string& href() const noexcept { return href_; }
    // Lower case, without the colon.
    const std::string& scheme() const noexcept { return scheme_; }
    // ftp, file, http, https, ws and wss.
    bool is_special() const noexcept;
    const std::string& username() const noexcept { return username_; }
    const std::string& password() const noexcept { return password_; }
    HostKind host_kind() const noexcept { return host_kind_; }
    // The serialised host ("[::1]" for IPv6), or none.
    std::optional<std::string> host() const;
    // The port, none when absent or the scheme's default.
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    std::optional<std::uint16_t> port_or_known_default() const noexcept;
    // The serialised path ("pathname").
    std::string path() const;
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::optional<std::string>& fragment() const noexcept { return fragment_; }
    // An opaque path ("mailto:x"): such a URL has no path segments to change.
    bool cannot_be_a_base() const noexcept { return opaque_path_.has_value(); }

    // The URL API's getters.
    std::string protocol() const { return scheme_ + ":"; }
    std::string host_and_port() const;
    std::string hostname() const { return host().value_or(""); }
    std::string port_text() const { return port_ ? std::to_string(*port_) : ""; }
    std::string search() const;
    std::string hash() const;

    // The URL API's setters. The credential setters do nothing and answer false for a URL that
    // cannot have credentials (no host, an empty host, or the file scheme).
    bool set_username(std::string_view username);
    bool set_password(std::optional<std::string_view> password);
    // Parses `path` as the whole new path; nothing happens to an opaque path.
    void set_path(std::string_view path);
    void set_query(std::optional<std::string_view> query);
    void set_fragment(std::optional<std::string_view> fragment);

    // Path segments: false for an opaque path. Clearing leaves "/" for a URL with a host. A pushed
    // segment is percent-encoded whole ("/" and "%" included), and "." and ".." are skipped.
    bool clear_path_segments();
    bool push_path_segment(std::string_view segment);

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

private:
    friend class UrlParser;
    Url() = default; // only the parser makes URLs, so every Url holds a parsed one
    void serialise();

    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::string href_;
};

} // namespace korvan::base
