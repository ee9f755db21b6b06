// Reads one image's metadata through Exiv2 into the 48 texts of its catalogue record, and
// stores them as the record's text. The scan and the server's tag writes share it, so a record
// rewritten after a write is what a fresh scan of the file reads.
#pragma once

#include <string>
#include <sys/stat.h>

#include "core/collections.h"

namespace lum {

// The 48 metadata keys in field order ("xxxx.Pathname" ... "Exif.GPSInfo.GPSMapDatum").
void FillFieldKeys(CArrayEx<std::string>& keys);

// Once per process, before any thread reads metadata: initialises Exiv2's XMP support and
// mutes Exiv2's own console messages.
void InitialiseExiv2();

// Reads the image at path (st is its lstat/stat record, for the file time and size texts)
// into values: exactly one text per key, in key order. Safe to call from several threads at
// once, each with its own values. Returns 1, or 0 after an Exiv2 error, in which case warning
// holds "Exiv2 Error: <message> File: <path>" for the caller to post as LogWarning, and the
// texts not read are "".
int ReadImageMetadata(const std::string& path, const struct stat& st,
                      const CArrayEx<std::string>& keys, CArrayEx<std::string>& values,
                      std::string& warning);

// Builds the stored text of a record (fields 1..n-1 of values, each followed by '|'), with
// '|' stored as '$' and control characters as blanks, and shortens its longest values at a
// UTF-8 character boundary until "path|text" fits a catalogue slot. False when even empty
// values cannot make the path fit.
bool BuildStoredText(const std::string& path, const CArrayEx<std::string>& values,
                     std::string& stored);

}  // namespace lum
