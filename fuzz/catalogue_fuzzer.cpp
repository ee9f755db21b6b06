// Fuzzes the catalogue parser: any bytes must give one record per slot (a slot without its
// line feed can fill all 1,024 bytes), none holding a line break, and folder tables that
// agree with each other.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const lum::CatalogueTables tables = lum::ParseCatalogue(content, "/pics/");
    if (tables.records.size() != (size + lum::kSlotSize - 1) / lum::kSlotSize) __builtin_trap();
    for (const std::string& record : tables.records)
        if (record.size() > lum::kSlotSize || record.find_first_of("\r\n") != std::string::npos)
            __builtin_trap();
    if (tables.folderList.size() != tables.folderCounts.size()) __builtin_trap();
    return 0;
}
