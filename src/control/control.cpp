#include "control/control.hpp"

#include <array>
#include <span>
#include <sstream>

#include <boost/asio/steady_timer.hpp>

#include "control/page.hpp"
#include "desktop/platform.hpp"
#include "resources/resources.hpp"
#include "state/control_api.hpp"
#include "trust/secret.hpp"
#include "upstream/upstream.hpp"
#include "util/log.hpp"
#include "util/version.hpp"

namespace vkch::control {

namespace {

using json = nlohmann::json;

constexpr std::size_t maxJSONBody = 8192;
constexpr auto pageCodeLife = std::chrono::seconds(60);
constexpr std::size_t maxPageCodes = 8;
// A nonce of the liveness ping: hex, long enough to be fresh, short enough to be harmless.
constexpr std::size_t minNonce = 32;
constexpr std::size_t maxNonce = 128;

bool isHex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}
constexpr std::string_view pagePolicy =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; script-src "
    "'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

void textReply(Response& res, http::status code, std::string_view msg) {
    res.result(code);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::string(msg) + "\n";
}

// Percent-decoding; in a query '+' also stands for a space. Nothing on a broken escape.
std::optional<std::string> unescape(std::string_view s, bool query) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) {
                return std::nullopt;
            }
            int hi = trust::hexDigitValue(s[i + 1]);
            int lo = trust::hexDigitValue(s[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (query && c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The request target split into host (absolute form only), path and query.
struct Target {
    std::string_view host;
    std::string_view path;
    std::string_view query;
};

Target splitTarget(std::string_view target) {
    Target t;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        t.query = target.substr(q + 1);
        target = target.substr(0, q);
    }
    if (auto scheme = target.find("://");
        !target.starts_with('/') && scheme != std::string_view::npos) {
        auto rest = target.substr(scheme + 3);
        auto slash = rest.find('/');
        t.host = rest.substr(0, slash);
        t.path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        return t;
    }
    t.path = target;
    return t;
}

// The first value of a query parameter; pairs that do not decode are skipped.
std::string queryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) {
            continue;
        }
        auto eq = pair.find('=');
        auto k = unescape(pair.substr(0, eq), true);
        if (!k || *k != key) {
            continue;
        }
        auto v =
            unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (v) {
            return *v;
        }
    }
    return {};
}

std::string_view headerValue(const Request& req, std::string_view name) {
    auto it = req.find(name);
    if (it == req.end()) {
        return {};
    }
    auto v = it->value();
    return std::string_view(v.data(), v.size());
}

// One JSON value from the front of text; what follows it is ignored.
std::optional<json> decodeFirstValue(std::string_view text) {
    // Stream extraction is nlohmann's non-strict parse: it stops after the first value.
    std::istringstream in{std::string(text)};
    json j;
    try {
        in >> j;
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return j;
}

bool isPost(const Request& req) { return req.method_string() == "POST"; }

// A request the API turns down: the status and the JSON object that says why.
struct Refusal {
    http::status code;
    json body;
};

void refuse(Response& res, const Refusal& r) { writeJSON(res, r.code, r.body); }

Refusal badJSON() { return {http::status::bad_request, {{"ok", false}, {"error", "bad json"}}}; }

// Decodes the first JSON value of a POST's application/json body into out; otherwise says
// why the request is refused, for the handler to answer with.
std::optional<Refusal> readJSON(const Request& req, json& out) {
    if (!isPost(req) || !headerValue(req, "Content-Type").starts_with("application/json")) {
        return Refusal{http::status::unsupported_media_type,
                       {{"ok", false}, {"error", "POST application/json only"}}};
    }
    std::string_view body = req.body();
    auto j = decodeFirstValue(body.substr(0, maxJSONBody));
    if (!j) {
        return badJSON();
    }
    out = std::move(*j);
    return std::nullopt;
}

// The setting an autostart request asks for: "enabled", where null or absent mean off, as
// does a null body. Nothing for any other shape.
std::optional<bool> autostartWish(const json& j) {
    if (j.is_null()) {
        return false;
    }
    if (!j.is_object()) {
        return std::nullopt;
    }
    auto it = j.find("enabled");
    if (it == j.end() || it->is_null()) {
        return false;
    }
    if (!it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

const PageTemplate* pageTemplate() {
    static const std::optional<PageTemplate> t = [] {
        std::string err;
        auto parsed = PageTemplate::parse(resources::pageHtml, err);
        if (!parsed) {
            util::logLine("control: status page template unusable");
        }
        return parsed;
    }();
    return t ? &*t : nullptr;
}

}  // namespace

void writeJSON(Response& res, http::status code, const json& value) {
    res.result(code);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    // A stray invalid byte (say in a hand-edited key file) must not abort the reply.
    res.body() = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string Control::UIURL() const { return state::uiURL(st); }

std::string Control::pageOpenURL() {
    return state::controlBase(st.ControlPort) + state::codedOpen(issuePageCode());
}

std::string Control::issuePageCode() {
    auto code = trust::randHex(16);
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(codesMu);
    std::erase_if(pageCodes, [now](const auto& c) { return c.second <= now; });
    // A few openings may be on their way at once; more than that is someone asking in a loop.
    if (pageCodes.size() >= maxPageCodes) {
        pageCodes.erase(pageCodes.begin());
    }
    pageCodes.emplace_back(code, now + pageCodeLife);
    return code;
}

bool Control::takePageCode(std::string_view code) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(codesMu);
    bool found = false;
    std::erase_if(pageCodes, [&](const auto& c) {
        bool match = trust::constantTimeEqual(code, c.first);
        found = found || (match && c.second > now);
        return match || c.second <= now;
    });
    return found;
}

bool Control::okHost(const Request& req) const {
    auto target = splitTarget(req.target());
    std::string_view host = target.host;
    if (host.empty()) {
        // A second Host header makes the request ambiguous: refuse it.
        if (req.count(http::field::host) != 1) {
            return false;
        }
        host = req[http::field::host];
    }
    auto own = state::controlHost(st.ControlPort);
    return host == own || host == "localhost:" + std::to_string(st.ControlPort);
}

bool Control::okOrigin(const Request& req) const {
    auto origin = headerValue(req, "Origin");
    if (origin.empty()) {
        return true;
    }
    auto own = state::controlBase(st.ControlPort);
    return origin == own || origin == "http://localhost:" + std::to_string(st.ControlPort);
}

bool Control::okToken(const Request& req) const {
    return !st.Token.empty() &&
           trust::constantTimeEqual(headerValue(req, state::header::token), st.Token);
}

json Control::status() const {
    auto up = px.Upstream();
    auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    json j = json::object();
    j["ok"] = true;
    j["app"] = displayName;
    j["version"] = version;
    j["proxyHost"] = "127.0.0.1";
    j["proxyPort"] = px.Port();
    j["upstream"] = up ? upstream::viewToJson(up->View()) : json(nullptr);
    j["stats"] = localproxy::statsToJson(px.Stats());
    j["autostart"] = autostartEnabled ? autostartEnabled() : false;
    j["uptimeSec"] = static_cast<std::int64_t>(uptime.count());
    j["udp"] = up.has_value() && up->Kind == upstream::ProxyKind::socks5;
    // The page's upstream chip says this as it stands.
    j["upstreamProtocol"] = px.UpstreamProtocol();
    j["proxyScheme"] = "http";
    auto login = px.LocalLogin();
    j["proxyAuth"] = {{"username", login.user}, {"password", login.pass}};
    j["scope"] = "browser-only";
    j["needsRegistration"] = offerRegistration && registeredHere && !registeredHere();
    // Where to look when something fails; the page shows it.
    auto log = state::logPath().u8string();
    j["logFile"] = std::string(log.begin(), log.end());
    return j;
}

void Control::scheduleQuit() {
    if (quitScheduled.exchange(true)) {
        return;
    }
    // On a timer of its own, so the reply goes out at once.
    auto timer = std::make_shared<asio::steady_timer>(ioc, quitDelay);
    timer->async_wait([this, timer](const boost::system::error_code&) { quit.raise(); });
}

// The handlers, one per route. A member of Control so that /api/quit can schedule the quit.
struct Control::Routes {
    using Handler = void (*)(Control&, const Request&, Response&);
    struct Route {
        std::string_view path;
        Handler serve;
    };

    static void logo(Control&, const Request&, Response& res) {
        res.result(http::status::ok);
        res.set(http::field::content_type, "image/png");
        res.body() = std::string(resources::logoPng);
    }

    static void refusePage(const Control& c, Response& res) {
        // Without a tray icon the words must not send people looking for one.
        std::string_view how =
            c.trayShown ? "from the tray icon / the app" : "with \"VarnockConnectHelper --open\"";
        textReply(res, http::status::forbidden,
                  std::string(displayName) + " v" + std::string(version) + "\nOpen this page " +
                      std::string(how) + ", or from the Varnock Connect extension.");
    }

    static void page(Control& c, const Request& req, Response& res) {
        auto key = queryValue(splitTarget(req.target()).query, state::route::keyParam);
        if (c.st.UIKey.empty() || !trust::constantTimeEqual(key, c.st.UIKey)) {
            refusePage(c, res);
            return;
        }
        const auto* tmpl = pageTemplate();
        if (tmpl == nullptr) {
            textReply(res, http::status::internal_server_error, "500 internal server error");
            return;
        }
        res.result(http::status::ok);
        res.set("Content-Security-Policy", pagePolicy);
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        auto sys = systemTexts();
        res.body() =
            tmpl->render(PageValues{displayName, version, c.st.Token, sys.System, sys.Uninstall});
    }

    // A one-time code from pageOpenURL, exchanged for the keyed page address.
    static void openPage(Control& c, const Request& req, Response& res) {
        auto code = queryValue(splitTarget(req.target()).query, state::route::codeParam);
        if (code.empty() || !c.takePageCode(code)) {
            refusePage(c, res);
            return;
        }
        res.result(http::status::see_other);
        res.set(http::field::location, state::keyedPage(c.st.UIKey));
        res.set(http::field::cache_control, "no-store");
    }

    // With a nonce, the helper proves that it holds the token: callers check that before
    // they send a token, a login or a command to whatever answers on the port.
    static void ping(Control& c, const Request& req, Response& res) {
        writeJSON(res, http::status::ok, {{"ok", true}, {"version", version}});
        if (auto nonce = pingNonce(req)) {
            res.set(state::header::proof, state::pingProof(c.st.Token, c.st.ControlPort, *nonce));
        }
    }

    static std::optional<std::string_view> pingNonce(const Request& req) {
        auto nonce = headerValue(req, state::header::nonce);
        if (nonce.size() < minNonce || nonce.size() > maxNonce || !isHex(nonce)) {
            return std::nullopt;
        }
        return nonce;
    }

    static void pageCode(Control& c, const Request& req, Response& res) {
        if (!isPost(req)) {
            writeJSON(res, http::status::method_not_allowed, {{"ok", false}});
            return;
        }
        writeJSON(res, http::status::ok, {{"ok", true}, {"code", c.issuePageCode()}});
    }

    static void status(Control& c, const Request&, Response& res) {
        writeJSON(res, http::status::ok, c.status());
    }

    static void history(Control& c, const Request&, Response& res) {
        auto j = localproxy::historyToJson(c.px.History());
        j["ok"] = true;
        writeJSON(res, http::status::ok, j);
    }

    static void setUpstream(Control& c, const Request& req, Response& res) {
        json j;
        if (auto no = readJSON(req, j)) {
            refuse(res, *no);
            return;
        }
        // null decodes to the empty record, which then fails validation like any other.
        auto up = j.is_null() ? std::optional<upstream::Upstream>(upstream::Upstream{})
                              : upstream::upstreamFromJson(j);
        if (!up) {
            refuse(res, badJSON());
            return;
        }
        if (auto err = up->Validate()) {
            writeJSON(res, http::status::bad_request, {{"ok", false}, {"error", *err}});
            return;
        }
        std::string type = up->Type;
        bool login = !up->Username.empty();
        if (c.px.SetUpstream(std::move(up))) {
            util::logLine("upstream set: " + type + " (login: " + (login ? "true" : "false") + ")");
        }
        writeJSON(res, http::status::ok, c.status());
    }

    static void clear(Control& c, const Request& req, Response& res) {
        if (!isPost(req)) {
            writeJSON(res, http::status::method_not_allowed, {{"ok", false}});
            return;
        }
        c.px.SetUpstream(std::nullopt);
        writeJSON(res, http::status::ok, c.status());
    }

    static void autostart(Control& c, const Request& req, Response& res) {
        json j;
        if (auto no = readJSON(req, j)) {
            refuse(res, *no);
            return;
        }
        auto enabled = autostartWish(j);
        if (!enabled) {
            refuse(res, badJSON());
            return;
        }
        std::error_code err = c.setAutostart ? c.setAutostart(*enabled)
                                             : std::make_error_code(std::errc::not_supported);
        if (err) {
            writeJSON(res, http::status::internal_server_error,
                      {{"ok", false}, {"error", "could not change start-on-login"}});
            return;
        }
        writeJSON(res, http::status::ok, c.status());
    }

    // The page's way out for a helper that no browser can reach: the registration that
    // --install writes, for this program's own folder.
    static void registerHost(Control& c, const Request& req, Response& res) {
        if (!isPost(req)) {
            writeJSON(res, http::status::method_not_allowed, {{"ok", false}});
            return;
        }
        std::optional<std::string> err =
            c.registerHere ? c.registerHere() : std::optional<std::string>("not supported here");
        // Elsewhere than Windows only browsers that have run here get a manifest.
        if (!err && c.registeredHere && !c.registeredHere()) {
            err = "no browser found: start your browser once, then try again";
        }
        if (err) {
            util::logLine("registering with the browsers failed: " + *err);
            writeJSON(res, http::status::internal_server_error, {{"ok", false}, {"error", *err}});
            return;
        }
        util::logLine("registered with the browsers");
        writeJSON(res, http::status::ok, c.status());
    }

    static void quit(Control& c, const Request& req, Response& res) {
        if (!isPost(req)) {
            writeJSON(res, http::status::method_not_allowed, {{"ok", false}});
            return;
        }
        writeJSON(res, http::status::ok, {{"ok", true}});
        c.scheduleQuit();
    }

    // Open to any request that names the control server; the page checks its own key.
    static constexpr std::array<Route, 4> openRoutes{{
        {state::route::logo, &logo},
        {state::route::page, &page},
        {state::route::statusPage, &page},
        {state::route::open, &openPage},
    }};
    // Behind the token gate.
    static constexpr std::array<Route, 9> apiRoutes{{
        {state::route::ping, &ping},
        {state::route::pageCode, &pageCode},
        {state::route::status, &status},
        {state::route::history, &history},
        {state::route::upstream, &setUpstream},
        {state::route::clear, &clear},
        {state::route::autostart, &autostart},
        {state::route::registerHost, &registerHost},
        {state::route::quit, &quit},
    }};

    static Handler find(std::span<const Route> table, std::string_view path) {
        for (const auto& r : table) {
            if (r.path == path) {
                return r.serve;
            }
        }
        return nullptr;
    }
};

void Control::ServeHTTP(const Request& req, Response& res) {
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Frame-Options", "DENY");

    if (!okHost(req) || !okOrigin(req)) {
        textReply(res, http::status::forbidden, "forbidden");
        return;
    }
    auto path = unescape(splitTarget(req.target()).path, false);
    if (!path) {
        textReply(res, http::status::bad_request, "400 bad request");
        return;
    }
    if (auto serve = Routes::find(Routes::openRoutes, *path)) {
        serve(*this, req, res);
        return;
    }
    if (!path->starts_with(state::route::apiPrefix)) {
        textReply(res, http::status::not_found, "404 page not found");
        return;
    }
    // The liveness ping needs no token: a caller does not hand it out before the helper
    // has proved itself by the nonce's HMAC.
    if (*path == state::route::ping && Routes::pingNonce(req)) {
        Routes::ping(*this, req, res);
        return;
    }
    if (!okToken(req)) {
        writeJSON(res, http::status::unauthorized, {{"ok", false}, {"error", "unauthorized"}});
        return;
    }
    if (auto serve = Routes::find(Routes::apiRoutes, *path)) {
        serve(*this, req, res);
        return;
    }
    writeJSON(res, http::status::not_found, {{"ok", false}, {"error", "not found"}});
}

}  // namespace vkch::control
