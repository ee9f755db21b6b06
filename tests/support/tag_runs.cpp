#include "tests/support/tag_runs.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/catalogue.h"
#include "core/text.h"

namespace lum::test {

std::string TagWriterConfigLine(const TempAppFolder& app) {
    const std::string root = app.Root().string();
    return "perlexif      \"" + root + "/lumora-tagwriter\" \"" + root + "/logs/tx.log\" \"" + root +
           "/lumora.cfg\"\n";
}

std::map<std::string, std::vector<std::string>> CatalogueRecords(const TempAppFolder& app) {
    CArrayEx<std::string> slots;
    ParseCatalogueSlots(app.ReadFile(kDatabaseFileName), slots);
    std::map<std::string, std::vector<std::string>> records;
    for (const std::string& slot : slots) {
        CArrayEx<std::string> fields;
        SplitFields(slot, fields);
        // Every field ends with '|', so the split ends with an empty piece.
        if (fields.size() != static_cast<size_t>(kFieldCount) + 1) {
            ADD_FAILURE() << "a record of " << fields.size() << " pieces: " << slot;
            continue;
        }
        records[fields[FieldPathname]] =
            std::vector<std::string>(fields.begin(), fields.begin() + kFieldCount);
    }
    return records;
}

std::string SixDecimals(const std::string& degrees) {
    if (degrees.empty()) return "(none)";
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", std::stod(degrees));
    return text;
}

std::filesystem::path CameraFixture(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::path folder = fs::absolute(SourceTree(), error); !folder.empty();
         folder = folder.parent_path()) {
        const fs::path candidate = folder / "shared/fixtures/camera" / name;
        if (fs::is_regular_file(candidate, error)) return candidate;
        if (folder == folder.parent_path()) break;
    }
    return fs::path();
}

}  // namespace lum::test
