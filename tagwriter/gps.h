// The default GPS position of "lumora.cfg", read as a person writes it, turned into the
// Exif GPS tags that carry it.
#pragma once

#include <string>
#include <vector>

namespace lum::tagwriter {

// The configuration texts as written (gpslatituderef ... gpsimgdirection).
struct GpsDefaultsText {
    std::string latitudeRef, latitude;
    std::string longitudeRef, longitude;
    std::string altitudeRef, altitude;
    std::string directionRef, direction;
};

// One Exif tag to write: its key, Exiv2's type name and the value as Exiv2 reads it.
struct ExifTag {
    std::string key;
    std::string type;
    std::string value;
};

struct GpsTags {
    // Empty when the position cannot be written: a latitude or longitude that is missing or
    // cannot be read. Otherwise the version, both references and coordinates, the map datum,
    // and the altitude and direction when they were given and could be read.
    std::vector<ExifTag> tags;
    // One sentence per configured value that could not be read (and so is not written).
    std::vector<std::string> problems;
};

// References: N, S, E, W or North, South, East, West in any letter case (an empty reference
// follows the sign of the value); latitude and longitude in decimal degrees (a minus sign
// means south or west); altitude in metres with reference 0 (above sea level) or 1 (below);
// image direction in degrees with reference T (true) or M (magnetic). A decimal comma reads
// as a point.
GpsTags ReadGpsDefaults(const GpsDefaultsText& text);

// Reads a decimal number: an optional sign, digits, an optional fraction with '.' or ','.
// False for anything else (blanks around it are allowed).
bool ReadDecimal(std::string text, double& value);

}  // namespace lum::tagwriter
