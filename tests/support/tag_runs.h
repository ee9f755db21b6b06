// Shared steps of the tests that tag images through lumora-tagwriter in a temporary app
// folder: the configuration line that names the folder's tag writer, the catalogue records read
// back, exiftool's reading of a file, and positions as the tests compare them (the scan is the harness's ScanAppFolder).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/program_harness.h"

namespace lum::test {

// The "perlexif" line that runs the app folder's lumora-tagwriter on its logs/tx.log and
// lumora.cfg, as the install writes it.
std::string TagWriterConfigLine(const TempAppFolder& app);

// The records of the app folder's catalogue by path name, each its fields without the empty
// piece after the last '|'. A record without every field fails the test.
std::map<std::string, std::vector<std::string>> CatalogueRecords(const TempAppFolder& app);

// A real camera file of the shared fixtures ("shared/fixtures/camera" beside the source tree
// or a folder above it, with their licence note); empty when it is not there, and the test
// then skips.
std::filesystem::path CameraFixture(const std::string& name);

// The installed exiftool; empty when there is none (tests that need it skip).
std::string ExiftoolPath();

// Runs exiftool with args on path; its output, or nullopt (test failed) when it did not run.
std::optional<std::string> Exiftool(std::vector<std::string> args, const std::string& path);

// Every entry exiftool reads ("-a -G1 -s": "[Group] Name : value"), as Group:Name and its
// values in file order, without what tells of the file rather than its metadata.
std::map<std::string, std::vector<std::string>> ExiftoolEntries(const std::string& path);

// A position in degrees with six decimals ("-12.345678"); "(none)" for an empty field.
std::string SixDecimals(const std::string& degrees);

}  // namespace lum::test
