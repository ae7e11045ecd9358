#pragma once

// What the session's jobs share: the job context, the connect-ticket source handed to the remote
// client, and the enrolment bookkeeping after the first connect of a link.

#include <korvan/app/remote/backend.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/links.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvan::app {

// The session's current link, replaced when enrolment finishes so later connects see it.
struct SharedLink {
    mutable std::mutex lock;
    model::RemoteLink link;

    model::RemoteLink copy() const {
        const std::lock_guard guard(lock);
        return link;
    }
};

struct SessionJobContext {
    std::string machine_id;
    // connect_ticket_file_name(machine_id); each mint writes its own file named after it
    // (minted_ticket_file_name).
    std::string ticket_name;
    std::filesystem::path identity_dir;
    std::filesystem::path tickets_dir;
    std::string client_name;
    std::shared_ptr<model::CoreApi> core;
    std::shared_ptr<RemoteConnector> connector;
    std::shared_ptr<SharedLink> link;
    std::shared_ptr<const std::optional<std::filesystem::path>> links_path;
};

// Hands out the ticket the mint job made once, then mints a fresh one through the core on every
// later request of the remote client (a later opening of the relay, or a ticket gone stale).
// A minted ticket that was never handed out (the connect failed before it needed one) is
// deleted with the source: nobody else will read it.
class MintTicketSource final : public remote::ConnectTicketSource {
public:
    MintTicketSource(SessionJobContext context, std::optional<std::filesystem::path> minted)
        : context_(std::move(context)), stored_(std::move(minted)) {}
    MintTicketSource(const MintTicketSource&) = delete;
    MintTicketSource& operator=(const MintTicketSource&) = delete;
    ~MintTicketSource() override;

    base::Result<std::filesystem::path, RemoteError> fresh_ticket() override;

private:
    SessionJobContext context_;
    std::mutex lock_;
    std::optional<std::filesystem::path> stored_;
};

// After a connect with the link: deletes the invitation (only a file named like one inside the
// tickets folder), stores the link with `enrolled` set when `mark_enrolled` and no invitation in
// the context and in `links.json`. Answers the problems met, joined with "; ", or none.
std::optional<std::string> finish_enrollment(const SessionJobContext& context,
                                             const model::RemoteLink& link, bool mark_enrolled);

} // namespace korvan::app
