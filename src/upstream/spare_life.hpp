#pragma once

// The life of spare connections around the policy of SparePool: warming them up (as far as
// the stage each kind of upstream lets it go), looking at them when their life or the quiet
// spell ends, handing them to dials, closing them. Inside upstream/ only.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "upstream/dial.hpp"
#include "upstream/dialer_state.hpp"
#include "upstream/spares.hpp"

namespace vkch::upstream {

/// A ready spare for u, if any, for a dial that begins now on ex: the dial counts towards the
/// rate of new tunnels, and the warm-ups the rate calls for start. Spares live on the
/// executor of the first dial; a dial made on another takes and warms none.
TakenSpare takeSpare(const std::shared_ptr<DialerState>& st, const DialSettings& s,
                     const Upstream& u, const asio::any_io_executor& ex);

/// Tells the pool whether a tunnel's request on a taken spare got an answer at all.
void noteSpareAnswered(DialerState& st, const DialSettings& s, bool answered);

/// A dial for u on ex that took no spare opened its tunnel: the settings work. When warming
/// could not go on before (the first success through them, or after it had stopped), the
/// warm-ups the rate calls for start now; otherwise the next dial starts them.
void noteDialSucceeded(const std::shared_ptr<DialerState>& st, const DialSettings& s,
                       const Upstream& u, const asio::any_io_executor& ex);

/// Closes every spare (on their executor) and refuses the warm-ups under way.
void dropSpares(DialerState& st);

}  // namespace vkch::upstream
