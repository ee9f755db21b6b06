// TCP sockets for the web server: a listener, accept with close-on-exec, bounded waits with
// poll, non-blocking sends that never raise SIGPIPE, and host-name lookups.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace lum::net {

// Creates a non-blocking, close-on-exec TCP socket with SO_REUSEADDR, bound to all IPv4 addresses
// on port (0 lets the system pick), listening with the largest backlog. Returns the descriptor, or
// -1 with stage set to "socket", "bind" or "listen".
int ListenTcp(int port, const char*& stage);
// The port a bound socket listens on; 0 when unknown.
int BoundPort(int fd);

// Accepts one connection as a non-blocking, close-on-exec socket. Returns the descriptor and
// the peer's IPv4 address (network order), or -1 with error set to errno.
int Accept(int listenFd, uint32_t& peerAddr, int& error);
// True for accept failures that say nothing about the listener itself (a connection that
// went away, a signal, a temporary lack of descriptors or memory).
bool IsTransientAcceptError(int error);
// True when the failure calls for a pause before the next accept (descriptors or memory).
bool AcceptNeedsBackOff(int error);

// Waits at most timeoutMs (negative: forever). Returns 1 when ready, 0 on timeout, -1 on a
// failed poll. hangup is set when the peer is gone (as PeerGone tells).
int WaitReadable(int fd, int timeoutMs, bool* hangup = nullptr);
int WaitWritable(int fd, int timeoutMs, bool* hangup = nullptr);
// The server's one test of a client that is gone: the connection was reset or is in error
// (POLLHUP, POLLERR), without waiting. A client that has only closed its sending side
// (POLLRDHUP, end of stream) is still there to read the answer; a failed send is the other
// sign, seen where the send is made.
bool PeerGone(int fd);

// Waits for either descriptor to become readable; sets which ones are.
int WaitEitherReadable(int fdA, int fdB, int timeoutMs, bool& aReady, bool& bReady);

// recv without blocking: bytes read, 0 at end of stream, -1 with error set (EAGAIN included).
ssize_t Receive(int fd, char* buffer, size_t size, int& error);
// send without blocking and without SIGPIPE: bytes taken, or -1 with error set.
ssize_t SendSome(int fd, const char* data, size_t size, int& error);
bool IsWouldBlock(int error);
// sendfile without blocking: up to count bytes of file from offset (advanced by what was
// taken) onto the socket. Bytes taken, 0 at the file's end, or -1 with error set.
ssize_t SendFileSome(int sock, int file, int64_t& offset, size_t count, int& error);
// Bytes sent on a TCP socket that the peer has not acknowledged yet (SIOCOUTQ); -1 when the
// system cannot tell. A number that goes down means the peer is taking data.
long UnsentBytes(int fd);

// Sends small pieces at once instead of holding them for the peer's acknowledgement.
void SetNoDelay(int fd);
void ShutdownSend(int fd);
void Close(int fd);

// Raises the soft limit of open descriptors to the hard one, so every idle connection the
// server holds costs a descriptor and nothing else. Returns the soft limit in force after.
long RaiseDescriptorLimit();

// Dotted text of an IPv4 address in network order.
std::string AddressText(uint32_t addr);
// The host name of an IPv4 address (getnameinfo, name required); empty when none.
std::string ReverseLookup(uint32_t addr);
// The machine's host name (at most 64 bytes); empty on failure.
std::string LocalHostName();
// Dotted text of the first IPv4 address of a name; empty when it cannot be resolved.
std::string FirstIPv4Address(const std::string& name);

// An epoll set in level-triggered mode. Wait fills ready with (data, events) pairs.
class EventSet {
public:
    EventSet();
    ~EventSet();
    EventSet(const EventSet&) = delete;
    EventSet& operator=(const EventSet&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Watches fd for input (readable, closed or failed); data comes back with its events.
    bool AddReader(int fd, uint64_t data);
    // Watches fd for room to write (or failure); a half-close by the peer is no event.
    bool AddWriter(int fd, uint64_t data);
    // Stops or resumes watching fd for input while keeping it in the set.
    bool Pause(int fd, uint64_t data);
    bool Resume(int fd, uint64_t data);
    void Remove(int fd);
    struct Ready {
        uint64_t data;
        bool hangup;  // closed or failed; reading tells which
    };
    // Waits at most timeoutMs; returns how many are ready (0 on timeout or a signal), -1 on
    // failure.
    int Wait(Ready* ready, int capacity, int timeoutMs);

private:
    int fd_ = -1;
};

// A pipe used to wake a thread that waits in poll. Both ends close-on-exec and non-blocking.
class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    bool ok() const { return read_ >= 0; }
    int readFd() const { return read_; }
    void Wake();
    void Drain();

private:
    int read_ = -1;
    int write_ = -1;
};

}  // namespace lum::net
