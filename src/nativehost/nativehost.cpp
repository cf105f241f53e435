#include "nativehost/nativehost.hpp"

namespace vkch::nativehost {

// Placeholder until the native messaging bridge lands.
int runNativeHost(const std::vector<std::string>&) { return 1; }

}  // namespace vkch::nativehost
