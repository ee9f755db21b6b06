// POSIX socket helpers behind platform/net.h.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>

namespace lum::net {

// stage points at a string literal, so the caller may keep it without copying.
int ListenTcp(int port, const char*& stage) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        stage = "socket";
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        stage = "bind";
        ::close(fd);
        return -1;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        stage = "listen";
        ::close(fd);
        return -1;
    }
    return fd;
}

// After a bind to port 0, this reads back the port the system chose.
int BoundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

// peerAddr is written only on success, and it is 0 when the peer is not IPv4.
int Accept(int listenFd, uint32_t& peerAddr, int& error) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    peerAddr = addr.sin_family == AF_INET ? addr.sin_addr.s_addr : 0;
    return fd;
}

// These errors concern the one connection being taken or a passing lack of resources, so the
// caller retries accept instead of closing the listener.
bool IsTransientAcceptError(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Covers the cases where an immediate retry fails again at once: the pending connection stays
// queued and the listener stays readable, so the loop would spin without a pause.
bool AcceptNeedsBackOff(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// POLLRDHUP is left out on purpose: a half-closed client still reads.
static constexpr short kGoneEvents = POLLHUP | POLLERR | POLLNVAL;

// Returns 1 even when only a hangup is reported, because poll sets POLLHUP and POLLERR without
// being asked; a caller checks hangup before reading or writing.
static int WaitFor(int fd, short events, int timeoutMs, bool* hangup) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;  // a signal is not the peer's doing
        if (r < 0) return -1;
        // hangup is written only when poll succeeds.
        if (hangup) *hangup = (p.revents & kGoneEvents) != 0;
        return r > 0 ? 1 : 0;
    }
}

bool PeerGone(int fd) {
    if (fd < 0) return false;
    // Asking for no events still reports POLLHUP, POLLERR and POLLNVAL, and the zero timeout makes
    // this a check rather than a wait.
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & kGoneEvents) != 0;
}

int WaitReadable(int fd, int timeoutMs, bool* hangup) {
    return WaitFor(fd, POLLIN, timeoutMs, hangup);
}

int WaitWritable(int fd, int timeoutMs, bool* hangup) {
    return WaitFor(fd, POLLOUT, timeoutMs, hangup);
}

// An interrupted poll returns 0, as a timeout does, with both flags false; any revents, a hangup
// included, counts as ready.
int WaitEitherReadable(int fdA, int fdB, int timeoutMs, bool& aReady, bool& bReady) {
    pollfd p[2] = {{fdA, POLLIN, 0}, {fdB, POLLIN, 0}};
    aReady = bReady = false;
    int r = ::poll(p, 2, timeoutMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    aReady = p[0].revents != 0;
    bReady = p[1].revents != 0;
    return r > 0 ? 1 : 0;
}

ssize_t Receive(int fd, char* buffer, size_t size, int& error) {
    for (;;) {
        // MSG_DONTWAIT keeps this from blocking even on a socket that was not made non-blocking.
        ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        return n;
    }
}

ssize_t SendSome(int fd, const char* data, size_t size, int& error) {
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed connection into EPIPE without raising SIGPIPE.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        return n;
    }
}

// Both values are compared because a system may define them as different numbers.
bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// sendfile has no MSG_NOSIGNAL: SIGPIPE is blocked in this thread around it, and the one a
// send to a closed connection raised is taken back before the mask is restored.
ssize_t SendFileSome(int sock, int file, int64_t& offset, size_t count, int& error) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    ssize_t n;
    for (;;) {
        // sendfile advances its own copy of the offset; offset changes only when bytes were taken,
        // so a failed call leaves it as it was.
        off_t at = static_cast<off_t>(offset);
        n = ::sendfile(sock, file, &at, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n > 0) offset = static_cast<int64_t>(at);
        break;
    }
    // The pending SIGPIPE is consumed only when this function was the one blocking it; a signal
    // the caller already kept blocked stays pending for the caller.
    if (n < 0 && error == EPIPE && !sigismember(&old, SIGPIPE)) {
        const timespec none{};
        // With a zero timeout, sigtimedwait takes the pending signal or returns at once.
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n;
}

// Returns the count the kernel reports, or -1 when the ioctl fails.
long UnsentBytes(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

// Only the soft limit moves, up to the hard one; if setrlimit fails the old soft limit is
// returned, and an unlimited one reads as LONG_MAX.
long RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

void SetNoDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// SHUT_WR sends the end of stream to the peer while this side can still read.
void ShutdownSend(int fd) { ::shutdown(fd, SHUT_WR); }

void Close(int fd) {
    if (fd >= 0) ::close(fd);
}

// addr is in network order, as Accept gives it; the text is empty if the conversion fails.
std::string AddressText(uint32_t addr) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    if (!::inet_ntop(AF_INET, &a, text, sizeof text)) return std::string();
    return text;
}

std::string ReverseLookup(uint32_t addr) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes a failed lookup an error, instead of returning the numeric address as a
    // name.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) != 0)
        return std::string();
    return host;
}

std::string LocalHostName() {
    char name[65] = {};
    // Only 64 bytes are offered to gethostname and the 65th stays zero, so a cut-off name is still
    // terminated.
    if (::gethostname(name, 64) != 0) return std::string();
    return name;
}

std::string FirstIPv4Address(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // The AF_INET hint makes every entry's address a sockaddr_in, so the first one can be read as
    // such.
    if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list)
        return std::string();
    std::string text =
        AddressText(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return text;
}

// A failed epoll_create1 leaves fd_ at -1, which ok() reports.
EventSet::EventSet() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

EventSet::~EventSet() {
    if (fd_ >= 0) ::close(fd_);
}

// data passes through the kernel unchanged and comes back in Ready, so a caller can keep an index
// or a pointer there.
static bool Control(int set, int op, int fd, uint32_t events, uint64_t data) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = data;
    return ::epoll_ctl(set, op, fd, &e) == 0;
}

bool EventSet::AddReader(int fd, uint64_t data) {
    // EPOLLRDHUP makes a half-close by the peer wake the reader even when no data is waiting.
    return Control(fd_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP, data);
}

bool EventSet::AddWriter(int fd, uint64_t data) {
    return Control(fd_, EPOLL_CTL_ADD, fd, EPOLLOUT, data);
}

// With no events asked for, epoll still reports EPOLLHUP and EPOLLERR, so a paused connection that
// fails still wakes Wait.
bool EventSet::Pause(int fd, uint64_t data) { return Control(fd_, EPOLL_CTL_MOD, fd, 0, data); }

bool EventSet::Resume(int fd, uint64_t data) {
    return Control(fd_, EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLRDHUP, data);
}

void EventSet::Remove(int fd) {
    // A non-null event is passed, although EPOLL_CTL_DEL does not read it.
    epoll_event e{};
    ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, &e);
}

int EventSet::Wait(Ready* ready, int capacity, int timeoutMs) {
    epoll_event events[256];
    // The local array holds 256 events, so any more stay for the next call; ready must have room
    // for capacity entries.
    if (capacity > 256) capacity = 256;
    const int n = ::epoll_wait(fd_, events, capacity, timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        ready[i].data = events[i].data.u64;
        // A writer is never watched for EPOLLRDHUP, so its hangup means a reset or an error.
        ready[i].hangup = (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
    }
    return n;
}

WakePipe::WakePipe() {
    int fds[2];
    // If pipe2 fails, both ends stay -1; ok() reports it, and Wake and Drain then do nothing.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_ = fds[0];
        write_ = fds[1];
    }
}

WakePipe::~WakePipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
}

void WakePipe::Wake() {
    if (write_ < 0) return;
    char c = 1;
    // A full pipe makes this write fail with EAGAIN; the bytes already in the pipe wake the reader
    // anyway, so no wake-up is lost.
    [[maybe_unused]] ssize_t n = ::write(write_, &c, 1);
}

void WakePipe::Drain() {
    char buf[64];
    // Reads until the non-blocking read returns -1 (EAGAIN once empty), so one Drain clears any
    // number of Wake calls.
    while (read_ >= 0 && ::read(read_, buf, sizeof buf) > 0) {
    }
}

}  // namespace lum::net
