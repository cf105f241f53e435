#pragma once

#include <string_view>

namespace vkch::upstream {

/// For tests: certificate chains are built with the PEM certificate pemCa as the only
/// trusted root instead of the system's roots; an empty pemCa goes back to the system's
/// roots. Verification itself stays on. Returns false (and changes nothing) when pemCa is
/// not a certificate.
bool setExclusiveRootForTesting(std::string_view pemCa);

}  // namespace vkch::upstream
