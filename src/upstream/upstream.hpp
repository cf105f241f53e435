#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "upstream/errors.hpp"

namespace vkch::upstream {

/// What kind of proxy an upstream is, as its settings' "type" names it.
enum class ProxyKind : unsigned char { socks5, http, https };

/// The kind "type" names once normalised ("socks5", "http", "https"); nothing for any other.
std::optional<ProxyKind> kindNamed(std::string_view type);

/// The login-free view of an upstream that status reports show.
struct UpstreamView {
    std::string Type;
    std::string Host;
    std::int64_t Port = 0;
    bool HasLogin = false;
};

/// The settings of one upstream proxy. A plain value: each connection works on its own copy.
struct Upstream {
    std::string Type;
    std::string Host;
    std::int64_t Port = 0;
    std::string Username;
    std::string Password;
    /// Type read once: set from it when the record is built, and again by Validate. Whatever
    /// acts on the kind of proxy reads this, never the text.
    ProxyKind Kind = kindNamed(Type).value_or(ProxyKind::socks5);

    /// Normalises Type and Host in place (and sets Kind), then checks every rule; the message
    /// of the first failing rule, or nothing when the record is valid. Reads
    /// VKCH_ALLOW_LOCAL_UPSTREAM.
    std::optional<std::string> Validate();

    UpstreamView View() const;

    /// Host and port joined by a colon, an IPv6 host in square brackets.
    std::string addr() const;
};

/// All five fields equal byte for byte; two absent records are equal.
bool Equal(const std::optional<Upstream>& a, const std::optional<Upstream>& b);

/// True for names and literals that point at this machine (localhost, *.localhost,
/// loopback and unspecified addresses). Never resolves a name.
bool isLoopbackHost(std::string_view host);

/// Reads an Upstream from its JSON form (keys "type", "host", "port", "username",
/// "password"); unknown keys are ignored, null counts as absent. Nothing when a known key
/// holds a value of the wrong type.
std::optional<Upstream> upstreamFromJson(const nlohmann::json& j);

/// The JSON form of a view: "type", "host", "port", "hasLogin".
nlohmann::json viewToJson(const UpstreamView& v);

}  // namespace vkch::upstream
