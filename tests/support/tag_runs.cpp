/*
 * Helpers the tag writer tests share: the configuration line that points at the app folder's tag
 * writer, the catalogue records read back from disk, and exiftool runs whose output is parsed into
 * grouped entries. ExiftoolEntries goes through Exiftool, which puts ExiftoolPath's program before
 * the arguments, so every exiftool reading depends on that lookup. CameraFixture looks for the
 * camera files in the source tree's folder and then in each folder above it. SixDecimals turns a
 * stored position into the six-decimal text the tests compare.
 */
#include "tests/support/tag_runs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "core/catalogue.h"
#include "core/text.h"

namespace lum::test {

std::string TagWriterConfigLine(const TempAppFolder& app) {
    // The root is used in three paths, each in double quotes: the tag writer itself, its log under
    // logs/tx.log and the folder's lumora.cfg.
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
        // Records are keyed by their path name field, so a second record with the same path
        // replaces the first. Only the first kFieldCount pieces are kept, which drops the empty
        // piece after the last '|'.
        records[fields[FieldPathname]] =
            std::vector<std::string>(fields.begin(), fields.begin() + kFieldCount);
    }
    return records;
}

std::string ExiftoolPath() {
    for (const char* path : {"/usr/bin/exiftool", "/usr/local/bin/exiftool"})
        if (::access(path, X_OK) == 0) return path;
    return std::string();
}

std::optional<std::string> Exiftool(std::vector<std::string> args, const std::string& path) {
    RunningProgram program;
    // args is taken by value, so the program path goes in front and the file at the end without
    // changing the caller's vector.
    args.insert(args.begin(), ExiftoolPath());
    args.push_back(path);
    EXPECT_EQ(program.Start({args, "", {}}), 0);
    // A run that takes longer than 60 seconds gives nullopt. A non-zero exit code fails the test
    // and also gives nullopt.
    if (!program.WaitForExit(std::chrono::seconds(60))) return std::nullopt;
    EXPECT_EQ(program.ExitCode(), 0) << program.Output();
    if (program.ExitCode() != 0) return std::nullopt;
    return program.Output();
}

std::map<std::string, std::vector<std::string>> ExiftoolEntries(const std::string& path) {
    std::map<std::string, std::vector<std::string>> entries;
    const std::optional<std::string> output = Exiftool({"-a", "-G1", "-s"}, path);
    if (!output) return entries;
    std::istringstream lines(*output);
    for (std::string line; std::getline(lines, line);) {
        // For a line such as "[IFD0]   Make   : Testcam", the group is what lies between the
        // brackets ("IFD0"). The name between ']' and " : " is trimmed to "Make", and the entry
        // becomes "IFD0:Make" with the value "Testcam".
        const size_t close = line.find(']');
        const size_t colon = line.find(" : ");
        if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos)
            continue;
        const std::string group = line.substr(1, close - 1);
        // These groups describe the file and the tool rather than the image's metadata.
        if (group == "System" || group == "File" || group == "ExifTool" || group == "Composite")
            continue;
        std::string name = line.substr(close + 1, colon - close - 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        entries[group + ":" + name].push_back(line.substr(colon + 3));
    }
    return entries;
}

std::string SixDecimals(const std::string& degrees) {
    if (degrees.empty()) return "(none)";
    char text[64];
    // std::stod throws on text that is not a number; "-33.5" becomes "-33.500000".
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
