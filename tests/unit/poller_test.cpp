// The wait that keeps its descriptors registered between waits: it must
// answer as a fresh look at each would.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/sockets.h"

namespace zarazoz::tools::net {
namespace {

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd) {
            if (f >= 0) close(f);
        }
    }
    void Say() const { EXPECT_EQ(write(fd[1], "x", 1), 1); }
};

TEST(PollerTest, AnswersAsAFreshLookWouldAcrossChangingWaits) {
    Poller poller;
    Pair a, b;
    std::vector<Waited> waits{{a.fd[0], true, false}, {b.fd[0], true, false}};
    EXPECT_EQ(poller.Wait(waits, 0), 0);
    b.Say();
    ASSERT_EQ(poller.Wait(waits, 1000000), 1);
    EXPECT_FALSE(waits[0].readable);
    EXPECT_TRUE(waits[1].readable);
    // Left out of a wait, a ready descriptor (here one whose peer hung up)
    // ends no wait; waited on again, it is seen at once.
    close(a.fd[1]);
    a.fd[1] = -1;
    waits[0].socket = kNoSocket;
    waits[1].read = false;
    EXPECT_EQ(poller.Wait(waits, 20000), 0);
    waits = {{a.fd[0], true, false}};
    ASSERT_EQ(poller.Wait(waits, 1000000), 1);
    EXPECT_TRUE(waits[0].readable);
    // Room to write, asked for and then no longer.
    waits = {{b.fd[1], false, true}};
    ASSERT_EQ(poller.Wait(waits, 1000000), 1);
    EXPECT_TRUE(waits[0].writable);
}

// A descriptor closed and its number given to another: the other is waited
// on, not the registration of the first.
TEST(PollerTest, ADescriptorForgottenAndItsNumberReusedIsAnother) {
    Poller poller;
    auto first = std::make_unique<Pair>();
    std::vector<Waited> waits{{first->fd[0], true, false}};
    EXPECT_EQ(poller.Wait(waits, 0), 0);
    const int number = first->fd[0];
    poller.Forget(first->fd[0]);
    first.reset();
    Pair second;
    ASSERT_TRUE(second.fd[0] == number || second.fd[1] == number);
    const int reader = second.fd[0] == number ? second.fd[0] : second.fd[1];
    const int writer = reader == second.fd[0] ? second.fd[1] : second.fd[0];
    waits = {{reader, true, false}};
    EXPECT_EQ(write(writer, "x", 1), 1);
    ASSERT_EQ(poller.Wait(waits, 1000000), 1);
    EXPECT_TRUE(waits[0].readable);
}

}  // namespace
}  // namespace zarazoz::tools::net
