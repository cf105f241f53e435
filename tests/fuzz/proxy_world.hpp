#pragma once

// The local proxy's inside as the front-end targets use it: a Core whose upstream is set
// and whose dials are scripted, built once per process on the shared io_context.

#include <memory>

#include "fuzz_support.hpp"
#include "localproxy/http_server.hpp"
#include "localproxy/relay.hpp"
#include "localproxy/socks_server.hpp"
#include "localproxy/testing.hpp"

namespace vkch::fuzz {

/// The local key the targets' clients present (user "vkconnect").
inline const std::string localKey(48, 'c');

// Memory connections never stall, so the grace period must not cut a tunnel short: on a
// busy machine a short one would, and the outcome would depend on the clock. A tunnel that
// never ends shows up as the fuzzer's time-out instead.
inline localproxy::Limits unhurried() {
    localproxy::Limits l;
    l.grace = std::chrono::hours(1);
    return l;
}

struct ProxyWorld {
    std::shared_ptr<ScriptDialer> dialer = std::make_shared<ScriptDialer>();
    localproxy::Core core{ioc(), net::tcp::acceptor(ioc()), dialer, unhurried()};

    ProxyWorld() {
        upstream::Upstream u;
        u.Type = "socks5";
        u.Host = "proxy.example";
        u.Port = 1080;
        core.setUpstream(u);
        core.setLocalKey("vkconnect", localKey);
    }

    static ProxyWorld& get() {
        static auto* w = new ProxyWorld();
        return *w;
    }
};

}  // namespace vkch::fuzz
