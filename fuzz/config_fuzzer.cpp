// Fuzzes the "lumora.cfg" parser: any bytes must give settings, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const lum::Settings settings =
        lum::ParseConfiguration(std::string_view(reinterpret_cast<const char*>(data), size));
    // Every block key names its own rules.
    for (const auto& [key, rules] : settings.rulesByDir)
        if (key.empty() || rules.dir != key) __builtin_trap();
    return 0;
}
