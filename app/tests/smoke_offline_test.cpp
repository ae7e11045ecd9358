/*
 * Runs the offline smoke stages and checks the exact line each one prints or the exact failure
 * text it returns. The account and pairing stages are tested in two ways: whole, through their run
 * functions, and in pieces, with a ScriptedCore or a PairingScript supplying replies that force
 * each failure. The input stage is run once whole, then its judge functions get hand-written
 * writes and copies. Failures travel back as error values whose alternate() text is compared,
 * while a success is read from the output stream. The two whole stages that use temporary folders
 * must also have removed them.
 */
#include "smoke/offline_stages.hpp"

#include <korvan/model/links.hpp>
#include <korvan/test/test_folder.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvan::app::smoke {
namespace {

using model::CoreErr;
using model::Json;
using model::ScriptedCore;

// Keeps call order and repeats, so comparing the result with a list checks the sequence and the
// number of calls together.
std::vector<std::string> methods(const ScriptedCore& core) {
    std::vector<std::string> names;
    for (const ScriptedCore::Call& call : core.calls()) {
        names.push_back(call.method);
    }
    return names;
}

// No folder of this process with the prefix is left in the system temporary folder.
void expect_no_folder_left(std::string_view prefix) {
    // The dash after the process id keeps ids apart: for process 12 the start ends in "-12-",
    // which a folder of process 123 does not match. Folders of other test processes running at the
    // same time are therefore ignored.
    const std::string start = std::string(prefix) + "-" + std::to_string(::getpid()) + "-";
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(start)) << entry.path();
    }
}

const Json login_info{
    {"user_id", "u1"}, {"device_id", "d1"}, {"device_public_key_b64", "k"}, {"fingerprint", "f"}};

// The exact error code is not pinned, because the sign-in fails in the real network layer. The
// test fixes the text before the code, the opening of the message in brackets after it, and the
// end of the line.
TEST(SmokeAccountStage, RealCoreStartsSignedOutAndFailsTheOfflineSignInWithACode) {
    std::ostringstream out;
    std::ostringstream err;
    const auto passed = run_account_stage(SmokeOutput{out, err});
    ASSERT_TRUE(passed) << passed.error().alternate();
    const std::string line = out.str();
    EXPECT_TRUE(
        line.starts_with("smoke-account: start -> LoggedOut (sign-in card); login offline -> "))
        << line;
    EXPECT_NE(
        line.find(" (\xc4\x90\xc4\x83ng nh\xe1\xba\xadp kh\xc3\xb4ng th\xc3\xa0nh c\xc3\xb4ng"),
        std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(")\n")) << line;
    EXPECT_EQ(err.str(), "");
    expect_no_folder_left("korvan-smoke-account");
}

// Each case is checked twice: which calls the flows made, and what the judge says about the
// recorded run.
TEST(SmokeAccountStage, ACoreThatMisbehavesFailsTheStageWithItsText) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, ScriptedCore::Reply>> script;
        std::vector<std::string> calls;
        std::string verdict; // the failure, or the stage's line
    };
    // A method without a scripted reply fails with unknown_method and its own name as message,
    // which the first case relies on. In the second case the accepted sign-in causes another
    // machines.list; the scripted reply still applies, so the state reads LoggedOut instead of the
    // wanted Error. The last case also shows that the message is trimmed: "  connection refused\n"
    // is printed as "connection refused".
    const std::vector<Case> cases = {
        {"a listing refused for another reason",
         {},
         {"machines.list", "auth.login"},
         "account start without a session: Error(CoreErr { code: \"unknown_method\", message: "
         "\"machines.list\" }), want LoggedOut"},
        {"a sign-in the core accepts",
         {{"machines.list", std::unexpected(CoreErr("not_logged_in", "no session"))},
          {"auth.login", login_info}},
         {"machines.list", "auth.login", "machines.list"},
         "login against a closed port: LoggedOut, want Error"},
        {"a sign-in refused without a code",
         {{"machines.list", std::unexpected(CoreErr("not_logged_in", "no session"))},
          {"auth.login", std::unexpected(CoreErr("", "refused"))}},
         {"machines.list", "auth.login"},
         "login error without a code"},
        {"a sign-in refused with a code",
         {{"machines.list", std::unexpected(CoreErr("not_logged_in", "no session"))},
          {"auth.login", std::unexpected(CoreErr("network", "  connection refused\n"))}},
         {"machines.list", "auth.login"},
         "smoke-account: start -> LoggedOut (sign-in card); login offline -> network "
         "(\xc4\x90\xc4\x83ng nh\xe1\xba\xadp kh\xc3\xb4ng th\xc3\xa0nh c\xc3\xb4ng: connection "
         "refused)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCore core;
        for (const auto& [method, reply] : c.script) {
            core.reply(method, reply);
        }
        const AccountRun run = run_account_flows(core, DeviceDetails{"10.0", "PC"});
        // Compared before judging, so a wrong sequence of calls is reported even when the verdict
        // happens to match.
        EXPECT_EQ(methods(core), c.calls);
        std::ostringstream out;
        std::ostringstream err;
        const auto judged = judge_account_run(run, SmokeOutput{out, err});
        // A passing stage writes its line to out and a failing one returns its text, so one
        // expected string serves both outcomes.
        EXPECT_EQ(judged ? out.str() : judged.error().alternate(), c.verdict);
    }
}

TEST(SmokeAccountStage, OfflineSettingsNameTheClosedPortAndTheFolder) {
    // The settings come as a function, called here at once by the trailing parentheses; its result
    // can be an error, so it is asserted before use.
    const auto config = smoke_offline_settings("/tmp/k", DeviceDetails{"10.0.19045", "PC-1"})();
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, (model::CoreClientConfig{"http://127.0.0.1:9", "/tmp/k", "1.7.0",
                                                "10.0.19045", "PC-1"}));
}

TEST(SmokePairingStage, DeniedSavesNothingAndTheThirdPollApprovesAndSaves) {
    std::ostringstream out;
    std::ostringstream err;
    const auto passed = run_pairing_stage(SmokeOutput{out, err});
    ASSERT_TRUE(passed) << passed.error().alternate();
    EXPECT_EQ(out.str(), "smoke-pairing: denied -> no link, approved -> link saved\n");
    expect_no_folder_left("korvan-smoke-pair");
}

// Runs the approving half of the stage by itself, so that the calls and the saved file can be
// inspected.
TEST(SmokePairingStage, DriverPollsUntilApprovedOnTheVirtualClock) {
    test::TestFolder folder;
    const PairingScript script = PairingScript::standard();
    ScriptedCore core;
    core.reply("pair.request", script.request);
    // These replies are handed out in order, one for each poll; approval comes with the third,
    // which makes four calls together with the request.
    core.replies("pair.poll", script.second_polls);
    const auto links_file = std::filesystem::path(folder.text()) / "links.json";
    const model::PairingFlow flow = run_pairing_smoke(links_file, core);
    EXPECT_EQ(flow, (model::PairingFlow{model::PairingFlow::Approved{"i.uri", "r", "s", "d"}}));
    const auto calls = core.calls();
    // Must stop the test on a mismatch, because the lines below index into the calls.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].method, "pair.request");
    // The empty default turns a missing parameter into a plain mismatch in the report.
    EXPECT_EQ(calls[0].params.value("to_machine_id", ""), "m1");
    for (std::size_t index = 1; index < calls.size(); ++index) {
        EXPECT_EQ(calls[index].method, "pair.poll");
        EXPECT_EQ(calls[index].params.value("pairing_id", ""), "p1");
        EXPECT_EQ(calls[index].params.value("write_invite_to", ""), "invite-m1.uri");
    }
    // Read back from disk, so this covers what was written and not just the flow's final state.
    const auto links = model::load_links(links_file);
    ASSERT_TRUE(links);
    const model::RemoteLink* link = model::Links::find(*links, "m1");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->machine_name, "Mac");
    // An approved pairing saves the link as not yet enrolled; marking it enrolled is the work of
    // finish_enrollment.
    EXPECT_FALSE(link->enrolled);
}

TEST(SmokePairingStage, ACoreThatMisbehavesFailsTheStageWithItsText) {
    const Json approved{{"status", "approved"},
                        {"invite_path", "i.uri"},
                        {"relay_route", "r"},
                        {"relay_slot", "s"},
                        {"daemon_fingerprint", "d"}};
    Json other_slot = approved;
    // Only the slot differs from a good approval, so this case reaches the check of the saved link
    // instead of failing earlier.
    other_slot["relay_slot"] = "x";
    struct Case {
        const char* name;
        PairingScript script;
        std::string failure;
    };
    const PairingScript standard = PairingScript::standard();
    // Each script holds the request's reply, the polls of the run that should be denied and the
    // polls of the run that should be approved. A failed request is reported by the first check,
    // since the first run must end as denied.
    const std::vector<Case> cases = {
        {"the first run approves",
         {standard.request, {approved}, standard.second_polls},
         "denied must not save a link"},
        {"the request fails",
         {std::unexpected(CoreErr("http_500", "down")), standard.first_polls,
          standard.second_polls},
         "denied must not save a link"},
        // Pending for ever: the flow expires after 300 s of virtual time.
        {"the second run never approves",
         {standard.request, standard.first_polls, {Json{{"status", "pending"}}}},
         "pairing did not approve"},
        {"the second run denies too",
         {standard.request, standard.first_polls, standard.first_polls},
         "pairing did not approve"},
        {"the approval names another slot",
         {standard.request, standard.first_polls, {other_slot}},
         "link not saved"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps a link saved by one case from being found by the next.
        test::TestFolder folder;
        std::ostringstream out;
        std::ostringstream err;
        const auto checked = check_pairing(folder.text(), c.script, SmokeOutput{out, err});
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().alternate(), c.failure);
        EXPECT_EQ(out.str(), "");
    }
}

TEST(SmokeInputStage, PasteCommitAndCopyPassOnTheRealTerminal) {
    std::ostringstream out;
    std::ostringstream err;
    const auto passed = run_input_smoke(SmokeOutput{out, err});
    ASSERT_TRUE(passed) << passed.error().alternate();
    EXPECT_EQ(out.str(), "smoke-input: bracketed paste, IME commit (one UTF-8 write), copy ok\n");
}

TEST(SmokeInputStage, WrongWritesOrCopiesFailWithTheirDebugForm) {
    // What the terminal must receive for the paste: start marker, text with its line end as a
    // carriage return, end marker, all in one write.
    const std::string bracketed = "\x1b[200~echo ab\r\x1b[201~";
    const std::string commit = "ti\xe1\xba\xbfng Vi\xe1\xbb\x87t";
    struct Case {
        const char* name;
        SmokeResult result;
        std::string failure; // empty: passes
    };
    // Writes are shown as one list of decimal bytes each, so "ab\r" reads [97, 98, 13] and two
    // writes give two lists. An end marker left inside the pasted text would close the paste
    // early, hence the case that rejects it. The commit is judged on the whole list of writes,
    // with the paste before it. Some literals are split before "c" because a hex escape takes in
    // every hex digit that follows it.
    const std::vector<Case> cases = {
        {"paste as sent", judge_bracketed_paste({bracketed}), ""},
        {"paste without brackets", judge_bracketed_paste({"ab\r"}),
         "bracketed paste: [[97, 98, 13]]"},
        {"paste in two writes", judge_bracketed_paste({"\x1b[200~", "a"}),
         "bracketed paste: [[27, 91, 50, 48, 48, 126], [97]]"},
        {"paste with the inner marker kept",
         judge_bracketed_paste({"\x1b[200~a\x1b[201~b\r\x1b[201~"}),
         "bracketed paste: [[27, 91, 50, 48, 48, 126, 97, 27, 91, 50, 48, 49, 126, 98, 13, 27, "
         "91, 50, 48, 49, 126]]"},
        {"nothing pasted", judge_bracketed_paste({}), "bracketed paste: []"},
        {"commit as one write", judge_ime_commit({bracketed, commit}), ""},
        {"commit per character", judge_ime_commit({bracketed, "t", "i"}),
         "IME commit: [[27, 91, 50, 48, 48, 126, 101, 99, 104, 111, 32, 97, 98, 13, 27, 91, 50, "
         "48, 49, 126], [116], [105]]"},
        {"an empty commit", judge_ime_commit({bracketed, ""}),
         "IME commit: [[27, 91, 50, 48, 48, 126, 101, 99, 104, 111, 32, 97, 98, 13, 27, 91, 50, "
         "48, 49, 126], []]"},
        {"copy as shown",
         judge_copy("ab\xe6\xbc\xa2\xe5\xad\x97"
                    "c\r\nok"),
         ""},
        {"no selection", judge_copy(std::nullopt), "copy: None"},
        {"a bare line feed",
         judge_copy("ab\xe6\xbc\xa2\xe5\xad\x97"
                    "c\nok"),
         "copy: Some(\"ab\xe6\xbc\xa2\xe5\xad\x97"
         "c\\nok\")"},
        {"a wide character split", judge_copy("ab\xe6\xbc\xa2 \xe5\xad\x97 c\r\nok"),
         "copy: Some(\"ab\xe6\xbc\xa2 \xe5\xad\x97 c\\r\\nok\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failure.empty()) {
            EXPECT_TRUE(c.result);
        } else {
            ASSERT_FALSE(c.result);
            EXPECT_EQ(c.result.error().alternate(), c.failure);
        }
    }
}

} // namespace
} // namespace korvan::app::smoke
