// The limits in force.
#include "server/limits.h"

namespace lum {

namespace {
ServerLimits Current;
}

const ServerLimits& GetServerLimits() { return Current; }
void SetServerLimits(const ServerLimits& limits) { Current = limits; }

}  // namespace lum
