// Whether there is a display to show a window on: apart from the toolkit's start-up, so that
// Lumora's unattended run can ask without loading the toolkit.
#include <cstdlib>
#include <initializer_list>

#include "desktop/toolkit.h"

namespace lum {

bool HasGraphicalSession() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace lum
