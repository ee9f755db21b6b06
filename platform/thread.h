// Starting a thread where the process may be out of threads (a process or cgroup limit): a
// failed start is a result the caller handles, never an exception that ends the program.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace lum {

// How many more thread starts may succeed; -1 means no limit. Tests lower it to take the
// roads a real thread limit takes.
extern std::atomic<int> ThreadStartsAllowed;

// Starts fn on a new thread held in out (which must not hold a running thread). False, with
// out left empty, when the thread cannot be created.
bool TryStartThread(std::thread& out, std::function<void()> fn);

// The processors this process may run on (its affinity mask, as taskset or a cgroup sets it),
// at least 1. Unlike std::thread::hardware_concurrency, which counts the whole machine.
unsigned UsableProcessors();

}  // namespace lum
