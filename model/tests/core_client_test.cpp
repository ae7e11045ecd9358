/*
 * Tests ConfiguredCore, the typed calls, the reading of the client configuration from the
 * environment, and ScriptedCore itself. A scripted core answers from prepared replies and logs
 * what it was sent, so the tests can check both the outcome the caller sees and the exact calls
 * that reached the inner core. Results of different types are reduced by outcome() to one
 * comparable string. The configuration tests change process-wide variables and create real
 * folders; Environment and TempFolder undo both when they go out of scope.
 */
#include <korvan/model/core_calls.hpp>
#include <korvan/model/core_client.hpp>
#include <korvan/model/scripted_core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace korvan::model {
namespace {

namespace fs = std::filesystem;

using Reply = ScriptedCore::Reply;

// "ok", or "code: message".
template <class T>
std::string outcome(const std::expected<T, CoreErr>& result) {
    return result ? std::string("ok") : result.error().to_string();
}

// Reduces the log to method names in call order, for tests where the order matters but the
// parameters do not.
std::vector<std::string> methods(const ScriptedCore& core) {
    std::vector<std::string> names;
    for (const auto& call : core.calls()) {
        names.push_back(call.method);
    }
    return names;
}

// Holds no platform: the "windows" in the expected parameters is added when the configuration is
// sent.
const CoreClientConfig sample_config{"https://api.test", "/state/core", "1.7.0", "6.1", "Desk"};

// A configured client around a scripted core, which stays reachable for inspection.
struct Client {
    // Scripts the two methods that most of these tests need. A test can still override either one
    // through inner before its first call.
    explicit Client(CoreConfigProvider provider = [] { return sample_config; }) {
        auto owned = std::make_unique<ScriptedCore>();
        // Taken before the unique_ptr is moved away. It owns nothing and is valid only as long as
        // core keeps the scripted core alive.
        inner = owned.get();
        inner->reply("config.set", Json::object())
            .reply("machines.list", Json{{"machines", Json::array()}});
        core = std::make_unique<ConfiguredCore>(std::move(owned), std::move(provider));
    }
    ScriptedCore* inner = nullptr;
    std::unique_ptr<ConfiguredCore> core;
};

TEST(ConfiguredCore, AppliesTheConfigurationOnceBeforeTheFirstOtherCall) {
    Client client;
    EXPECT_EQ(outcome(machines_list(*client.core)), "ok");
    const auto calls = client.inner->calls();
    // The caller made one call, but the inner core saw two: the configuration was put in front.
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].method, "config.set");
    // Comparing the dumped text pins the key order as well as the values.
    EXPECT_EQ(calls[0].params.dump(),
              R"({"api_base":"https://api.test","state_dir":"/state/core","app_version":"1.7.0",)"
              R"("os_version":"6.1","platform":"windows","device_name":"Desk"})");
    EXPECT_EQ(calls[1], (ScriptedCore::Call{"machines.list", Json::object()}));

    // No reply is scripted for version.check, so its error comes from the scripted core. That
    // shows the call was forwarded, and the log below shows that no second config.set went before
    // it.
    EXPECT_EQ(outcome(version_check(*client.core)), "unknown_method: version.check");
    EXPECT_EQ(methods(*client.inner),
              (std::vector<std::string>{"config.set", "machines.list", "version.check"}));
}

TEST(ConfiguredCore, RetriesAfterAProviderFailure) {
    int attempts = 0;
    Client client([&]() -> std::expected<CoreClientConfig, CoreErr> {
        // The counter lives outside the lambda, so the first request for a configuration fails and
        // later ones succeed.
        if (attempts++ == 0) {
            return std::unexpected(CoreErr("state_dir", "Korvan state folder: gone"));
        }
        return sample_config;
    });
    EXPECT_EQ(outcome(machines_list(*client.core)), "state_dir: Korvan state folder: gone");
    // Without a configuration nothing may reach the inner core, neither config.set nor the call
    // itself.
    EXPECT_TRUE(client.inner->calls().empty());
    EXPECT_EQ(outcome(machines_list(*client.core)), "ok");
    // The failure was not remembered: the second call asked the provider again and then went
    // through.
    EXPECT_EQ(methods(*client.inner), (std::vector<std::string>{"config.set", "machines.list"}));
}

TEST(ConfiguredCore, RetriesAFailedConfigSetOnEveryCall) {
    Client client;
    // Replaces the good reply scripted by the constructor, so each attempt to configure fails.
    client.inner->reply("config.set", std::unexpected(CoreErr("invalid_params", "api_base")));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outcome(machines_list(*client.core)), "invalid_params: api_base");
    }
    // Three attempts and no machines.list: a refused configuration holds the caller's method back
    // and leaves the client unconfigured, so the next call tries again.
    EXPECT_EQ(methods(*client.inner),
              (std::vector<std::string>{"config.set", "config.set", "config.set"}));
}

TEST(ConfiguredCore, ForwardsADirectConfigSetWithoutCountingIt) {
    Client client;
    const Json direct{{"api_base", "http://127.0.0.1:1"}, {"state_dir", "/elsewhere"}};
    // Passed on with the caller's own parameters. It does not mark the client as configured, so
    // the next ordinary call still sends the provider's configuration.
    EXPECT_TRUE(client.core->call("config.set", direct));
    // Only the exact name is the direct call; other spellings are ordinary methods.
    (void)client.core->call("Config.set", Json::object());
    (void)client.core->call("config.set ", Json::object());
    const auto calls = client.inner->calls();
    // The direct call, the configuration made for the first ordinary method, then the two odd
    // spellings. Both of those get an error, which is ignored here because only the log matters.
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[0], (ScriptedCore::Call{"config.set", direct}));
    EXPECT_EQ(calls[1].method, "config.set");
    // The provider's folder and not "/elsewhere", which proves that this config.set did not come
    // from the direct call.
    EXPECT_EQ(calls[1].params["state_dir"], "/state/core");
    EXPECT_EQ(calls[2].method, "Config.set");
    EXPECT_EQ(calls[3].method, "config.set ");
}

// Answers "config.set" slowly, so first calls made together pile up on the lock.
class SlowToConfigure final : public CoreApi {
public:
    std::expected<Json, CoreErr> call(std::string_view method, Json params) override {
        if (method == "config.set") {
            // Long enough for the other threads to arrive while the first is still configuring.
            // Without the delay the first call might finish early and the test would pass even
            // with no lock.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return log.call(method, std::move(params));
    }
    ScriptedCore log;
};

TEST(ConfiguredCore, TenFirstCallsAtOnceConfigureOnce) {
    auto owned = std::make_unique<SlowToConfigure>();
    // The reference is taken before ownership moves into ConfiguredCore, and is used only while
    // core is alive.
    SlowToConfigure& inner = *owned;
    inner.log.reply("config.set", Json::object()).reply("machines.heartbeat", Json::object());
    ConfiguredCore core(std::move(owned), [] { return sample_config; });

    constexpr int thread_count = 10;
    // Holds each thread until all ten have arrived, so that the first calls start as close
    // together as possible.
    std::latch start(thread_count);
    std::vector<std::string> results(thread_count);
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own element of a vector that is never resized, so the writes
            // need no lock.
            results[i] = outcome(machines_heartbeat(core));
        });
    }
    // Joining comes before the results are read; it makes the threads' writes visible here.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(results, std::vector<std::string>(thread_count, "ok"));
    const auto names = methods(inner.log);
    EXPECT_EQ(std::count(names.begin(), names.end(), "config.set"), 1);
    EXPECT_EQ(names.front(), "config.set");
    // Ten heartbeats and one config.set make 11.
    EXPECT_EQ(names.size(), thread_count + 1U);
}

// Sets or unsets the variables for one test and puts them back afterwards.
class Environment {
public:
    // Records the present value before changing it. The name is kept as a pointer, so it must
    // outlive this object, as string literals do.
    void set(const char* name, std::optional<std::string> value) {
        if (const char* old = std::getenv(name)) {
            // Copied at once, since the text that getenv() points to may change with the setenv()
            // below.
            saved_.emplace_back(name, std::string(old));
        } else {
            saved_.emplace_back(name, std::nullopt);
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~Environment() {
        // Restores in reverse order, so that a name set twice ends with its oldest saved value,
        // the one from before the test.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first, it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first);
            }
        }
    }

private:
    // An empty optional means the variable was not set, which is different from an empty value.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class TempFolder {
public:
    TempFolder() {
        // mkdtemp() overwrites the six X's in place, so the pattern has to be a writable string;
        // afterwards it holds the name of the new folder.
        std::string pattern = (fs::temp_directory_path() / "korvan-model-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        path_ = pattern;
    }
    ~TempFolder() {
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(ClientConfig, ReadsTheStateFolderFromTheEnvironment) {
    TempFolder folder;
    struct Case {
        std::optional<std::string> local_app_data, xdg_data_home, home;
        std::string expected; // the state_dir, or the error
    };
    const std::string root = folder.path().string();
    // The cases walk the fallback order: LOCALAPPDATA, then XDG_DATA_HOME, then .local/share under
    // HOME. An empty or relative value counts as not set and passes the choice on. When nothing is
    // usable, the error names LOCALAPPDATA alone.
    const std::vector<Case> cases{
        {root + "/local", root + "/xdg", root + "/home", root + "/local/Korvan/native/core"},
        {"", root + "/xdg", root + "/home", root + "/xdg/Korvan/native/core"},
        {"relative", "relative", root + "/home", root + "/home/.local/share/Korvan/native/core"},
        {std::nullopt, std::nullopt, std::nullopt,
         "state_dir: Korvan state folder: LOCALAPPDATA is not set"},
        {"", "", "", "state_dir: Korvan state folder: LOCALAPPDATA is not set"},
        // A folder the core would only see repaired is refused rather than swapped for another.
        {root + "/\xff", std::nullopt, std::nullopt,
         "state_dir: Korvan state folder: the path is not valid UTF-8: " + root +
             "/\xEF\xBF\xBD/Korvan/native/core"},
    };
    for (const Case& test : cases) {
        // Made anew for each case, so its destructor puts the variables back before the next case
        // starts.
        Environment environment;
        environment.set("LOCALAPPDATA", test.local_app_data);
        environment.set("XDG_DATA_HOME", test.xdg_data_home);
        environment.set("HOME", test.home);
        const auto config = load_client_config("6.1", "Desk");
        // An expected error and an expected path share one field. A case that should succeed but
        // fails is still caught, as its path will not match the error text.
        if (!config) {
            EXPECT_EQ(config.error().to_string(), test.expected);
            continue;
        }
        EXPECT_EQ(*config, (CoreClientConfig{"https://api.korvan.app", test.expected, "1.7.0",
                                             "6.1", "Desk"}));
        // The struct keyword is needed because a function of the same name hides the type.
        struct stat info {};
        // The test never created this folder, so finding it shows that load_client_config() made
        // it.
        ASSERT_EQ(::stat(test.expected.c_str(), &info), 0) << test.expected;
        // The mask drops the file type bits; what is left must grant access to the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0700U);
    }

    // A state folder that cannot be made is reported with the system's reason.
    Environment environment;
    // A regular file stands where a folder is needed, so creating anything beneath it fails.
    const fs::path file = folder.path() / "file";
    std::ofstream(file) << "x";
    environment.set("LOCALAPPDATA", file.string());
    const auto blocked = load_client_config("", "");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, "state_dir");
    // rfind() from position 0 is a "starts with" test. Only the prefix is compared, since the path
    // and the system's reason after it vary.
    EXPECT_EQ(blocked.error().message.rfind("Korvan state folder: mkdir ", 0), 0U)
        << blocked.error().message;
}

TEST(ClientConfig, TheApplicationClientConfiguresFromTheEnvironment) {
    TempFolder folder;
    Environment environment;
    environment.set("LOCALAPPDATA", folder.path().string());
    auto owned = std::make_unique<ScriptedCore>();
    ScriptedCore& inner = *owned;
    inner.reply("config.set", Json::object());
    // Unlike Client, this passes no provider: the configuration has to come from the variable set
    // above, with just the OS version and device name given by the caller.
    const auto core = ConfiguredCore::create(std::move(owned), "10.0.19045", "Desk");
    (void)core->call("machines.list", Json::object());
    const auto calls = inner.calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].params, (Json{{"api_base", "https://api.korvan.app"},
                                     {"state_dir", (folder.path() / "Korvan/native/core").string()},
                                     {"app_version", "1.7.0"},
                                     {"os_version", "10.0.19045"},
                                     {"platform", "windows"},
                                     {"device_name", "Desk"}}));
}

// Ties a method name to a typed function and to the exact JSON text it must send. The functions
// return different types, so run gives back the outcome as a string.
struct TypedCall {
    std::string_view method;
    std::function<std::string(CoreApi&)> run; // the outcome
    std::string params;                       // as sent
};

const std::vector<TypedCall>& typed_calls() {
    // One static table behind a reference, so iterators from separate calls of typed_calls()
    // belong to the same vector, as the search in DecodeTheirReplies needs.
    static const std::vector<TypedCall> calls{
        {"config.set", [](CoreApi& core) { return outcome(config_set(core, CoreClientConfig{})); },
         R"({"api_base":"","state_dir":"","app_version":"","os_version":"","platform":"windows","device_name":""})"},
        {"pair.request", [](CoreApi& core) { return outcome(pair_request(core, "m1")); },
         R"({"to_machine_id":"m1"})"},
        {"machines.list", [](CoreApi& core) { return outcome(machines_list(core)); }, "{}"},
        {"version.check", [](CoreApi& core) { return outcome(version_check(core)); }, "{}"},
        {"machines.register",
         [](CoreApi& core) { return outcome(machines_register(core, "Desk", "6.1", "1.7.0")); },
         R"({"name":"Desk","platform":"windows","os_version":"6.1","app_version":"1.7.0"})"},
        {"tickets.mint", [](CoreApi& core) { return outcome(tickets_mint(core, "m2", "")); },
         R"({"permission":"connect","target_machine_id":"m2","write_to":""})"},
        {"auth.login",
         [](CoreApi& core) {
             // The quotes in the password show that it is escaped properly when written as JSON.
             return outcome(auth_login(core, "a@b.c", base::SecretString("pw \"1\"")));
         },
         R"({"email":"a@b.c","password":"pw \"1\""})"},
        {"auth.logout", [](CoreApi& core) { return outcome(auth_logout(core)); }, "{}"},
        {"machines.heartbeat", [](CoreApi& core) { return outcome(machines_heartbeat(core)); },
         "{}"},
        {"pair.poll", [](CoreApi& core) { return outcome(pair_poll(core, "p1", "invite-m2.uri")); },
         R"({"pairing_id":"p1","write_invite_to":"invite-m2.uri"})"},
    };
    return calls;
}

TEST(TypedCalls, SendTheirParametersInOrderAndPassCoreErrorsThrough) {
    for (const TypedCall& typed : typed_calls()) {
        ScriptedCore core;
        // An error reply skips decoding, so each typed call can be checked without a valid answer
        // for it.
        core.reply(typed.method, std::unexpected(CoreErr("not_registered", "no machine")));
        EXPECT_EQ(typed.run(core), "not_registered: no machine") << typed.method;
        const auto calls = core.calls();
        ASSERT_EQ(calls.size(), 1U);
        EXPECT_EQ(calls[0].method, typed.method);
        EXPECT_EQ(calls[0].params.dump(), typed.params) << typed.method;
    }
}

TEST(TypedCalls, DecodeTheirReplies) {
    // A raw reply and the outcome that the typed call must make of it; decoding failures appear as
    // bad_response with the method name in front.
    struct Case {
        std::string_view method;
        Json reply;
        std::string expected;
    };
    const std::vector<Case> cases{
        // Calls that return nothing take any reply.
        {"config.set", nullptr, "ok"},
        {"auth.logout", Json::object(), "ok"},
        {"auth.logout", nullptr, "ok"},
        {"auth.logout", Json::array({1}), "ok"},
        {"machines.heartbeat", "anything", "ok"},
        {"machines.list", Json{{"machines", Json::array()}}, "ok"},
        {"machines.list", Json{{"other", 1}},
         "bad_response: machines.list: missing field `machines`"},
        {"pair.request", Json{{"pairing_id", "p"}, {"code", "c"}},
         "bad_response: pair.request: missing field `fingerprint`"},
        {"pair.poll", Json{{"status", "Approved"}},
         "bad_response: pair.poll: unknown variant `Approved`, expected one of `pending`, "
         "`approved`, `denied`, `expired`"},
        {"version.check", Json{{"status", "ok"}}, "ok"},
        {"machines.register", Json{{"machine_id", "m"}, {"slot", "s"}, {"link_slot", "l"}}, "ok"},
        {"tickets.mint", Json{{"path", "/t"}, {"expires_at_unix", 1.5}, {"relay_url", "u"}},
         "bad_response: tickets.mint: invalid type: floating point `1.5`, expected i64"},
        {"auth.login", Json::array({"u", "d", "k", "f"}), "ok"},
    };
    for (const Case& test : cases) {
        // Each method named in the cases needs an entry in typed_calls(), since the iterator is
        // used directly.
        const auto typed =
            std::find_if(typed_calls().begin(), typed_calls().end(),
                         [&](const TypedCall& call) { return call.method == test.method; });
        ScriptedCore core;
        core.reply(test.method, test.reply);
        EXPECT_EQ(typed->run(core), test.expected) << test.method << " " << test.reply.dump();
    }

    ScriptedCore core;
    // The machine comes as an array, with values matched to fields by position. It has six values
    // for seven fields, and the last one falls back to false.
    core.reply("machines.list",
               Json{{"machines", Json::array({Json::array({"m", "Mac", "macos", true, 7, "f"})})}});
    EXPECT_EQ(machines_list(core),
              (std::vector<MachineInfo>{{"m", "Mac", "macos", true, 7, "f", false}}));
    // Only status and invite_path are given, so the other three optional fields must come back
    // empty.
    core.reply("pair.poll", Json{{"status", "denied"}, {"invite_path", "i"}});
    EXPECT_EQ(pair_poll(core, "p", "f"),
              (PairPoll{PairStatus::Denied, "i", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ScriptedCore, AnswersFromItsScriptAndLogsEveryCall) {
    ScriptedCore core;
    // Replies are handed out in order and the last one repeats: two are scripted, and four polls
    // give pending, approved, approved, approved.
    core.replies("pair.poll", {Json{{"status", "pending"}}, Json{{"status", "approved"}}});
    const std::vector<PairStatus> expected{PairStatus::Pending, PairStatus::Approved,
                                           PairStatus::Approved, PairStatus::Approved};
    for (const PairStatus status : expected) {
        const auto poll = pair_poll(core, "p1", "invite-m.uri");
        ASSERT_TRUE(poll);
        EXPECT_EQ(poll->status, status);
    }

    EXPECT_EQ(outcome(machines_list(core)), "unknown_method: machines.list");
    // Scripting an empty list is the same as scripting nothing; there is no last reply to repeat.
    core.replies("version.check", {});
    EXPECT_EQ(outcome(version_check(core)), "unknown_method: version.check");
    EXPECT_EQ(outcome(pair_request(core, "m1")), "unknown_method: pair.request");

    const auto calls = core.calls();
    // Four polls and three refused calls: a call without a scripted reply is logged too, which is
    // why machines.list sits at index 4.
    ASSERT_EQ(calls.size(), 7U);
    EXPECT_EQ(calls[4], (ScriptedCore::Call{"machines.list", Json::object()}));
    EXPECT_EQ(calls[6], (ScriptedCore::Call{"pair.request", Json{{"to_machine_id", "m1"}}}));
    EXPECT_EQ(calls[6].params.dump(), R"({"to_machine_id":"m1"})");
}

TEST(ScriptedCore, ScriptingAgainStartsTheNewList) {
    ScriptedCore core;
    core.replies("auth.logout", {Json(1), Json(2)});
    EXPECT_EQ(core.call("auth.logout", {}), Json(1));
    // Json(2) was never handed out. It is dropped with the old list, and the new one starts from
    // its beginning.
    core.replies("auth.logout", {Json(3), Json(4)});
    EXPECT_EQ(core.call("auth.logout", {}), Json(3));
    EXPECT_EQ(core.call("auth.logout", {}), Json(4));
    // `reply` replaces the list too: scripting it twice keeps the second.
    core.reply("auth.logout", Json(5))
        .reply("auth.logout", Reply(std::unexpected(CoreErr("x", "y"))));
    EXPECT_EQ(core.call("auth.logout", {}), Reply(std::unexpected(CoreErr("x", "y"))));
    // A single reply counts as a list of one, so it repeats for as long as it is asked for, errors
    // included.
    EXPECT_EQ(core.call("auth.logout", {}), Reply(std::unexpected(CoreErr("x", "y"))));
}

} // namespace
} // namespace korvan::model
