// Tests of the socket helpers: listener and accepted sockets are close-on-exec and
// non-blocking, accept failures are sorted, the wake pipe wakes a poll.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lum {
namespace {

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(NetTest, ListenAcceptAndSend) {
    const char* stage = "";
    // Port 0 lets the kernel pick a free port, which BoundPort reads back. On failure, stage names
    // the step that failed.
    int listener = net::ListenTcp(0, stage);
    ASSERT_GE(listener, 0) << stage;
    EXPECT_TRUE(CloseOnExec(listener));
    const int port = net::BoundPort(listener);
    ASSERT_GT(port, 0);

    uint32_t peer = 0;
    int error = 0;
    // The listener is non-blocking, so with no pending connection Accept returns -1 and a
    // would-block error instead of waiting.
    EXPECT_EQ(net::Accept(listener, peer, error), -1);  // nothing waiting: no block
    EXPECT_TRUE(net::IsWouldBlock(error));

    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The wait is at most 5000 ms, and a result of 1 means readable.
    ASSERT_EQ(net::WaitReadable(listener, 5000), 1);
    int conn = net::Accept(listener, peer, error);
    ASSERT_GE(conn, 0);
    EXPECT_TRUE(CloseOnExec(conn));
    EXPECT_TRUE(NonBlocking(conn));
    EXPECT_EQ(net::AddressText(peer), "127.0.0.1");

    EXPECT_EQ(net::SendSome(conn, "hi", 2, error), 2);
    char buf[8];
    EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 2);
    // Both bytes were consumed, so the non-blocking read gives -1 with would-block. A return of 0
    // means the peer closed, as checked after close.
    EXPECT_EQ(net::Receive(conn, buf, sizeof buf, error), -1);
    EXPECT_TRUE(net::IsWouldBlock(error));
    ::close(client);
    bool hangup = false;
    ASSERT_EQ(net::WaitReadable(conn, 5000, &hangup), 1);
    EXPECT_EQ(net::Receive(conn, buf, sizeof buf, error), 0);
    // Writing to a closed peer fails with an error instead of raising SIGPIPE.
    for (int i = 0; i < 100 && net::SendSome(conn, "x", 1, error) > 0; ++i) usleep(1000);
    // The first sends can still succeed into kernel buffers, so the loop retries for up to about
    // 100 ms until a send fails. That failure must be a real error, not would-block.
    EXPECT_FALSE(net::IsWouldBlock(error));
    net::Close(conn);
    net::Close(listener);
}

TEST(NetTest, AcceptFailures) {
    // Each row gives the errno, whether accept should simply be retried, and whether a pause is
    // needed first. Only the descriptor and buffer exhaustion errors need the pause, and EBADF and
    // EINVAL are not retried.
    const struct {
        int error;
        bool transient;
        bool backOff;
    } cases[] = {
        {EINTR, true, false},   {ECONNABORTED, true, false}, {EMFILE, true, true},
        {ENFILE, true, true},   {ENOBUFS, true, true},       {EBADF, false, false},
        {EINVAL, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::IsTransientAcceptError(c.error), c.transient) << c.error;
        EXPECT_EQ(net::AcceptNeedsBackOff(c.error), c.backOff) << c.error;
    }
}

TEST(NetTest, WakePipeWakesAPoll) {
    net::WakePipe wake;
    ASSERT_TRUE(wake.ok());
    EXPECT_TRUE(CloseOnExec(wake.readFd()));
    // A timeout of 0 polls without waiting, and 0 means nothing to read.
    EXPECT_EQ(net::WaitReadable(wake.readFd(), 0), 0);
    wake.Wake();
    EXPECT_EQ(net::WaitReadable(wake.readFd(), 1000), 1);
    // Drain empties the pipe, so the next poll no longer reports it readable.
    wake.Drain();
    EXPECT_EQ(net::WaitReadable(wake.readFd(), 0), 0);
}

}  // namespace
}  // namespace lum
