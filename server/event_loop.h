// The engine's event loop: one thread that accepts, gathers request heads, awaits the
// clients' closes after their answers and sends the rest of files to slow readers, on
// non-blocking sockets in one epoll set. Internal to the engine's files; its parts live in
// event_loop.cpp (the loop, accepting, closing waits), head_reader.cpp and loop_send.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/net.h"
#include "server/engine_state.h"
#include "server/limits.h"
#include "server/request.h"

namespace lum::engine {

class EventLoop {
public:
    explicit EventLoop(Engine& e) : e_(e), limits_(GetServerLimits()) {}
    void Run();

private:
    // A connection the loop watches, in one of three stages: its head is arriving; it was
    // answered and its client's close is awaited (closing); the rest of a file goes out to
    // it (sending).
    struct Watched {
        int sock = -1;
        uint32_t addr = 0;
        bool watched = false;  // in the epoll set
        bool closing = false;  // answered: waiting for the client's close, not for a head
        bool sending = false;  // sending the rest of a file (file, offset, left, log)
        int file = -1;
        int64_t offset = 0;
        int64_t left = 0;
        std::unique_ptr<tagHSCONNECTION> log;  // its restPrefix goes out before the file
        long lastQueued = -1;  // the socket's unsent bytes when last looked at
        Clock::time_point lastProgress;
        std::string raw;
        HeadScanner scanner;
        Clock::time_point deadline;  // the whole head must have arrived by then
        // When the connection last moved: it came to the loop (accepted, or handed over by a
        // client thread), its answer ended, or a byte came from its client.
        Clock::time_point moved;
        std::multimap<Clock::time_point, int>::iterator timer;
    };

    // Accepting (event_loop.cpp).
    void AcceptWaiting();
    void PauseAccepting(int ms);
    void ResumeAccepting(Clock::time_point now);
    bool HasRoom();
    void StopAtBound();
    // At the bound: closes connections that have gone quiet (closing waits whose client has
    // the answer, then heads that stopped arriving, longest quiet first) to make room; false
    // when there are none.
    bool MakeRoom();
    // Whether g may be closed to make room at now.
    bool IsQuiet(const Watched& g, Clock::time_point now) const;
    // Whether a connection may be closed to make room now; otherwise sets quietAt_ to when
    // one might be.
    bool CanMakeRoom(Clock::time_point now);
    // A connection that moved at moved may become quiet from then on.
    void MayBeQuietAt(Clock::time_point moved);
    // Hand-overs from client threads (event_loop.cpp).
    void Adopt();
    // Closing waits (event_loop.cpp).
    void Linger(int sock, uint32_t addr);
    bool DrainClosing(Watched& g);  // true when the wait ended (g is then gone)
    // Stops watching g and closes its connection; released when its address's place was
    // given back already (a closing wait's was).
    void Drop(Watched& g, bool released);
    // Timers and the stop (event_loop.cpp).
    void ExpireDue(Clock::time_point now);
    int NextWaitMs(Clock::time_point now) const;
    void BeginStop();
    void CloseAll();
    // Heads (head_reader.cpp).
    void Take(int sock, uint32_t addr, std::string raw = std::string());
    // Reads what has arrived; true when the head is complete (or will not be) and was handed
    // on, or the closing wait ended.
    bool Read(Watched& g);
    void Retime(Watched& g);
    void Finish(Watched& g, HeadRead read, size_t headEnd);
    // Sends of the rest of a file (loop_send.cpp): started from a hand-over, continued when the
    // socket has room, checked for progress on their timer, ended (logged, released) when done
    // or cut.
    enum class SendEnd { Done, Gone, Stalled, Cut };
    void StartSending(Handover& r);
    bool SendMore(Watched& g);  // true when the send ended (g is then gone or lingering)
    void CheckStall(Watched& g, Clock::time_point now);
    void EndSending(Watched& g, SendEnd how);
    void LogSend(tagHSCONNECTION& log);

    Engine& e_;
    const ServerLimits& limits_;
    net::EventSet events_;
    std::unordered_map<int, Watched> watched_;
    std::multimap<Clock::time_point, int> timers_;
    bool acceptPaused_ = false;  // backing off, until acceptResumeAt_
    Clock::time_point acceptResumeAt_;
    bool atBound_ = false;       // the server holds maxConnections: no accepts until one ends
                                 //   or one goes quiet
    Clock::time_point quietAt_;  // no connection can be quiet before then
    bool headsWaiting_ = false;  // heads queued for a thread at the end of the last round
    int lastError_ = 0;
    int sending_ = 0;        // watched connections that are sends
    bool stopSeen_ = false;  // the server stops: no accepts, no heads; sends go on for the grace
    Clock::time_point lastShortWarning_;  // connections closed to make room were last logged
};

}  // namespace lum::engine
