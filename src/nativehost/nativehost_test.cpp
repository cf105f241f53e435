/*
 * Tests handleNative and ensureHelper against a FakeHelper instead of a real process. Its
 * services() replaces the functions in HostServices with lambdas that read the fake's settings and
 * record what was asked, while the waiting itself is still done by desktop::startHelper. A test
 * sets the fields, makes the call, then compares the reply and the records. Pauses are only
 * recorded, except in the last test, which really sleeps.
 */
#include "nativehost/nativehost.hpp"
#include "util/version.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "state/control_api.hpp"

namespace vkch::nativehost {
namespace {
using nlohmann::json;
using state::State;
using namespace std::chrono_literals;
namespace route = state::route;

struct Call {
    std::string method, path;
    std::optional<json> body;
};

/// Services around a pretend helper: records every request and answers with `reply`.
struct FakeHelper {
    bool running = true;
    // Both countdowns are used up as the lambdas run, so a fake serves one start; the tests make a
    // new one for each case.
    int aliveAfterSpawn = -1;  // alive checks after spawn until it answers; -1: never
    int endsAfterSpawn = -1;   // checks after spawn until the started process ends; -1: never
    std::optional<std::string> endReason;  // why it ended; nothing: it ended successfully
    std::error_code spawnError;
    std::optional<json> reply = json{{"ok", true}, {"status", "fake"}};
    int spawns = 0, aliveChecks = 0;
    std::vector<Call> calls;
    std::vector<std::string> opened;
    std::vector<std::chrono::milliseconds> sleeps;

    State state() const {
        State st;
        st.Version = std::string(vkch::version);
        // The openui test builds its expected address from this port, so the two must change
        // together.
        st.ControlPort = 4711;
        st.ProxyPort = 17890;
        st.Token = std::string(64, 'a');
        st.UIKey = std::string(32, 'b');
        return st;
    }

    // The lambdas hold a pointer to this object, so it must outlive the returned services and stay
    // where it is. Calling them changes its fields.
    HostServices services() {
        HostServices sv;
        sv.start.alive = [this]() -> std::optional<State> {
            ++aliveChecks;
            // The spawns test comes before the countdown, so the check made before the spawn uses
            // nothing up. With 3, the checks after the spawn see 3, 2, 1 and 0, and the fourth one
            // answers. From then on running is true and the countdown no longer matters.
            if (!running && spawns > 0 && aliveAfterSpawn >= 0 && aliveAfterSpawn-- == 0) {
                running = true;
            }
            if (running) {
                return state();
            }
            return std::nullopt;
        };
        sv.start.spawn = [this](desktop::EarlyEnd& ended) {
            ++spawns;
            // Set even when spawnError reports a failure, so a test of a failed spawn relies on
            // the error alone to stop the start.
            ended = [this]() -> std::optional<std::string> {
                // With 1, the first query lowers it to 0 and says nothing; the second finds 0 and
                // reports the end.
                if (endsAfterSpawn < 0 || endsAfterSpawn-- > 0) {
                    return std::nullopt;
                }
                // The comparison above has just lowered the count to -1, which would read as
                // "never ends" on the next query. Back at 0, every later query reports the end
                // again.
                endsAfterSpawn = 0;
                // An end with success returns the same empty value as a process still running, so
                // the caller has no reason to stop waiting.
                return endReason;
            };
            return spawnError;
        };
        sv.openURL = [this](const std::string& u) { opened.push_back(u); };
        // A fixed code in place of a fresh one lets the openui test compare the whole address.
        sv.pageURL = [](const State& st) {
            return state::controlBase(st.ControlPort) + state::codedOpen("one-time");
        };
        sv.call = [this](const State&, const std::string& m, const std::string& p,
                         const std::optional<json>& b) {
            calls.push_back({m, p, b});
            return reply;
        };
        sv.start.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        sv.start.pollEvery = 150ms;
        sv.start.startWait = 8000ms;
        return sv;
    }
};

// Built apart from the host's own function of this name, which is local to its source file. A
// change to the shape of the host's replies therefore fails these tests.
json failure(const std::string& e) {
    return {{"ok", false}, {"error", e}, {"version", std::string(vkch::version)}};
}

TEST(HandleNative, EachCommandMakesItsRequest) {
    struct Case {
        const char* name;
        json msg;
        std::string method, path;
        std::optional<json> body;
    };
    const json off = {{"enabled", false}};
    // The nested array and the unknown key show that nothing is filtered or checked on the way to
    // the control API.
    const json odd = {{"type", "socks5"}, {"host", "h"}, {"port", 1}, {"extra", {1, 2}}};
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"hello", {{"cmd", "hello"}}, "GET", route::status, std::nullopt},
        {"status", {{"cmd", "status"}}, "GET", route::status, std::nullopt},
        {"set passes the upstream unchanged", {{"cmd", "set"}, {"upstream", odd}}, "POST", route::upstream, odd},
        {"set with an empty object", {{"cmd", "set"}, {"upstream", json::object()}}, "POST", route::upstream, json::object()},
        {"clear", {{"cmd", "clear"}}, "POST", route::clear, json::object()},
        {"autostart true", {{"cmd", "autostart"}, {"enabled", true}}, "POST", route::autostart, json{{"enabled", true}}},
        {"autostart false", {{"cmd", "autostart"}, {"enabled", false}}, "POST", route::autostart, off},
        {"autostart with a string", {{"cmd", "autostart"}, {"enabled", "yes"}}, "POST", route::autostart, off},
        {"autostart with a number", {{"cmd", "autostart"}, {"enabled", 1}}, "POST", route::autostart, off},
        {"autostart without enabled", {{"cmd", "autostart"}}, "POST", route::autostart, off},
        {"openui", {{"cmd", "openui"}}, "GET", route::status, std::nullopt},
        {"other keys ignored", {{"cmd", "status"}, {"upstream", 5}, {"x", nullptr}}, "GET", route::status, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper h;
        auto reply = handleNative(c.msg, h.services());
        EXPECT_EQ(reply, *h.reply);
        ASSERT_EQ(h.calls.size(), 1u);
        EXPECT_EQ(h.calls[0].method, c.method);
        EXPECT_EQ(h.calls[0].path, c.path);
        // Compares optionals, so a request without a body does not pass for one with an empty
        // object: "status" and "clear" stay apart.
        EXPECT_EQ(h.calls[0].body, c.body);
        EXPECT_EQ(h.spawns, 0);
    }
}

TEST(HandleNative, RepliesMadeByTheHostItself) {
    struct Case {
        const char* name;
        json msg;
        json want;
        bool callsHelper;
    } cases[] = {
        {"unknown command", {{"cmd", "ping"}}, failure("unknown command"), false},
        {"missing cmd", json::object(), failure("unknown command"), false},
        {"cmd not a string", {{"cmd", 7}}, failure("unknown command"), false},
        {"command in other case", {{"cmd", "STATUS"}}, failure("unknown command"), false},
        {"set without upstream", {{"cmd", "set"}}, failure("missing upstream"), false},
        {"set with null upstream",
         {{"cmd", "set"}, {"upstream", nullptr}},
         failure("missing upstream"),
         false},
        {"set with a string upstream",
         {{"cmd", "set"}, {"upstream", "socks5://h:1"}},
         failure("missing upstream"),
         false},
        {"set with an array upstream",
         {{"cmd", "set"}, {"upstream", json::array()}},
         failure("missing upstream"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper h;
        EXPECT_EQ(handleNative(c.msg, h.services()), c.want);
        // callsHelper is false in each case above: a message refused by the host must not reach
        // the control API, although the helper is running.
        EXPECT_EQ(h.calls.empty(), !c.callsHelper);
    }
}

TEST(HandleNative, HelperRepliesArePassedOnUnchanged) {
    // Error replies and an empty object count as answers too, and no version is added to them.
    for (const json& r : {json{{"ok", false}, {"error", "unauthorized"}},
                          json{{"ok", false}, {"error", "bad json"}},
                          json{{"anything", {{"nested", {1, 2, 3}}}}}, json::object()}) {
        SCOPED_TRACE(r.dump());
        FakeHelper h;
        h.reply = r;
        EXPECT_EQ(handleNative({{"cmd", "set"}, {"upstream", json::object()}}, h.services()), r);
    }
}

TEST(HandleNative, FailedCallIsHelperDidNotAnswer) {
    FakeHelper h;
    // An empty optional means that no answer came; an empty JSON object would be passed on
    // instead.
    h.reply = std::nullopt;
    EXPECT_EQ(handleNative({{"cmd", "status"}}, h.services()), failure("helper did not answer"));
}

TEST(HandleNative, OpenuiOpensThePageBeforeAskingForStatus) {
    FakeHelper h;
    std::vector<std::string> order;
    auto sv = h.services();
    // A copy of the recording function, taken before the member is replaced. If the wrapper called
    // sv.openURL instead, it would call itself without end.
    auto open = sv.openURL;
    sv.openURL = [&](const std::string& u) {
        order.push_back("open");
        open(u);
    };
    auto call = sv.call;
    sv.call = [&](const State& s, const std::string& m, const std::string& p,
                  const std::optional<json>& b) {
        order.push_back("call");
        return call(s, m, p, b);
    };
    handleNative({{"cmd", "openui"}}, sv);
    EXPECT_EQ(order, (std::vector<std::string>{"open", "call"}));
    // The page opens through a one-time code, never with the UI key on a command line.
    EXPECT_EQ(h.opened,
              std::vector<std::string>{state::controlBase(4711) + state::codedOpen("one-time")});
}

TEST(HandleNative, EveryCommandStartsAMissingHelperFirst) {
    // One command that works, one that is unknown and one that lacks its upstream: the helper is
    // started before any of this is found out.
    for (const char* cmd : {"status", "ping", "set"}) {
        SCOPED_TRACE(cmd);
        FakeHelper h;
        h.running = false;
        h.aliveAfterSpawn = 2;
        auto reply = handleNative({{"cmd", cmd}}, h.services());
        EXPECT_EQ(h.spawns, 1);
        // "ping" and "set" still fail, each with its own error, so only the reply of a timed-out
        // start is ruled out.
        EXPECT_NE(reply, failure("helper not running: helper did not start"));
    }
}

TEST(EnsureHelper, RunningHelperIsUsedWithoutSpawning) {
    FakeHelper h;
    std::string err;
    auto st = ensureHelper(h.services(), err);
    ASSERT_TRUE(st);
    EXPECT_EQ(h.spawns, 0);
    // ensureHelper returns this first answer itself and never enters startHelper.
    EXPECT_EQ(h.aliveChecks, 1);
    EXPECT_TRUE(h.sleeps.empty());
}

TEST(EnsureHelper, PollsAfterSpawnUntilTheHelperAnswers) {
    FakeHelper h;
    h.running = false;
    h.aliveAfterSpawn = 3;
    std::string err;
    auto st = ensureHelper(h.services(), err);
    ASSERT_TRUE(st);
    EXPECT_EQ(h.spawns, 1);
    // One check before the spawn, then one after each 150 ms pause.
    EXPECT_EQ(h.aliveChecks, 1 + 4);
    // Adds up to 600 ms that are recorded but not spent.
    EXPECT_EQ(h.sleeps, std::vector<std::chrono::milliseconds>(4, 150ms));
}

TEST(EnsureHelper, SpawnFailureGivesTheSystemText) {
    FakeHelper h;
    h.running = false;
    h.spawnError = std::make_error_code(std::errc::no_such_file_or_directory);
    auto reply = handleNative({{"cmd", "status"}}, h.services());
    EXPECT_EQ(reply, failure("helper not running: " + h.spawnError.message()));
    // A failed spawn ends the start at once: there is nothing to poll for.
    EXPECT_TRUE(h.sleeps.empty());
    EXPECT_TRUE(h.calls.empty());
}

TEST(EnsureHelper, AHelperThatEndsEarlyIsNotWaitedFor) {
    struct Case {
        const char* name;
        std::optional<std::string> reason;  // nothing: it ended with success
        int aliveAfterSpawn;
        json want;
    } cases[] = {
        // The helper's own words reach the extension as soon as it has ended.
        {"failed start", "cannot create local access key /cfg/local-access-key: Permission denied",
         -1,
         failure("helper not running: cannot create local access key /cfg/local-access-key: "
                 "Permission denied")},
        // A start that deferred to a helper started meanwhile: that one is waited for.
        {"deferred to another helper", std::nullopt, 4, json{{"ok", true}, {"status", "fake"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHelper h;
        h.running = false;
        // The first query after the spawn finds the process running and the second finds it ended,
        // hence the two pauses expected below.
        h.endsAfterSpawn = 1;
        h.endReason = c.reason;
        // In the deferred case this is 4, so the fifth check after the spawn answers, well after
        // the process has ended; giving up at its end would miss that helper.
        h.aliveAfterSpawn = c.aliveAfterSpawn;
        EXPECT_EQ(handleNative({{"cmd", "status"}}, h.services()), c.want);
        EXPECT_EQ(h.spawns, 1);
        // The deferred case does reach the control API, so these checks hold for the failed start
        // alone.
        if (c.reason) {
            EXPECT_EQ(h.sleeps.size(), 2u) << "kept waiting after the helper had ended";
            EXPECT_TRUE(h.calls.empty());
        }
    }
}

TEST(EnsureHelper, GivesUpAfterTheStartWait) {
    FakeHelper h;
    h.running = false;
    // aliveAfterSpawn and endsAfterSpawn keep their -1, so the helper neither answers nor ends,
    // and only the time limit can stop the wait.
    auto sv = h.services();
    sv.start.pollEvery = 1ms;
    sv.start.startWait = 30ms;
    // Time has to pass for real here; the short limits above keep the test quick.
    sv.start.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // An unknown command on purpose: the reply names the failed start, not the command.
    auto reply = handleNative({{"cmd", "ping"}}, sv);
    EXPECT_EQ(reply, failure("helper not running: helper did not start"));
    EXPECT_EQ(h.spawns, 1);
    // One check before the spawn and at least two after it. The exact number depends on how long
    // each sleep really takes.
    EXPECT_GT(h.aliveChecks, 2);
    EXPECT_TRUE(h.calls.empty());
}

}  // namespace
}  // namespace vkch::nativehost
