// Process-wide state of the server program that its shell and the request handlers share:
// whether the catalogue may be used, and how many tag writes are still running.
#pragma once

#include <atomic>

namespace lum {

// 1 while the catalogue must not be used (a rebuild by the cataloguer, a reload, shut-down):
// every catalogue page is then the Wait page. Set by the server program's shell; read once per
// request without a lock.
extern std::atomic<int> CatalogueBusy;

// Tag writes still running. A tag write raises it before its first side effect and lowers it
// after its last; shut-down waits until it is back to 0.
extern std::atomic<int> PendingTagWrites;

}  // namespace lum
