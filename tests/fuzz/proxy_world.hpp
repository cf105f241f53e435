#pragma once

// The local proxy's inside as the front-end targets use it: a Core whose upstream is set
// and whose dials are scripted, built once per process on the shared io_context.

#include <memory>

#include "fuzz_support.hpp"
#include "localproxy/core.hpp"
#include "localproxy/frontends.hpp"

namespace vkch::fuzz {

/// The local key the targets' clients present (user "vkconnect").
inline const std::string localKey(48, 'c');

struct ProxyWorld {
    std::shared_ptr<ScriptDialer> dialer = std::make_shared<ScriptDialer>();
    localproxy::Core core{ioc(), upstream::tcp::acceptor(ioc()), dialer};

    ProxyWorld() {
        upstream::Upstream u;
        u.Type = "socks5";
        u.Host = "proxy.example";
        u.Port = 1080;
        core.SetUpstream(u);
        core.authUser = "vkconnect";
        core.authPass = localKey;
        // Memory connections end at once; nothing should wait for the grace period.
        core.limits.grace = std::chrono::seconds(1);
    }

    static ProxyWorld& get() {
        static auto* w = new ProxyWorld();
        return *w;
    }
};

}  // namespace vkch::fuzz
