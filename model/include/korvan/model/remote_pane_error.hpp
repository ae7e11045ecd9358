#pragma once

// Why a machine cannot have a remote pane: it has no saved link, or the caller's map records a
// text for it (for example the pairing code of a request that waits for approval).

#include <string>
#include <variant>

namespace korvan::model {

struct RemotePaneError {
    struct NoLink {
        bool operator==(const NoLink&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };

    RemotePaneError(NoLink value) : value(value) {}
    RemotePaneError(Failed value) : value(std::move(value)) {}

    template <class Variant>
    const Variant* get() const {
        return std::get_if<Variant>(&value);
    }
    // "NoLink", or "Failed(\"text\")" with the text quoted and escaped.
    std::string debug_string() const;
    bool operator==(const RemotePaneError&) const = default;

    std::variant<NoLink, Failed> value;
};

} // namespace korvan::model
