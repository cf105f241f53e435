#include "state/state.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "state/control_api.hpp"
#include "state/http_client.hpp"
#include "trust/peer_owner.hpp"
#include "trust/secret.hpp"
#include "util/files.hpp"
#include "util/sys.hpp"
#include "util/version.hpp"

namespace vkch::state {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {
constexpr auto pingTimeout = std::chrono::milliseconds(1500);
constexpr auto callTimeout = std::chrono::seconds(5);
constexpr std::size_t maxReply = 1 << 20;
// The ping's answer is a line of JSON; anything much longer is not the helper.
constexpr std::size_t maxPingReply = 4096;

// A connection to the helper that st names, once the far end has proven itself within the
// ping's time limit; nothing otherwise, and then nothing that carries the token was sent.
// Callers send on this very connection, so that no other program can take the port between
// the proof and what follows it.
std::unique_ptr<HttpConnection> provenConnection(const State& st) {
    if (st.ControlPort < 1 || st.ControlPort > 65535) {
        return nullptr;
    }
    const auto port = static_cast<std::uint16_t>(st.ControlPort);
    const auto deadline = std::chrono::steady_clock::now() + pingTimeout;
    auto conn = std::make_unique<HttpConnection>();
    if (conn->connect(port, deadline)) {
        return nullptr;
    }
    // Another account can take a stale control port, bound to 127.0.0.1 or to every address.
    // Where the system names a socket's owner (Linux, Windows) the far end must be found to
    // be ours, and one whose owner cannot be found is refused too; elsewhere (macOS, Wine)
    // only one known to be another's is, and the proof below is what remains.
    if (!trust::passesOwnerCheck(conn->peerOwner())) {
        return nullptr;
    }
    // The proof covers the port as well as the nonce, so that an answer fetched from the
    // real helper on its own port and relayed by a program on another proves nothing.
    const std::string nonce = trust::randHex(32);
    HttpRequest req;
    req.method = "GET";
    req.target = route::ping;
    req.headers.emplace_back(header::nonce, nonce);
    std::error_code ec;
    auto reply = conn->exchange(req, deadline, maxPingReply, ec);
    if (!reply || reply->status != 200) {
        return nullptr;
    }
    auto proof = reply->header(header::proof);
    if (!proof || !trust::constantTimeEqual(*proof, pingProof(st.Token, st.ControlPort, nonce))) {
        return nullptr;
    }
    return conn;
}

// The connection the last aliveState proved. The native host and the command line ask whether
// a helper lives and then call it at once; proving a second connection would cost both
// processes another connect, owner lookup and ping. It serves only a call to the same helper
// (port and token) that follows within keepProven, well inside the control server's idle
// limit.
constexpr auto keepProven = std::chrono::seconds(1);

struct KeptConnection {
    std::mutex mu;
    std::int64_t port = 0;
    std::string token;
    std::chrono::steady_clock::time_point provenAt;
    std::unique_ptr<HttpConnection> conn;
};

KeptConnection& kept() {
    static KeptConnection k;
    return k;
}

void keep(const State& st, std::unique_ptr<HttpConnection> conn) {
    auto& k = kept();
    std::lock_guard lock(k.mu);
    k.port = st.ControlPort;
    k.token = st.Token;
    k.provenAt = std::chrono::steady_clock::now();
    k.conn = std::move(conn);
}

std::unique_ptr<HttpConnection> takeKept(const State& st) {
    auto& k = kept();
    std::lock_guard lock(k.mu);
    auto conn = std::move(k.conn);
    if (conn && k.port == st.ControlPort && k.token == st.Token &&
        std::chrono::steady_clock::now() - k.provenAt < keepProven) {
        return conn;
    }
    return nullptr;
}

}  // namespace

fs::path configDir() {
    if (auto env = util::getEnvPath("VKCH_CONFIG_DIR"); env && !env->empty()) {
        return *env;
    }
    auto base = util::userConfigBase();
    if (!base) {
        base = util::userFallbackBase();
    }
    if (!base) {
        return {};
    }
    return *base / "Varnock" / "ConnectHelper";
}

fs::path statePath() {
    auto dir = configDir();
    return dir.empty() ? fs::path() : dir / "state.json";
}

std::error_code prepareConfigDir() {
    auto dir = configDir();
    if (dir.empty()) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return util::makeOwnDir(dir);
}

std::string encodeState(const State& st) {
    ordered_json j;
    j["version"] = st.Version;
    j["pid"] = st.PID;
    j["proxyPort"] = st.ProxyPort;
    j["controlPort"] = st.ControlPort;
    j["token"] = st.Token;
    j["uiKey"] = st.UIKey;
    j["startedAt"] = st.StartedAt;
    return j.dump(2);
}

std::optional<State> decodeState(std::string_view text, std::string& err) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        err = "invalid state file";
        return std::nullopt;
    }
    State st;
    bool ok = true;
    auto str = [&](const char* key, std::string& out) {
        if (auto it = j.find(key); it != j.end() && !it->is_null()) {
            if (!it->is_string()) {
                ok = false;
                return;
            }
            out = it->get<std::string>();
        }
    };
    auto num = [&](const char* key, std::int64_t& out) {
        if (auto it = j.find(key); it != j.end() && !it->is_null()) {
            if (!it->is_number_integer()) {
                ok = false;
                return;
            }
            out = it->get<std::int64_t>();
        }
    };
    str("version", st.Version);
    num("pid", st.PID);
    num("proxyPort", st.ProxyPort);
    num("controlPort", st.ControlPort);
    str("token", st.Token);
    str("uiKey", st.UIKey);
    num("startedAt", st.StartedAt);
    if (!ok) {
        err = "invalid state file";
        return std::nullopt;
    }
    if (st.ControlPort == 0 || st.Token.empty()) {
        err = "incomplete state";
        return std::nullopt;
    }
    return st;
}

std::error_code writeState(const State& st) {
    if (auto ec = prepareConfigDir()) {
        return ec;
    }
    return util::writePrivateFile(statePath(), encodeState(st));
}

std::optional<State> readState(std::string& err) {
    std::error_code ec;
    // A state file that is not the user's own may name someone else's port.
    if (auto dir = configDir(); dir.empty() || (ec = util::ownDir(dir, false))) {
        err = dir.empty() ? "no config directory" : ec.message();
        return std::nullopt;
    }
    auto text = util::readOwnFile(statePath(), ec);
    if (!text) {
        err = ec.message();
        return std::nullopt;
    }
    return decodeState(*text, err);
}

std::optional<State> aliveState() {
    std::string err;
    auto st = readState(err);
    if (!st) {
        return std::nullopt;
    }
    auto conn = provenConnection(*st);
    if (!conn) {
        return std::nullopt;
    }
    keep(*st, std::move(conn));
    return st;
}

std::string uiURL(const State& st) { return controlBase(st.ControlPort) + keyedPage(st.UIKey); }

std::string pageOpenURL(const State& st) {
    auto reply = controlCall(st, "POST", route::pageCode, nlohmann::json::object());
    if (!reply) {
        return controlBase(st.ControlPort) + route::page;
    }
    auto code = reply->find("code");
    if (code == reply->end() || !code->is_string()) {
        return controlBase(st.ControlPort) + route::page;
    }
    return controlBase(st.ControlPort) + codedOpen(code->get<std::string>());
}

std::optional<nlohmann::json> controlCall(const State& st, const std::string& method,
                                          const std::string& path,
                                          const std::optional<nlohmann::json>& body) {
    HttpRequest req;
    req.method = method;
    req.target = path;
    if (body) {
        req.body = body->dump();
        req.headers.emplace_back("Content-Type", "application/json");
    }
    req.headers.emplace_back(header::token, st.Token);
    std::error_code ec;
    std::optional<HttpReply> reply;
    // A kept connection that has ended meanwhile (the helper restarting, say) is no answer:
    // the call then goes on a freshly proven one, as it would have without it.
    if (auto conn = takeKept(st)) {
        reply = conn->exchange(req, std::chrono::steady_clock::now() + callTimeout, maxReply, ec);
    }
    if (!reply) {
        auto conn = provenConnection(st);
        if (!conn) {
            return std::nullopt;
        }
        reply = conn->exchange(req, std::chrono::steady_clock::now() + callTimeout, maxReply, ec);
    }
    if (!reply) {
        return std::nullopt;
    }
    auto j = nlohmann::json::parse(reply->body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return std::nullopt;
    }
    return j;
}

void quitRunning() {
    auto st = aliveState();
    if (!st) {
        return;
    }
    controlCall(*st, "POST", route::quit, nlohmann::json::object());
    for (int i = 0; i < 30; ++i) {
        if (!aliveState()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vkch::state
