/*
 * Turns the configuration's GPS default texts into the Exif GPS tags that carry them.
 * ReadGpsDefaults reads latitude and longitude through ReadCoordinate, which trims, parses with
 * ReadDecimal, checks the range and takes or derives the hemisphere letter. Altitude and direction
 * are read on their own and held aside. A value that cannot be read adds one sentence to problems
 * without stopping the others, but tags are filled only when both coordinates read.
 */
#include "tagwriter/gps.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace lum::tagwriter {

namespace {

std::string Trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The reference letter for a hemisphere word or letter, or 0 when it is neither.
char Hemisphere(const std::string& text, const char* letters, const char* first,
                const char* second) {
    const std::string word = Upper(Trimmed(text));
    // The word is upper-cased first, so "s" or "south" against letters "NS" and first "North" both
    // give 'S'.
    if (word.size() == 1 && (word[0] == letters[0] || word[0] == letters[1])) return word[0];
    if (word == Upper(first)) return letters[0];
    if (word == Upper(second)) return letters[1];
    return 0;
}

// Degrees, minutes and seconds of a non-negative angle as an Exif rational triple, the
// seconds in ten-thousandths so six decimals of a degree survive the round trip.
std::string DegreesMinutesSeconds(double degrees) {
    constexpr int64_t kPerSecond = 10000;
    // The total is rounded once in ten-thousandths of a second, so minutes and seconds never round
    // up to 60: 0.123456 gives total 4444416, whole 0, minutes 7, seconds 244416, that is "0/1 7/1
    // 244416/10000".
    const int64_t total = std::llround(degrees * 3600.0 * kPerSecond);
    const int64_t whole = total / (3600 * kPerSecond);
    const int64_t minutes = total / (60 * kPerSecond) % 60;
    const int64_t seconds = total % (60 * kPerSecond);
    return std::to_string(whole) + "/1 " + std::to_string(minutes) + "/1 " +
           std::to_string(seconds) + "/" + std::to_string(kPerSecond);
}

std::string Hundredths(double value) {
    // Rounds to the nearest hundredth, so 12.3 becomes "1230/100".
    return std::to_string(std::llround(value * 100.0)) + "/100";
}

// A latitude or longitude with its reference. False, with a problem added, when either
// cannot be read or they contradict each other.
bool ReadCoordinate(const std::string& name, const std::string& refText,
                    const std::string& valueText, double limit, const char* letters,
                    const char* first, const char* second, std::vector<std::string>& problems,
                    char& ref, double& degrees) {
    // A blank value is its own problem, told apart from one that cannot be read.
    if (Trimmed(valueText).empty()) {
        problems.push_back("gps" + name + " is not set");
        return false;
    }
    double value = 0;
    if (!ReadDecimal(valueText, value) || std::fabs(value) > limit) {
        problems.push_back("gps" + name + " \"" + valueText +
                           "\" is not a number of degrees from -" +
                           std::to_string(static_cast<int>(limit)) + " to " +
                           std::to_string(static_cast<int>(limit)));
        return false;
    }
    // ref is cleared so a failed read leaves no letter from an earlier call.
    ref = 0;
    if (!Trimmed(refText).empty()) {
        ref = Hemisphere(refText, letters, first, second);
        if (ref == 0) {
            problems.push_back("gps" + name + "ref \"" + refText + "\" is not " + letters[0] +
                               ", " + letters[1] + ", " + first + " or " + second);
            return false;
        }
        // Only a negative value with the first letter (N or E) contradicts; a negative value with
        // S or W, or a positive one with either letter, is taken as the letter says.
        if (value < 0 && ref == letters[0]) {
            problems.push_back("gps" + name + " \"" + valueText + "\" is negative but gps" + name +
                               "ref says " + first);
            return false;
        }
    } else {
        // With no reference the sign chooses: -33.9 with letters "NS" gives 'S'.
        ref = value < 0 ? letters[1] : letters[0];
    }
    // The hemisphere now rests in ref, so the angle handed on is never negative.
    degrees = std::fabs(value);
    return true;
}

}  // namespace

bool ReadDecimal(std::string text, double& value) {
    text = Trimmed(text);
    size_t i = 0;
    // At most one leading sign, which strtod reads as it is.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if ((c == '.' || c == ',') && !point) {
            point = true;
            text[i] = '.';
        } else {
            return false;
        }
    }
    // A sign or point alone, such as "-" or ".", has no digits and is refused; ".5" is read.
    if (digits == 0) return false;
    // Only digits, one point and a sign remain, so the C locale's strtod reads all of it.
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // A digit string too long for a double reads as infinity and is refused.
    return end == text.c_str() + text.size() && std::isfinite(value);
}

GpsTags ReadGpsDefaults(const GpsDefaultsText& text) {
    GpsTags out;
    char latRef = 0;
    char lonRef = 0;
    double lat = 0;
    double lon = 0;
    const bool latOk = ReadCoordinate("latitude", text.latitudeRef, text.latitude, 90.0, "NS",
                                      "North", "South", out.problems, latRef, lat);
    const bool lonOk = ReadCoordinate("longitude", text.longitudeRef, text.longitude, 180.0, "EW",
                                      "East", "West", out.problems, lonRef, lon);

    // Altitude and direction are gathered apart so they follow the coordinates in the tag order
    // and are dropped when a coordinate fails.
    std::vector<ExifTag> extra;
    if (!Trimmed(text.altitude).empty()) {
        double value = 0;
        const std::string ref = Trimmed(text.altitudeRef);
        // Altitudes beyond a million metres either way are refused.
        if (!ReadDecimal(text.altitude, value) || std::fabs(value) > 1e6) {
            out.problems.push_back("gpsaltitude \"" + text.altitude +
                                   "\" is not a number of metres");
        } else if (!ref.empty() && ref != "0" && ref != "1") {
            out.problems.push_back("gpsaltituderef \"" + text.altitudeRef +
                                   "\" is not 0 (above sea level) or 1 (below)");
        } else if (value < 0 && ref == "0") {
            out.problems.push_back("gpsaltitude \"" + text.altitude +
                                   "\" is negative but gpsaltituderef says above sea level");
        } else {
            // An empty reference follows the sign: -12 gives reference '1' and altitude
            // "1200/100"; the sign is then dropped from the value.
            const char below = ref.empty() ? (value < 0 ? '1' : '0') : ref[0];
            extra.push_back({"Exif.GPSInfo.GPSAltitudeRef", "Byte", std::string(1, below)});
            extra.push_back({"Exif.GPSInfo.GPSAltitude", "Rational", Hundredths(std::fabs(value))});
        }
    }
    if (!Trimmed(text.direction).empty()) {
        double value = 0;
        // Upper-cased, so "t" and "m" are accepted and written as T and M.
        const std::string ref = Upper(Trimmed(text.directionRef));
        // Both 0 and 360 are accepted.
        if (!ReadDecimal(text.direction, value) || value < 0 || value > 360) {
            out.problems.push_back("gpsimgdirection \"" + text.direction +
                                   "\" is not a number of degrees from 0 to 360");
        } else if (!ref.empty() && ref != "T" && ref != "M") {
            out.problems.push_back("gpsimgdirectionref \"" + text.directionRef +
                                   "\" is not T (true north) or M (magnetic north)");
        } else {
            // The direction reference is written only when one was configured; the direction is
            // written either way.
            if (!ref.empty()) extra.push_back({"Exif.GPSInfo.GPSImgDirectionRef", "Ascii", ref});
            extra.push_back({"Exif.GPSInfo.GPSImgDirection", "Rational", Hundredths(value)});
        }
    }

    if (!latOk || !lonOk) return out;  // a position is written whole or not at all
    // The version is four Byte values as Exiv2 reads them, space-separated.
    out.tags.push_back({"Exif.GPSInfo.GPSVersionID", "Byte", "2 2 0 0"});
    out.tags.push_back({"Exif.GPSInfo.GPSLatitudeRef", "Ascii", std::string(1, latRef)});
    out.tags.push_back({"Exif.GPSInfo.GPSLatitude", "Rational", DegreesMinutesSeconds(lat)});
    out.tags.push_back({"Exif.GPSInfo.GPSLongitudeRef", "Ascii", std::string(1, lonRef)});
    out.tags.push_back({"Exif.GPSInfo.GPSLongitude", "Rational", DegreesMinutesSeconds(lon)});
    out.tags.insert(out.tags.end(), extra.begin(), extra.end());
    // The datum is always WGS-84, appended last.
    out.tags.push_back({"Exif.GPSInfo.GPSMapDatum", "Ascii", "WGS-84"});
    return out;
}

}  // namespace lum::tagwriter
