/*
 * Turns an upstream proxy's settings into a checked record and a login-free view. upstreamFromJson
 * checks only JSON types, so the host, port and login rules hold only once Validate has passed.
 * Validate first rewrites Type and Host, then judges the rewritten text through kindNamed and
 * isLoopbackHost.
 */
#include "upstream/upstream.hpp"

#include <nlohmann/json.hpp>

#include "net/host_port.hpp"
#include "net/ip.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vkch::upstream {
namespace {

// Strips brackets of either shape from both ends without pairing them, so "[]" becomes empty. The
// result points into the caller's text and must not outlive it.
std::string_view trimBrackets(std::string_view s) {
    while (!s.empty() && (s.front() == '[' || s.front() == ']')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == '[' || s.back() == ']')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    std::string h = util::toLower(trimBrackets(host));
    if (h == "localhost") {
        return true;
    }
    constexpr std::string_view suffix = ".localhost";
    // The size test comes first because the subtraction would wrap for a shorter name: "proxy"
    // gives 5 - 10.
    if (h.size() >= suffix.size() &&
        h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
    }
    auto ip = net::ipLiteral(h);
    if (!ip) {
        return false;
    }
    auto a = net::unmapped(*ip);
    return a.is_loopback() || a.is_unspecified();
}

std::optional<ProxyKind> kindNamed(std::string_view type) {
    if (type == "socks5") {
        return ProxyKind::socks5;
    }
    if (type == "http") {
        return ProxyKind::http;
    }
    if (type == "https") {
        return ProxyKind::https;
    }
    return std::nullopt;
}

std::optional<std::string> Upstream::Validate() {
    // Both fields are rewritten before the first check, so a rejected record keeps its normalised
    // text too.
    Type = util::toLower(util::trimSpace(Type));
    Host = std::string(trimBrackets(util::trimSpace(Host)));
    auto kind = kindNamed(Type);
    if (!kind) {
        return "type must be socks5, http or https";
    }
    Kind = *kind;
    if (Host.empty() || Host.size() > 253 || Host.find_first_of(" /\\?#@") != std::string::npos) {
        return "invalid host";
    }
    if (Port < 1 || Port > 65535) {
        return "invalid port";
    }
    // Sizes are bytes, not characters: 128 two-byte UTF-8 letters make 256 and are refused.
    if (Username.size() > 255 || Password.size() > 255) {
        return "login too long";
    }
    if (!Password.empty() && Username.empty()) {
        return "password without username";
    }
    if (isLoopbackHost(Host) && util::getEnv("VKCH_ALLOW_LOCAL_UPSTREAM").value_or("") != "1") {
        return "upstream must not be a local address";
    }
    return std::nullopt;
}

UpstreamView Upstream::View() const { return UpstreamView{Type, Host, Port, !Username.empty()}; }

std::string Upstream::addr() const { return net::joinHostPort(Host, Port); }

bool Equal(const std::optional<Upstream>& a, const std::optional<Upstream>& b) {
    if (!a || !b) {
        return !a && !b;
    }
    return a->Type == b->Type && a->Host == b->Host && a->Port == b->Port &&
           a->Username == b->Username && a->Password == b->Password;
}

std::optional<Upstream> upstreamFromJson(const nlohmann::json& j) {
    if (!j.is_object()) {
        return std::nullopt;
    }
    // Kind is set here from an empty Type, so it stays socks5 whatever "type" says until Validate
    // runs.
    Upstream u;
    auto str = [&j](const char* key, std::string& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            return true;
        }
        if (!it->is_string()) {
            return false;
        }
        out = it->get<std::string>();
        return true;
    };
    if (!str("type", u.Type) || !str("host", u.Host) || !str("username", u.Username) ||
        !str("password", u.Password)) {
        return std::nullopt;
    }
    if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
        // This branch must precede the integer one, which also accepts unsigned values. Without
        // the limit, 18446744073709551615 would be cast to -1. Negative ports are kept for
        // Validate to refuse.
        if (it->is_number_unsigned()) {
            auto v = it->get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(INT64_MAX)) {
                return std::nullopt;
            }
            u.Port = static_cast<std::int64_t>(v);
        } else if (it->is_number_integer()) {
            u.Port = it->get<std::int64_t>();
        } else {
            return std::nullopt;
        }
    }
    return u;
}

nlohmann::json viewToJson(const UpstreamView& v) {
    return nlohmann::json{
        {"type", v.Type}, {"host", v.Host}, {"port", v.Port}, {"hasLogin", v.HasLogin}};
}

}  // namespace vkch::upstream
