// Fuzzes the "keywords.dat" parser: any bytes must give at most 24 entries per list, none
// holding a line break.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/datafiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const lum::HistoryGroups groups =
        lum::ParseKeywords(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const lum::HistoryList& list : groups) {
        if (list.size() > static_cast<size_t>(lum::kHistoryMax)) __builtin_trap();
        for (const std::string& entry : list)
            if (entry.empty() || entry.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    }
    return 0;
}
