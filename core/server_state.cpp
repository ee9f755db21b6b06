// Definitions of the server program's shared flags and counters.
#include "core/server_state.h"

namespace lum {

std::atomic<int> CatalogueBusy{0};
std::atomic<int> PendingTagWrites{0};

}  // namespace lum
