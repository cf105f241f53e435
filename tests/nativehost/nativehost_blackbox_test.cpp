/*
 * Runs the helper program as a separate process, the way a browser starts a native messaging host:
 * the caller's origin among the arguments, a length-prefixed JSON frame on standard input, one
 * frame expected back. Each test has its own HelperUser, whose temporary folders hold state.json,
 * the file through which the host and the tests find a running helper. The first tests stop before
 * any helper is reached, the next ones look at how one is started, FakeHelperTest puts a scripted
 * server behind the host to see the exact requests, and the last group goes through to the real
 * helper and a real proxy.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "host_rig.hpp"
#include "state/control_api.hpp"

extern char** environ;

namespace vkch::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The failure object for a message the host could read but not fulfil. It carries a version,
// unlike the refusals of a caller or of an unreadable frame, which the tests spell out with two
// fields. Objects are compared whole, so a new version in the host has to be entered here as well.
json hostFailure(const std::string& e) {
    return {{"ok", false}, {"error", e}, {"version", "1.0.1"}};
}

// The origin has to match exactly. The list holds near misses: no final slash, another id, the id
// in capitals, a path after the slash, a wrong origin ahead of the right one, and a bare scheme
// behind an option.
TEST(NativeHostCaller, RefusedCallersGetOneFrameAndExitOne) {
    const std::vector<std::vector<std::string>> refused = {
        {"chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji"},
        {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"},
        {"chrome-extension://MHGKAPBNLCEFOJDIKPMANBHEGCFOLDJI/"},
        {"chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji/x"},
        // Only the first origin-looking argument counts.
        {"chrome-extension://other/", allowedOrigin},
        {"--version", "chrome-extension://"},
    };
    // One user serves all the argument lists, so the single look for state.json after the loop
    // covers every run: a helper started by any of them would have left the file there.
    HelperUser u;
    for (const auto& args : refused) {
        SCOPED_TRACE(args[0]);
        auto r = runHost(u, frameOf(R"({"cmd":"status"})"), args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(replyOf(r), json({{"ok", false}, {"error", "caller not allowed"}}));
    }
    EXPECT_FALSE(fs::exists(u.cfg.path() / "state.json")) << "a refused caller started a helper";
}

// Spawns the host by hand instead of through runHost, because the test must keep the read end of
// the input pipe to see afterwards what is left in it.
TEST(NativeHostCaller, RefusedCallerLeavesStandardInputUnread) {
    HelperUser u;
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const std::string frame = frameOf(R"({"cmd":"status"})");
    // The frame is in the pipe before the host starts, so a host that did read would find it at
    // once. It is a few bytes long and fits the pipe's buffer, so this write does not block
    // without a reader.
    ASSERT_EQ(::write(in[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    auto outFile = u.home.path() / "stdout";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string exe = helperExe().string(), origin = "chrome-extension://wrong/";
    char* argv[] = {exe.data(), origin.data(), nullptr};
    pid_t pid = -1;
    // The child gets the pipe as descriptor 0 and a file as descriptor 1; standard error stays
    // that of the test.
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ::close(in[1]);
    // The write end is closed by now, so if the host had drained the pipe the read would return 0
    // instead of blocking. The ten spare bytes make a surplus show up as a wrong count rather than
    // being cut off.
    std::string left(frame.size() + 10, '\0');
    auto n = ::read(in[0], left.data(), left.size());
    ::close(in[0]);
    EXPECT_EQ(n, static_cast<ssize_t>(frame.size())) << "the host read from standard input";
    // replyOf takes a RunResult, so the captured output is put into one; its other fields play no
    // part here.
    RunResult r;
    r.out = slurp(outFile);
    EXPECT_EQ(replyOf(r)["error"], "caller not allowed");
}

// A browser that has gone away leaves a pipe without a reader: writing the reply fails, and
// the host still ends with its own exit status rather than being killed by the write.
TEST(NativeHostCaller, ReplyToAVanishedReaderEndsNormally) {
    // The read end is closed before the spawn, otherwise the child would inherit a copy of it, the
    // pipe would still have a reader and the write would succeed. The write end is closed in the
    // test only once the child has its own.
    HelperUser u;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string exe = helperExe().string(), origin = "chrome-extension://wrong/";
    char* argv[] = {exe.data(), origin.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked before the exit status, which has a meaning only for a process that exited. A host
    // ended by SIGPIPE would stop here with the signal's number.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Each input breaks one step of reading a frame: the four length bytes, the allowed range of the
// length, the body, the JSON syntax, or the demand that the message be an object.
TEST(NativeHostMessage, UnreadableMessagesGetBadMessageAndStartNothing) {
    // The short length is built with an explicit size of 2, as its second byte is a NUL that would
    // otherwise end the string. 65537 is one more than 64 KiB (65536), and the body really has
    // that many bytes, so the length alone is at fault. The cut-short body announces 10 bytes and
    // brings 5.
    struct Case {
        const char* name;
        std::string input;
    } cases[] = {
        {"no input", ""},
        {"short length", std::string("\x05\x00", 2)},
        {"length zero", le32(0)},
        {"length over 64 KiB", le32(65537) + std::string(65537, ' ')},
        {"body cut short", le32(10) + "{\"a\":"},
        {"invalid json", frameOf("{cmd:status}")},
        {"array", frameOf("[\"status\"]")},
        {"null", frameOf("null")},
    };
    HelperUser u;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = runHost(u, c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(replyOf(r), json({{"ok", false}, {"error", "bad message"}}));
    }
    EXPECT_FALSE(fs::exists(u.cfg.path() / "state.json"));
}

// The host alone in its folder, under whatever name: it starts itself as the helper (the
// caller's origin, not the file name, made this run the host), never a file beside it.
TEST(NativeHostHelperStart, AHostAloneStartsItselfAsTheHelper) {
    // The helper started here outlives the host and runs from the copy. ~HelperUser ends it by
    // running helperExe() with --quit, which finds it through the config folder and does not need
    // the copy.
    HelperUser u;
    TempDir lonely;
    auto host = lonely.path() / "vkchelper-host";
    fs::copy_file(helperExe(), host);
    auto r = runHost(u, frameOf(R"({"cmd":"hello"})"), {allowedOrigin}, host);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(replyOf(r).value("ok", false), true) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
    // Without a state file this gives 0, so the test stops at the assertion below instead of
    // reading an empty optional.
    auto pid = u.state().value_or(json::object()).value("pid", 0);
    ASSERT_NE(pid, 0);
    // On Linux this link names the file a process was started from, which proves that the copy
    // runs and not the build's own program.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), host);
}

// A config folder its user cannot write to, whose log can still be appended to: the helper
// cannot make its key. The reason, with the path, is in the log and on standard error, and
// the host passes it to the extension as soon as the helper has ended.
TEST(NativeHostHelperStart, AnUnwritableConfigFolderIsNamedInTheLogOnStderrAndInTheReply) {
    HelperUser u;
    TempDir top;
    const auto cfg = top.path() / "cfg";
    fs::create_directory(cfg);
    // The log has to exist before the folder loses its write permission: appending to an existing
    // file needs rights on the file only, while creating one, such as the key, needs them on the
    // folder.
    std::ofstream(cfg / "helper.log").flush();
    fs::permissions(cfg / "helper.log", fs::perms::owner_read | fs::perms::owner_write);
    // Stays empty for an ordinary user. It is put in front of both command lines below, so the
    // same code serves with and without the change of user.
    std::vector<std::string> as;
    if (::geteuid() == 0) {
        // Root writes anywhere: the program runs as nobody, who owns the folder.
        fs::permissions(top.path(),
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        ASSERT_EQ(::chown(cfg.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((cfg / "helper.log").c_str(), 65534, 65534), 0);
        as = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    // Set last, after the log is created and the owner changed. Read and execute let the owner
    // enter the folder and open the log but create nothing in it.
    fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_exec);
    // A copy, so that u.env keeps pointing at the user's own folder and the --quit in ~HelperUser
    // does not go to this one.
    auto env = u.env;
    env["VKCH_CONFIG_DIR"] = cfg.string();
    // The same sentence is expected in three wrappings: with a newline on standard error, after a
    // space at the end of a log line, and behind "helper not running: " in the reply.
    const std::string why = "cannot create local access key " +
                            (cfg / "local-access-key").string() + ": Permission denied";

    auto argv = as;
    argv.insert(argv.end(), {helperExe().string(), "--background"});
    auto r = run(argv, "", env, 60s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, why + "\n");
    auto log = slurp(cfg / "helper.log");
    EXPECT_NE(log.find(" " + why + "\n"), std::string::npos) << log;

    argv = as;
    argv.insert(argv.end(), {helperExe().string(), allowedOrigin});
    r = run(argv, frameOf(R"({"cmd":"status"})"), env, 60s);
    // The exit status is 0 although the helper failed: the host read the message and answered it,
    // and the failure is told in the reply. Status 1 is for a refused caller or an unreadable
    // message.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(replyOf(r), hostFailure("helper not running: " + why));
    EXPECT_EQ(r.err, "") << "the helper's words reach the extension, not the browser's log";
}

/// The host against a scripted control server that stands in for the helper.
struct FakeHelperTest : ::testing::Test {
    // The server is given the user's environment and so shares its config folder. Its first full
    // line of output is the sign that it is ready; a failed assertion here keeps the test body
    // from running.
    void SetUp() override {
        fake = std::make_unique<Process>(
            std::vector<std::string>{"python3",
                                     (testsDir() / "nativehost" / "fake_control.py").string()},
            u.env);
        ASSERT_TRUE(eventually([&] { return fake->out().find('\n') != std::string::npos; }, 20s))
            << fake->err();
    }
    // Sets the server's answer for one path and keeps those for other paths. An entry is a pair of
    // status and body text, such as [403, "forbidden"]. The body is a string and not JSON, so that
    // malformed answers can be given too.
    void reply(const std::string& path, int status, const std::string& body) {
        // Parsing without exceptions yields a discarded value when there is no valid JSON yet, and
        // the first call then starts from an empty object.
        json r = json::parse(slurp(u.cfg.path() / "replies.json"), nullptr, false);
        if (r.is_discarded()) {
            r = json::object();
        }
        r[path] = {status, body};
        // The temporary stream is closed at the end of the statement, so the whole file is written
        // before the next message is sent.
        std::ofstream(u.cfg.path() / "replies.json") << r.dump();
    }
    // What the server has recorded, one JSON object per line in order of arrival. The file grows
    // over a whole test, so whoever wants the requests of one message removes it first.
    std::vector<json> requests() {
        std::vector<json> out;
        std::istringstream in(slurp(u.cfg.path() / "requests.jsonl"));
        for (std::string line; std::getline(in, line);) {
            out.push_back(json::parse(line));
        }
        return out;
    }

    // Declared before fake and so destroyed after it: the server object is gone by the time
    // ~HelperUser runs its --quit.
    HelperUser u;
    std::unique_ptr<Process> fake;
};

// Checks how each command is turned into a request. The "yes" case shows that autostart is enabled
// by a JSON true alone: another type is sent on as false, not refused. openui asks for the status
// like hello does and opens the page besides.
TEST_F(FakeHelperTest, RequestsCarryTokenBodyAndContentType) {
    struct Case {
        json msg;
        std::string method, path;
        json body;  // null: no body, no Content-Type
    };
    namespace route = state::route;
    // The accented letter checks that text beyond ASCII survives the way from the frame to the
    // request body.
    const json upstream = {{"type", "http"}, {"host", "h\u00e9"}, {"port", 8080}};
    // clang-format off
    const Case cases[] = {
        {{{"cmd", "hello"}}, "GET", route::status, nullptr},
        {{{"cmd", "status"}}, "GET", route::status, nullptr},
        {{{"cmd", "set"}, {"upstream", upstream}}, "POST", route::upstream, upstream},
        {{{"cmd", "clear"}}, "POST", route::clear, json::object()},
        {{{"cmd", "autostart"}, {"enabled", "yes"}}, "POST", route::autostart, {{"enabled", false}}},
        {{{"cmd", "autostart"}, {"enabled", true}}, "POST", route::autostart, {{"enabled", true}}},
        {{{"cmd", "openui"}}, "GET", route::status, nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg.dump());
        // Clears the record, so that the size of 1 below counts the requests of this message
        // alone.
        fs::remove(u.cfg.path() / "requests.jsonl");
        EXPECT_EQ(sendHost(u, c.msg), json({{"ok", true}, {"fake", true}}));
        auto reqs = requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["method"], c.method);
        EXPECT_EQ(reqs[0]["path"], c.path);
        EXPECT_EQ(reqs[0]["token"], std::string(64, 't'));
        if (c.body.is_null()) {
            EXPECT_TRUE(reqs[0]["body"].is_null());
            EXPECT_TRUE(reqs[0]["contentType"].is_null());
        } else {
            // Compared as parsed JSON, so the order of keys and the spacing are left open.
            EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()), c.body);
            EXPECT_EQ(reqs[0]["contentType"], "application/json");
        }
    }
    // The page opener runs detached from the host, so its record may land after the reply.
    const std::string url = state::controlBase(u.state()->at("controlPort").get<int>()) +
                            state::codedOpen("onetimecode") + "\n";
    // The whole text is compared and not searched: of the seven messages one opened a page, and
    // just once.
    EXPECT_TRUE(eventually([&] { return u.opened() == url; }, 20s)) << u.opened();
}

// The helper's HTTP status is not looked at: a JSON object is passed on even with 400 or 401,
// while a body that is no object is replaced by the host's own failure, even with 200.
TEST_F(FakeHelperTest, RepliesPassUnchangedWhateverTheStatus) {
    // The wrapping around the x's takes 8 bytes, 6 before and 2 after. With 1048576 x's the body
    // has 1048584 bytes and is rejected; with 8 fewer it has exactly 1048576, which is 1 MiB and
    // still accepted.
    struct Case {
        const char* name;
        int status;
        std::string body;
        json want;
    } cases[] = {
        {"401 object",
         401,
         R"({"ok": false, "error": "unauthorized"})",
         {{"ok", false}, {"error", "unauthorized"}}},
        {"400 object",
         400,
         R"({"ok": false, "error": "invalid host"})",
         {{"ok", false}, {"error", "invalid host"}}},
        {"plain-text 403", 403, "forbidden", hostFailure("helper did not answer")},
        {"json array", 200, "[1]", hostFailure("helper did not answer")},
        {"reply over 1 MiB", 200, "{\"a\":\"" + std::string(1 << 20, 'x') + "\"}",
         hostFailure("helper did not answer")},
        {"reply just under 1 MiB",
         200,
         "{\"a\":\"" + std::string((1 << 20) - 8, 'x') + "\"}",
         {{"a", std::string((1 << 20) - 8, 'x')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply(state::route::upstream, c.status, c.body);
        EXPECT_EQ(sendHost(u, {{"cmd", "set"}, {"upstream", json::object()}}), c.want);
    }
}

TEST_F(FakeHelperTest, HostRepliesWithoutCallingTheHelper) {
    for (const json& msg : {json{{"cmd", "set"}}, json{{"cmd", "set"}, {"upstream", nullptr}},
                            json{{"cmd", "ping"}}, json{{"cmd", 1}}}) {
        SCOPED_TRACE(msg.dump());
        // The default is a json value, so "cmd" comes back as json whatever its type. Asking for a
        // string would throw for the message whose command is the number 1.
        auto want = msg.value("cmd", json()) == "set" ? hostFailure("missing upstream")
                                                      : hostFailure("unknown command");
        EXPECT_EQ(sendHost(u, msg), want);
    }
    // Nothing was removed in the loop, so this covers all four messages.
    EXPECT_TRUE(requests().empty());
}

// The origin is found between other arguments, and the second frame stays unanswered: one process
// serves one message, here "clear" and not "status".
TEST_F(FakeHelperTest, AFrameWithExtraArgumentsAndTrailingInputIsServedOnce) {
    auto r = runHost(u, frameOf(R"({"cmd":"clear"})") + frameOf(R"({"cmd":"status"})"),
                     {"--install", allowedOrigin, "extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(replyOf(r), json({{"ok", true}, {"fake", true}}));
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], state::route::clear);
}

// With the real helper. These need its control API.

TEST(NativeHostWithHelper, StartsAHelperWhenNoneRunsAndQuitStopsIt) {
    HelperUser u;
    auto reply = sendHost(u, {{"cmd", "status"}});
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_EQ(reply.value("proxyHost", ""), "127.0.0.1");
    auto st = u.state();
    ASSERT_TRUE(st);
    // The two defaults differ on purpose in comparisons like this one: a field missing on both
    // sides gives 0 and -1 and fails instead of passing as equal.
    EXPECT_EQ(reply.value("proxyPort", 0), st->value("proxyPort", -1));
    EXPECT_EQ(u.cli({"--status"}).status, 0);

    // The next message finds that helper instead of starting another.
    auto again = sendHost(u, {{"cmd", "hello"}});
    EXPECT_EQ(u.state()->value("pid", 0), st->value("pid", -1)) << again.dump();

    EXPECT_EQ(u.cli({"--quit"}, "", 60s).status, 0);
    // Asked with no wait in between, so --quit may return only when the helper has stopped
    // answering. Exit status 3 stands for "not running".
    EXPECT_EQ(u.cli({"--status"}).status, 3);
}

TEST(NativeHostWithHelper, EveryCommandAgainstARunningHelper) {
    HelperUser u;
    auto helper = u.start();
    ASSERT_TRUE(eventually([&] { return u.helperRuns(); }, 30s)) << helper->err();
    // Remembered for the last check: every message below has to reach this process.
    auto pid = u.state()->value("pid", 0);

    auto status = sendHost(u, {{"cmd", "status"}});
    EXPECT_EQ(status.value("ok", false), true);
    EXPECT_EQ(status.value("proxyScheme", ""), "http");
    EXPECT_EQ(status["proxyAuth"].value("username", ""), "vkconnect");
    EXPECT_EQ(sendHost(u, {{"cmd", "hello"}}).value("ok", false), true);

    auto bad = sendHost(u, {{"cmd", "set"}, {"upstream", json::object()}});
    // The default is the opposite of the expected value, so a reply without "ok" fails too. The
    // autostart checks below do the same.
    EXPECT_EQ(bad.value("ok", true), false);
    EXPECT_TRUE(bad.contains("error"));
    EXPECT_FALSE(bad.contains("version")) << "the helper's own error object is passed on";

    EXPECT_EQ(sendHost(u, {{"cmd", "set"}}), hostFailure("missing upstream"));
    EXPECT_EQ(sendHost(u, {{"cmd", "ping"}}), hostFailure("unknown command"));
    EXPECT_EQ(sendHost(u, {{"cmd", "clear"}}).value("ok", false), true);

    // Lies under the XDG_CONFIG_HOME that HelperUser sets, so the autostart folder of the account
    // running the tests is not touched.
    auto entry = u.xdgConfig() / "autostart" / "VarnockConnectHelper.desktop";
    EXPECT_EQ(sendHost(u, {{"cmd", "autostart"}, {"enabled", true}}).value("autostart", false),
              true);
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(sendHost(u, {{"cmd", "autostart"}, {"enabled", "yes"}}).value("autostart", true),
              false);
    EXPECT_FALSE(fs::exists(entry));

    EXPECT_EQ(sendHost(u, {{"cmd", "openui"}}).value("ok", false), true);
    // The page opens through a one-time code: the UI key is on no command line.
    const auto base = state::controlBase(u.state()->value("controlPort", 0));
    EXPECT_TRUE(eventually([&] { return !u.opened().empty(); }));
    auto opened = u.opened();
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    // The code itself differs from run to run and is left out.
    EXPECT_EQ(opened.rfind(base + state::codedOpen(""), 0), 0u) << opened;
    EXPECT_EQ(opened.find(u.state()->value("uiKey", "")), std::string::npos);
    EXPECT_EQ(u.state()->value("pid", 0), pid) << "no second helper";
}

// A helper crashed and left its state.json behind; another program now answers on the
// control port it names, 200 to everything. It is not taken for the helper: the status says
// so, a start does not defer to it, and the host's "set" gives it neither the token nor the
// login, but starts a real helper and sets that one.
TEST(NativeHostWithHelper, AStrangerOnAStaleControlPortGetsNothing) {
    HelperUser u;
    auto log = u.home.path() / "stub.log";
    Process stub(
        {"python3", (testsDir() / "nativehost" / "stub_control.py").string(), log.string()});
    ASSERT_TRUE(eventually([&] { return stub.out().find('\n') != std::string::npos; }, 20s));
    // The wait for the newline above makes sure the number is complete; stoi stops at the newline.
    const int stubPort = std::stoi(stub.out());
    // Long runs of one letter, easy to find again in the stub's log.
    const std::string staleToken(64, 'd');
    const std::string staleKey(32, 'e');
    // A process with pid 1 always exists, so a check that the recorded pid is alive would not
    // expose this file as stale. Only the answer on the control port can.
    std::ofstream(u.cfg.path() / "state.json")
        << json{{"version", "1.0.1"},  {"pid", 1},
                {"proxyPort", 1},      {"controlPort", stubPort},
                {"token", staleToken}, {"uiKey", staleKey},
                {"startedAt", 0}}
               .dump(2);

    auto status = u.cli({"--status"});
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(status.out, "not running\n");

    auto reply = sendHost(u, {{"cmd", "set"},
                              {"upstream",
                               {{"type", "socks5"},
                                {"host", "proxy.example"},
                                {"port", 1080},
                                {"username", "alice"},
                                {"password", "top-secret-password"}}}});
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    ASSERT_TRUE(u.state());
    EXPECT_NE(u.state()->value("controlPort", 0), stubPort) << "a real helper took over";
    EXPECT_EQ(reply.value("proxyPort", 0), u.state()->value("proxyPort", -1));

    // The stranger saw pings at most, none of them with a token.
    auto seen = slurp(log);
    EXPECT_EQ(seen.find(staleToken), std::string::npos) << seen;
    EXPECT_EQ(seen.find("top-secret-password"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("alice"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(state::route::upstream), std::string::npos) << seen;
    // Holds for an empty log as well: the stranger need not be asked, but whatever it was asked
    // must be a ping.
    for (const auto& line : lines(seen)) {
        EXPECT_EQ(json::parse(line).value("path", ""), state::route::ping) << line;
    }
}

// The road of one request: "set" through the host, then curl through the local proxy with
// the credentials of the reply, on to an origin behind a real SOCKS5 proxy with a login.
TEST(NativeHostWithHelper, SetThenCurlThroughTheLocalProxy) {
    HelperUser u;
    auto socksPort = freePort();
    Process socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort), "-u", "alice",
                   "-P", "s3cret"});
    ASSERT_TRUE(waitForPort(socksPort, 20s)) << socks.err();
    Process origin({"python3", (testsDir() / "localproxy" / "origin.py").string()});
    ASSERT_TRUE(eventually([&] { return origin.out().find('\n') != std::string::npos; }, 20s));
    auto originPort = std::stoi(origin.out());

    auto reply = sendHost(u, {{"cmd", "set"},
                              {"upstream",
                               {{"type", "socks5"},
                                {"host", "127.0.0.1"},
                                {"port", socksPort},
                                {"username", "alice"},
                                {"password", "s3cret"}}}});
    // Stops the test here on failure, as the lines below build the curl command from the fields of
    // this reply.
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
    // This is the login of the local proxy, not the alice login of the SOCKS5 proxy, which curl
    // never gets to see.
    auto user = reply["proxyAuth"].value("username", "");
    auto pass = reply["proxyAuth"].value("password", "");
    auto proxy = reply.value("proxyScheme", "") + "://" + reply.value("proxyHost", "") + ":" +
                 std::to_string(reply.value("proxyPort", 0));
    auto r = run({"curl", "-sS", "--max-time", "60", "-x", proxy, "--proxy-user", user + ":" + pass,
                  "http://127.0.0.1:" + std::to_string(originPort) + "/via-host"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Curl prints just the response body here, so the path in it shows that the request got
    // through to the origin and back.
    EXPECT_NE(r.out.find("/via-host"), std::string::npos) << r.out;

    // The body is thrown away and -w prints the status code, so the output is nothing but the
    // code. The right user with a wrong password must get 407, proxy authentication required, from
    // the local proxy.
    auto wrong = run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                      "-x", proxy, "--proxy-user", user + ":wrong",
                      "http://127.0.0.1:" + std::to_string(originPort) + "/"});
    EXPECT_EQ(wrong.out, "407");
}

}  // namespace
}  // namespace vkch::testing
