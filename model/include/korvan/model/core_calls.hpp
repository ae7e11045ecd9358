#pragma once

// One typed call per core method the program uses. Each builds its parameter object (keys in a
// fixed order, every value a string; `{}` when there are none), calls the core, passes a core
// error through unchanged and decodes the reply; a reply of the wrong shape becomes
// "bad_response" with the message "<method>: <decoder message>". The calls keep no state and
// block for as long as the core does, so they run off the UI thread.

#include <korvan/base/secret.hpp>
#include <korvan/model/core_api.hpp>
#include <korvan/model/core_client.hpp>
#include <korvan/model/core_replies.hpp>

#include <expected>
#include <string_view>
#include <vector>

namespace korvan::model {

// api_base, state_dir, app_version, os_version, platform "windows", device_name. The reply is
// ignored.
std::expected<void, CoreErr> config_set(CoreApi& core, const CoreClientConfig& config);
// to_machine_id.
std::expected<PairRequested, CoreErr> pair_request(CoreApi& core, std::string_view machine_id);
// The `machines` list of the reply.
std::expected<std::vector<MachineInfo>, CoreErr> machines_list(CoreApi& core);
std::expected<VersionInfo, CoreErr> version_check(CoreApi& core);
// name, platform "windows", os_version, app_version.
std::expected<Registered, CoreErr> machines_register(CoreApi& core, std::string_view name,
                                                     std::string_view os_version,
                                                     std::string_view app_version);
// permission "connect", target_machine_id, write_to (a bare file name in the core's tickets
// folder).
std::expected<TicketFile, CoreErr> tickets_mint(CoreApi& core, std::string_view target_machine_id,
                                                std::string_view write_to);
// email, password.
std::expected<LoginInfo, CoreErr> auth_login(CoreApi& core, std::string_view email,
                                             const base::SecretString& password);
// Any reply counts as success.
std::expected<void, CoreErr> auth_logout(CoreApi& core);
// Any reply counts as success.
std::expected<void, CoreErr> machines_heartbeat(CoreApi& core);
// pairing_id, write_invite_to (a bare file name in the core's tickets folder).
std::expected<PairPoll, CoreErr> pair_poll(CoreApi& core, std::string_view pairing_id,
                                           std::string_view write_invite_to);

} // namespace korvan::model
