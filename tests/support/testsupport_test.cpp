#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport.hpp"

namespace vkch::testing {
namespace {

// A peer started by a test must not hold the test's own descriptors: a socket the test
// closes would stay open for its far end as long as the peer runs.
TEST(Process, ChildHoldsNoneOfTheTestsDescriptors) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // no close-on-exec, as Asio's sockets
    Process child({"sleep", "30"});
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the child still holds the write end";
    char b = 0;
    EXPECT_EQ(::read(fds[0], &b, 1), 0);
    ::close(fds[0]);
    child.signal(SIGKILL);
    child.wait();
}

}  // namespace
}  // namespace vkch::testing
