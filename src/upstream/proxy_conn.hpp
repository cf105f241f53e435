#pragma once

// Opening the connection to the upstream proxy itself, for dials and warm-ups alike.

#include <boost/asio/awaitable.hpp>

#include "net/conn.hpp"
#include "upstream/dial.hpp"
#include "upstream/resolver.hpp"
#include "upstream/tls.hpp"

namespace vkch::upstream {

/// A connection to the upstream proxy u: TCP to each address of its host in turn (those
/// cache gives; when every one of them failed, those a fresh lookup finds, since the host
/// may have moved), each attempt within min(deadline, now + s.dialTimeout); no-delay and
/// keep-alive on; then TLS for "https", within the same bound, offering the protocols of
/// offer. No deadline is left on it.
/// When no address connects, ("timeout", "upstream proxy did not answer") or
/// ("unreachable", "cannot reach upstream proxy"); the TLS handshake's failure after.
asio::awaitable<Result<ConnPtr>> openProxy(ResolveCache& cache, const DialSettings& s,
                                           const Upstream& u, Clock::time_point deadline,
                                           Alpn offer = Alpn::none);

}  // namespace vkch::upstream
