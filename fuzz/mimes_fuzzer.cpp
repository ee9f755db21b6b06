// Fuzzes the "mimes.dat" parser: any bytes must give a table of lower-case, non-empty entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/datafiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto mimes = lum::ParseMimes(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [extension, type] : mimes) {
        if (extension.empty() || type.empty()) __builtin_trap();
        for (char c : extension)
            if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
    return 0;
}
