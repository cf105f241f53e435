#include "trust/peer_owner.hpp"
#include "trust/socket_table.hpp"

// No owner lookup is built for this system (macOS and the BSDs), so every answer is
// Unknown, at once: callers keep the checks they use where owners cannot be found.
namespace vkch::trust {

bool socketOwnersKnown() { return false; }

namespace socket_table {

std::optional<SocketOwner> quickAnswer(const Query&) { return SocketOwner{}; }
bool tablesTell(const Query&) { return false; }
bool readRows(Proto, std::vector<Row>&) { return false; }
SocketOwner rowOwner(const Row&) { return {}; }

}  // namespace socket_table

void readSocketTablesForTest(bool) {}

}  // namespace vkch::trust
