#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lifecycle/helper.hpp"
#include "util/sys.hpp"

int main(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr) {
        vkch::util::setProgramName(argv[0]);
    }
    // Every role writes to peers that may vanish: the browser's pipe, clients, upstreams.
    vkch::util::ignoreBrokenPipe();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = vkch::lifecycle::runMain(args);
    std::fflush(stdout);
    std::fflush(stderr);
    // The helper's network thread may still run; skip static teardown under it.
    std::_Exit(status);
}
