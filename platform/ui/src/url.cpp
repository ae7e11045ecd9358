/*
 * Decides whether a string may be opened as a link: a byte scan for the https prefix and for
 * blanks or control bytes runs first, then QUrl's strict parser must agree and find a host.
 */
#include <korvan/ui/url.hpp>

#include <QUrl>

#include <cctype>

namespace korvan::ui {

bool url_is_openable(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    // The bare eight-character scheme is refused too, and the loop below can then index without
    // running off the end.
    if (url.size() <= scheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) {
            return false;
        }
    }
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            return false;
        }
    }
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                      QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == QLatin1String("https") &&
           !parsed.host().isEmpty();
}

} // namespace korvan::ui
