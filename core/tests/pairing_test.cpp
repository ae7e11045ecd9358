/*
 * Runs the pairing calls between two devices that share one service: the PC requests, the Mac
 * lists and approves, and the PC polls until it can open the sealed invite link. Some tests let
 * the service keep the pairing and edit its state, others inject a made-up list to reach one
 * particular check. What protects the exchange is the fingerprint of the requester's key, which
 * pair.pending remembers and pair.approve compares. That memory lives in the Mac's core, so the
 * order of calls on the Mac decides whether an approval without an explicit fingerprint succeeds.
 */
#include "core_fixture.hpp"
#include "invite_links.hpp"

#include <korvan/core/device_key.hpp>

#include <gtest/gtest.h>

namespace korvan::core::testing {
namespace {

namespace fs = std::filesystem;

// A requesting PC and a target Mac, both signed in to one account with their own state folders.
class PairingTest : public CoreTest {
protected:
    // The Mac must be configured with the service before it can sign in. The link is built once,
    // around daemon_key(5), so tests can compare what the PC receives with what the Mac sealed.
    void SetUp() override {
        CoreTest::SetUp();
        pc_id_ = device().sign_in_and_register(email, password);
        mac_.configure(service());
        mac_id_ = mac_.sign_in_and_register(email, password);
        link_ = invite_link(invitation(daemon_key(5)));
    }

    Device& pc() { return device(); }
    Device& mac() { return mac_; }

    // The pairing as the service stores it.
    Pairing stored(const std::string& pairing_id) {
        // Hands back a copy, so the result stays usable after the state is released. An unknown id
        // gives an empty Pairing, which fails the caller's comparison instead of crashing the
        // test.
        return service().with_state([&](State& state) {
            for (const Pairing& pairing : state.pairings) {
                if (pairing.pairing_id == pairing_id) {
                    return pairing;
                }
            }
            return Pairing{};
        });
    }

    // Answers the target list with one pairing for the Mac, changed by `change`.
    template <class Change>
    void target_list(Change change) {
        // The default item is one that can be approved: it targets the Mac, is pending, and its
        // fingerprint belongs to the key beside it. A test then breaks a single member, and that
        // member is the cause of the error.
        Json item{{"pairing_id", "p1"},
                  {"from_machine_id", pc_id_},
                  {"to_machine_id", mac_id_},
                  {"requester_fingerprint", core_key_fingerprint(daemon_key(9))},
                  {"requester_x25519_b64", base::base64_encode(daemon_key(9), base::base64_url)},
                  {"code", "123456"},
                  {"status", "pending"}};
        change(item);
        service().inject({"GET", "/v2/pairings", Reply::json(200, Json{{"pairings", {item}}})});
        // The approval gets a ready answer as well, so an approval that should have been stopped
        // would succeed and show up in the request log.
        service().inject({"POST", "/v2/pairings/p1/approve", Reply::json(200, Json::object())});
    }

    // Builds params only and makes no call. Members of `extra` are written last and replace the
    // defaults, which lets a test swap the invite_uri.
    Json approve(const std::string& pairing_id, const Json& extra = Json::object()) {
        Json params{{"pairing_id", pairing_id}, {"invite_uri", link_}};
        for (const auto& [key, value] : extra.items()) {
            params[key] = value;
        }
        return params;
    }

    Device mac_;
    std::string pc_id_;
    std::string mac_id_;
    std::string link_;
};

TEST_F(PairingTest, TheMacApprovesAndThePcReceivesTheIdenticalLink) {
    const Json requested = pc().ok("pair.request", Json{{"to_machine_id", mac_id_}});
    const std::string pairing_id = requested["pairing_id"];
    // The code and the fingerprint in this answer are what the PC's user sees, and the Mac must
    // show the same two values further down.
    EXPECT_FALSE(requested["code"].get<std::string>().empty());
    const Json sent = service().requests_to("/v2/pairings").back().json();
    EXPECT_EQ(sent["from_machine_id"], pc_id_);
    // The fingerprint is recomputed from the key actually sent, so the PC cannot show one that
    // belongs to a different key.
    EXPECT_EQ(core_key_fingerprint(
                  *decode_public_key_b64(sent["requester_x25519_b64"].get<std::string>())),
              requested["fingerprint"]);

    EXPECT_EQ(pc().ok("pair.poll", Json{{"pairing_id", pairing_id}}),
              Json({{"status", "pending"}}));

    const Json pending = mac().ok("pair.pending");
    ASSERT_EQ(pending["pairings"].size(), 1u);
    const Json& shown = pending["pairings"][0];
    // Here "fingerprint" is the one for the key and "server_fingerprint" the one the service
    // claims. They agree, so the pairing is not suspicious.
    EXPECT_EQ(shown.dump(), Json({{"pairing_id", pairing_id},
                                  {"from_machine_id", pc_id_},
                                  {"code", requested["code"]},
                                  {"fingerprint", requested["fingerprint"]},
                                  {"server_fingerprint", requested["fingerprint"]},
                                  {"suspicious", false}})
                                .dump());

    // No fingerprint is passed: the approval relies on the one remembered by pair.pending above.
    // Without that call it would end in fingerprint_mismatch.
    EXPECT_EQ(mac().ok("pair.approve", approve(pairing_id)), Json::object());
    const auto sealed = stored(pairing_id).sealed_invite_b64;
    ASSERT_TRUE(sealed.has_value());
    // The service holds only the sealed form, so the link's wording must not be readable in it.
    EXPECT_EQ(sealed->find("zarn"), std::string::npos);

    const std::string file = "invite-" + mac_id_ + ".uri";
    // With write_invite_to the link goes into the tickets folder and the answer names the path;
    // the link itself is not in the answer. The last poll of this test leaves the param out and
    // gets the link as invite_uri.
    const Json polled =
        pc().ok("pair.poll", Json{{"pairing_id", pairing_id}, {"write_invite_to", file}});
    const fs::path path = state_dir() / "tickets" / file;
    EXPECT_EQ(polled.dump(), Json({{"status", "approved"},
                                   {"relay_route", "relay+wss://relay.test/r"},
                                   {"relay_slot", "slot-1"},
                                   {"daemon_fingerprint", daemon_key_fingerprint(daemon_key(5))},
                                   {"invite_path", path.string()}})
                                 .dump());
    EXPECT_EQ(file_text(path), link_);

    // Polling again after the file is lost gives the same answer and writes the file anew, so
    // collecting the invite does not use it up.
    fs::remove(path);
    EXPECT_EQ(pc().ok("pair.poll", Json{{"pairing_id", pairing_id}, {"write_invite_to", file}}),
              polled);
    EXPECT_EQ(file_text(path), link_);
    EXPECT_EQ(pc().ok("pair.poll", Json{{"pairing_id", pairing_id}})["invite_uri"], link_);
}

TEST_F(PairingTest, AForgedRequesterKeyIsNotApproved) {
    const Json requested = pc().ok("pair.request", Json{{"to_machine_id", mac_id_}});
    const std::string pairing_id = requested["pairing_id"];
    // The service swaps in a key of its own, with that key's fingerprint.
    service().with_state([&](State& state) {
        Pairing& pairing = state.pairings.back();
        // Key and fingerprint are replaced together and agree with each other, so the check
        // against the service's fingerprint passes. Only the value shown on the PC can reveal the
        // swap.
        pairing.requester_x25519_b64 =
            base::base64_encode(daemon_key(7), base::base64_url_unpadded);
        pairing.requester_fingerprint = core_key_fingerprint(daemon_key(7));
    });
    const Json pending = mac().ok("pair.pending");
    EXPECT_NE(pending["pairings"][0]["fingerprint"], requested["fingerprint"]);

    // The user compares against what the PC shows: the approval fails.
    EXPECT_EQ(
        mac().error("pair.approve",
                    approve(pairing_id, {{"fingerprint", requested["fingerprint"]}})),
        CoreErr("fingerprint_mismatch", "requester key does not match the fingerprint shown"));
    // A refused approval leaves the pairing pending and does not deny it.
    EXPECT_EQ(stored(pairing_id).status, "pending");

    // A fingerprint that does not belong to the key sent beside it.
    service().with_state([&](State& state) {
        // Now the claimed fingerprint equals the one the PC showed, but the key is still
        // daemon_key(7). The key fails both comparisons, and the message shows that the one with
        // the service's fingerprint comes first.
        state.pairings.back().requester_fingerprint = requested["fingerprint"];
    });
    EXPECT_EQ(
        mac().error("pair.approve",
                    approve(pairing_id, {{"fingerprint", requested["fingerprint"]}})),
        CoreErr("fingerprint_mismatch", "requester key does not match the server fingerprint"));
    EXPECT_FALSE(stored(pairing_id).sealed_invite_b64.has_value());
}

TEST_F(PairingTest, ApprovalChecksInOrder) {
    // With a prefix of 14 characters the link is 8132 characters long: 14 plus 8118 times 'A'.
    const std::string too_long = std::string(invite_prefix) + std::string(8132 - 14, 'A');
    const struct {
        Json params;
        // These rows need no pairing at all. An overlong link and one whose route lacks "relay+"
        // get the same message, so the caller is not told which rule failed.
        CoreErr error;
    } param_cases[] = {
        {Json::array(), CoreErr("invalid_params", "params must be an object")},
        {Json{{"pairing_id", "p.1"}, {"invite_uri", link_}},
         CoreErr("invalid_params", "pairing_id is required and must match [A-Za-z0-9_-]{1,128}")},
        {Json{{"pairing_id", "p1"}},
         CoreErr("invalid_params", "invite_uri is required and must be a string")},
        {approve("p1", {{"fingerprint", 5}}),
         CoreErr("invalid_params", "fingerprint must be a string")},
        {approve("p1", {{"invite_uri", too_long}}),
         CoreErr("invalid_params",
                 "invite_uri is not a zarn enrollment invite with a relay+ route and slot")},
        {approve("p1", {{"invite_uri", invite_link(invitation(daemon_key(5), "wss://x"))}}),
         CoreErr("invalid_params",
                 "invite_uri is not a zarn enrollment invite with a relay+ route and slot")},
    };
    for (const auto& test : param_cases) {
        EXPECT_EQ(mac().error("pair.approve", test.params), test.error);
    }
    // Params are settled before the pairing is looked up, so bad ones cost no request.
    EXPECT_TRUE(service().requests_to("/v2/pairings").empty());

    const std::string fingerprint = core_key_fingerprint(daemon_key(9));
    const struct {
        // The rows hold functions because target_list builds a fresh item each time; no change
        // carries over to the next row.
        std::function<void(Json&)> change;
        Json extra;
        CoreErr error;
    } cases[] = {
        {[&](Json& item) { item["to_machine_id"] = pc_id_; }, Json::object(),
         CoreErr("not_found", "no pairing with that id targets this machine")},
        {[](Json& item) { item["status"] = "denied"; }, Json::object(),
         CoreErr("pairing_not_pending", "pairing is denied")},
        {[](Json& item) { item["status"] = "cancelled"; }, Json::object(),
         CoreErr("pairing_not_pending", "pairing is not pending")},
        {[](Json& item) { item["requester_x25519_b64"] = "c2hvcnQ"; }, Json::object(),
         CoreErr("contract_missing_requester_key",
                 "the server did not send a usable requester_x25519_b64")},
        {[](Json& item) { item.erase("requester_fingerprint"); }, Json::object(),
         CoreErr("fingerprint_mismatch", "requester key does not match the server fingerprint")},
        {[](Json&) {}, Json::object(),
         CoreErr(
             "fingerprint_mismatch",
             "no fingerprint was shown for this pairing (call pair.pending or pass fingerprint)")},
        // Comparisons are exact.
        {[](Json&) {}, Json{{"fingerprint", std::string(fingerprint.size(), 'F')}},
         CoreErr("fingerprint_mismatch", "requester key does not match the fingerprint shown")},
    };
    for (const auto& test : cases) {
        target_list(test.change);
        EXPECT_EQ(mac().error("pair.approve", approve("p1", test.extra)), test.error);
    }
    // The calls above read the list but must stop short of sending an approval.
    EXPECT_TRUE(service().requests_to("/v2/pairings/p1/approve").empty());

    // The same unchanged item goes through once the right fingerprint is passed, even without
    // pair.pending. This shows that the rows above failed for their own reasons and not because of
    // the item.
    target_list([](Json&) {});
    EXPECT_EQ(mac().ok("pair.approve", approve("p1", {{"fingerprint", fingerprint}})),
              Json::object());
    EXPECT_TRUE(service()
                    .requests_to("/v2/pairings/p1/approve")
                    .back()
                    .json()["sealed_invite_b64"]
                    .is_string());
}

TEST_F(PairingTest, RemembersWhatTheLastPendingListShowed) {
    const std::string fingerprint = core_key_fingerprint(daemon_key(9));
    // This list feeds pair.pending only. An approval reads the list again, which is why the tests
    // below call target_list once more before it.
    target_list([](Json&) {});
    const Json pending = mac().ok("pair.pending");
    EXPECT_EQ(pending["pairings"][0]["suspicious"], false);

    // A failing list keeps the map; approval uses the shown fingerprint.
    service().inject({"GET", "/v2/pairings", Reply::error(500, "down")});
    EXPECT_EQ(mac().error("pair.pending").code, "down");
    target_list([](Json&) {});
    EXPECT_EQ(mac().ok("pair.approve", approve("p1")), Json::object());

    // A list without the pairing forgets it.
    service().inject({"GET", "/v2/pairings", Reply::json(200, Json{{"pairings", Json::array()}})});
    EXPECT_EQ(mac().ok("pair.pending"), Json({{"pairings", Json::array()}}));
    target_list([](Json&) {});
    // The pairing is back in the service's list, so the lookup succeeds and the forgotten
    // fingerprint is what stops the approval.
    EXPECT_EQ(mac().error("pair.approve", approve("p1")).code, "fingerprint_mismatch");

    // Signing in or configuring again forgets as well, even when the sign-in fails.
    for (const char* reset : {"config.set", "auth.login"}) {
        // The fingerprint has to be remembered anew in each round. Otherwise the final check would
        // pass even if the reset did nothing, since the map was emptied above.
        target_list([](Json&) {});
        mac().ok("pair.pending");
        if (std::string_view(reset) == "config.set") {
            mac().configure(service());
        } else {
            // The sign-in is refused with 503, and the fingerprints are forgotten all the same.
            service().inject({"POST", "/v1/auth/login", Reply::error(503, "busy")});
            mac().error("auth.login", Json{{"email", email}, {"password", password}});
        }
        // Makes the pairing available again, so that the approval gets as far as the fingerprint
        // check and does not end in not_found.
        target_list([](Json&) {});
        EXPECT_EQ(
            mac().error("pair.approve", approve("p1")).message,
            "no fingerprint was shown for this pairing (call pair.pending or pass fingerprint)")
            << reset;
    }
}

TEST_F(PairingTest, PendingListsOnlyUsablePairingsForThisMachine) {
    Json items = Json::array();
    // Leaves out the sender and the requester key, which the expected text then shows as empty
    // strings.
    auto item = [&](const char* id, const char* status, const std::string& to) {
        return Json{{"pairing_id", id}, {"to_machine_id", to}, {"status", status}, {"code", "1"}};
    };
    // Only "keep" may remain: the others are already approved, meant for the PC, or have an id
    // with a slash, which is not path-safe. They are left out quietly and do not make the list
    // fail.
    items.push_back(item("keep", "pending", mac_id_));
    items.push_back(item("approved", "approved", mac_id_));
    items.push_back(item("other", "pending", pc_id_));
    items.push_back(item("bad/id", "pending", mac_id_));
    service().inject({"GET", "/v2/pairings", Reply::json(200, Json{{"pairings", items}})});
    const Json pending = mac().ok("pair.pending");
    ASSERT_EQ(pending["pairings"].size(), 1u);
    // Without a requester key: listed as suspicious, with no fingerprint to remember.
    EXPECT_EQ(pending["pairings"][0].dump(),
              R"({"pairing_id":"keep","from_machine_id":"","code":"1","fingerprint":"",)"
              R"("server_fingerprint":"","suspicious":true})");

    // A null code is different from an unusable pairing: one such item fails the whole list as an
    // unexpected body.
    items[0]["code"] = nullptr;
    service().inject({"GET", "/v2/pairings", Reply::json(200, Json{{"pairings", items}})});
    EXPECT_TRUE(
        mac().error("pair.pending").message.starts_with("/v2/pairings: unexpected response body"));
}

TEST_F(PairingTest, RequestChecks) {
    // Both refusals happen before a request goes out: a machine cannot pair with itself, and an
    // empty id names no target.
    EXPECT_EQ(pc().error("pair.request", Json{{"to_machine_id", pc_id_}}),
              CoreErr("invalid_params", "to_machine_id is this machine"));
    EXPECT_EQ(
        pc().error("pair.request", Json{{"to_machine_id", ""}}),
        CoreErr("invalid_params", "to_machine_id is required and must be a non-empty string"));
    EXPECT_TRUE(service().requests_to("/v2/pairings").empty());

    // Any other id goes as it is, escaped as JSON.
    pc().error("pair.request", Json{{"to_machine_id", "a/b \""}});
    EXPECT_EQ(service().requests_to("/v2/pairings").back().json()["to_machine_id"], "a/b \"");

    const struct {
        Reply reply;
        std::string message;
    } cases[] = {
        {Reply::json(200, Json{{"pairing_id", "p/1"}, {"code", "1"}}),
         "/v2/pairings: response has no usable pairing_id or code"},
        {Reply::json(200, Json{{"pairing_id", "p1"}, {"code", ""}}),
         "/v2/pairings: response has no usable pairing_id or code"},
        {Reply::json(200, Json{{"pairing_id", "p1"}}),
         "/v2/pairings: unexpected response body (19 bytes)"},
    };
    for (const auto& test : cases) {
        service().inject({"POST", "/v2/pairings", test.reply});
        EXPECT_EQ(pc().error("pair.request", Json{{"to_machine_id", mac_id_}}),
                  CoreErr("server", test.message));
    }
}

TEST_F(PairingTest, PollChecks) {
    // The names break the rule in different ways: an upper-case letter, a folder separator, a
    // leading dot, 65 characters, and a number in place of a string. The check protects the
    // tickets folder, since the name becomes part of a path.
    for (const Json& name :
         {Json("Invite.uri"), Json("a/b"), Json(".x"), Json(std::string(65, 'a')), Json(3)}) {
        EXPECT_EQ(
            pc().error("pair.poll", Json{{"pairing_id", "p1"}, {"write_invite_to", name}}),
            CoreErr("invalid_params", "write_invite_to must be a bare file name like invite.uri"));
    }
    // Fills in the id and the PC as sender, so that the pairing is found and the test reaches the
    // status handling.
    auto requester_list = [&](Json item) {
        item["pairing_id"] = "p1";
        item["from_machine_id"] = pc_id_;
        service().inject({"GET", "/v2/pairings", Reply::json(200, Json{{"pairings", {item}}})});
    };
    // The pairing exists but was requested by the Mac, so for the PC it is not found. A null
    // write_invite_to counts as absent and passes the name check.
    service().inject(
        {"GET", "/v2/pairings",
         Reply::json(200,
                     Json{{"pairings", {{{"pairing_id", "p1"}, {"from_machine_id", mac_id_}}}}})});
    EXPECT_EQ(pc().error("pair.poll", Json{{"pairing_id", "p1"}, {"write_invite_to", nullptr}}),
              CoreErr("not_found", "no pairing with that id was requested by this machine"));
    // Expiry is an ordinary outcome given as a status, while a status the core does not know is a
    // server error.
    requester_list(Json{{"status", "expired"}});
    EXPECT_EQ(pc().ok("pair.poll", Json{{"pairing_id", "p1"}}), Json({{"status", "expired"}}));
    requester_list(Json{{"status", "lost"}});
    EXPECT_EQ(pc().error("pair.poll", Json{{"pairing_id", "p1"}}),
              CoreErr("server", "/v2/pairings: unknown pairing status"));
    // An approved pairing whose sealed invite is empty, null or cannot be opened gives the same
    // error, so the caller has one case to handle.
    for (const Json& sealed : {Json(""), Json(nullptr), Json("AAAA")}) {
        requester_list(Json{{"status", "approved"}, {"sealed_invite_b64", sealed}});
        EXPECT_EQ(pc().error("pair.poll", Json{{"pairing_id", "p1"}}),
                  CoreErr("invite_invalid", "sealed invite could not be opened"));
    }
}

TEST_F(PairingTest, DenyNeedsNoRegistrationButTheOthersDo) {
    // Removes only the PC's record; the Mac has its own folder and stays registered.
    fs::remove(state_dir() / "machine.json");
    // The space makes the id invalid and is caught locally. The well-formed id "missing" goes to
    // the service, whose answer becomes the error.
    EXPECT_EQ(pc().error("pair.deny", Json{{"pairing_id", "p 1"}}).code, "invalid_params");
    EXPECT_EQ(pc().error("pair.deny", Json{{"pairing_id", "missing"}}).code, "pairing_not_found");
    // A denial carries no machine id, just an empty object, which is why it can work without a
    // registration.
    EXPECT_EQ(service().requests_to("/v2/pairings/missing/deny").back().body, "{}");
    const CoreErr unregistered("not_registered", "machines.register has not been called");
    EXPECT_EQ(pc().error("pair.pending"), unregistered);
    EXPECT_EQ(pc().error("pair.request", Json{{"to_machine_id", mac_id_}}), unregistered);
    EXPECT_EQ(pc().error("pair.poll", Json{{"pairing_id", "p1"}}), unregistered);
    // The link and the fingerprint are of valid types, so the params pass and the missing
    // registration is what gets reported.
    EXPECT_EQ(pc().error("pair.approve", approve("p1", {{"fingerprint", "f"}})), unregistered);
}

} // namespace
} // namespace korvan::core::testing
