// The default GPS position as a person writes it in lumora.cfg, and the Exif tags made of it.
#include "tagwriter/gps.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace lum::tagwriter {
namespace {

// Keys each tag by the part of its key after the last dot, e.g. "Exif.GPSInfo.GPSMapDatum" becomes
// "GPSMapDatum", and stores "type value", e.g. "Ascii WGS-84", so tests compare type and text
// together; a key with no dot keeps its whole name because npos plus one wraps to zero.
std::map<std::string, std::string> TagMap(const GpsTags& gps) {
    std::map<std::string, std::string> tags;
    for (const ExifTag& tag : gps.tags) {
        const std::string name = tag.key.substr(tag.key.rfind('.') + 1);
        tags[name] = tag.type + " " + tag.value;
    }
    return tags;
}

// Only the four position fields are set; altitude and direction keep the type's defaults, which
// the first test counts on when it expects exactly six tags.
GpsDefaultsText Position(std::string latRef, std::string lat, std::string lonRef, std::string lon) {
    GpsDefaultsText text;
    text.latitudeRef = std::move(latRef);
    text.latitude = std::move(lat);
    text.longitudeRef = std::move(lonRef);
    text.longitude = std::move(lon);
    return text;
}

TEST(GpsDefaultsTest, ReadsReferencesAndDecimalDegreesAsPeopleWriteThem) {
    struct Case {
        GpsDefaultsText text;
        const char* latRef;
        const char* lat;
        const char* lonRef;
        const char* lon;
    };
    // Seconds carry four decimals over 10000: 47.37541667 gives 47 degrees, 0.37541667 × 60 =
    // 22.525 gives 22 minutes, and 0.525 × 60 = 31.5 seconds gives 315000/10000.
    const Case cases[] = {
        // 47 deg 22 min 31.5 s, 8 deg 32 min 12.34 s.
        {Position("S", "47.37541667", "E", "8.53676111"), "S", "47/1 22/1 315000/10000", "E",
         "8/1 32/1 123400/10000"},
        {Position("south", " 47.375417 ", "West", "8.536761"), "S", "47/1 22/1 315012/10000", "W",
         "8/1 32/1 123396/10000"},
        {Position("North", "0", "east", "180"), "N", "0/1 0/1 0/10000", "E", "180/1 0/1 0/10000"},
        // Without references the sign decides; a redundant sign is accepted.
        {Position("", "-33.8568", "", "151.2153"), "S", "33/1 51/1 244800/10000", "E",
         "151/1 12/1 550800/10000"},
        {Position("S", "-33.8568", "w", "-0.5"), "S", "33/1 51/1 244800/10000", "W",
         "0/1 30/1 0/10000"},
        // A decimal comma; seconds that round up to a full minute carry over.
        {Position("n", "10,5", "E", "2.99999999"), "N", "10/1 30/1 0/10000", "E",
         "3/1 0/1 0/10000"},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with the latitude and longitude text, so a failing case in the
        // table can be told apart.
        SCOPED_TRACE(c.text.latitude + " " + c.text.longitude);
        const GpsTags gps = ReadGpsDefaults(c.text);
        // The streamed message is evaluated only when the check fails, so front() is called only
        // when problems holds at least one entry.
        EXPECT_TRUE(gps.problems.empty()) << gps.problems.front();
        auto tags = TagMap(gps);
        // The version tag is the same fixed four bytes whatever the input.
        EXPECT_EQ(tags["GPSVersionID"], "Byte 2 2 0 0");
        EXPECT_EQ(tags["GPSLatitudeRef"], std::string("Ascii ") + c.latRef);
        EXPECT_EQ(tags["GPSLatitude"], std::string("Rational ") + c.lat);
        EXPECT_EQ(tags["GPSLongitudeRef"], std::string("Ascii ") + c.lonRef);
        EXPECT_EQ(tags["GPSLongitude"], std::string("Rational ") + c.lon);
        EXPECT_EQ(tags["GPSMapDatum"], "Ascii WGS-84");
        // Version, both references, both coordinates and the datum make six, so no altitude or
        // direction tag may appear.
        EXPECT_EQ(tags.size(), 6u);  // no altitude or direction was given
    }
}

TEST(GpsDefaultsTest, AltitudeAndDirectionComeWithTheirReferences) {
    struct Case {
        const char *altRef, *alt, *dirRef, *dir;
        const char *wantAltRef, *wantAlt, *wantDirRef, *wantDir;
    };
    // A negative altitude with no reference becomes reference 1 and its absolute value; altitude
    // and direction use a denominator of 100, so 408.5 gives 40850/100; a lowercase "m" is written
    // as "M"; a direction with no reference gets no reference tag.
    const Case cases[] = {
        {"0", "408.5", "T", "271.25", "Byte 0", "Rational 40850/100", "Ascii T",
         "Rational 27125/100"},
        {"1", "12", "m", "0", "Byte 1", "Rational 1200/100", "Ascii M", "Rational 0/100"},
        {"", "-3.5", "", "90", "Byte 1", "Rational 350/100", "", "Rational 9000/100"},
        {"", "", "", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        // A fixed valid position is used so that any problem must come from altitude or direction.
        GpsDefaultsText text = Position("N", "1", "E", "2");
        text.altitudeRef = c.altRef;
        text.altitude = c.alt;
        text.directionRef = c.dirRef;
        text.direction = c.dir;
        SCOPED_TRACE(text.altitude + " " + text.direction);
        const GpsTags gps = ReadGpsDefaults(text);
        EXPECT_TRUE(gps.problems.empty());
        auto tags = TagMap(gps);
        // operator[] yields an empty string for a missing tag, so an empty expected value checks
        // that the tag is absent.
        EXPECT_EQ(tags["GPSAltitudeRef"], c.wantAltRef);
        EXPECT_EQ(tags["GPSAltitude"], c.wantAlt);
        EXPECT_EQ(tags["GPSImgDirectionRef"], c.wantDirRef);
        EXPECT_EQ(tags["GPSImgDirection"], c.wantDir);
        // The datum tag stays last, even when altitude and direction tags are added.
        EXPECT_EQ(gps.tags.back().key, "Exif.GPSInfo.GPSMapDatum");
    }
}

TEST(GpsDefaultsTest, AValueThatCannotBeReadIsLeftOutWithAProblem) {
    struct Case {
        const char* name;
        GpsDefaultsText text;
        bool positionWritten;
        const char* problem;
    };
    // Captureless lambdas convert to the function pointer, so each case edits a valid position in
    // just one field.
    auto with = [](void (*change)(GpsDefaultsText&)) {
        GpsDefaultsText text = Position("N", "47.5", "E", "8.5");
        change(text);
        return text;
    };
    // A problem in latitude, longitude or their references leaves no tags at all, while a problem
    // in altitude or direction drops only that pair and keeps the position.
    const Case cases[] = {
        {"no latitude", Position("N", "", "E", "8"), false, "gpslatitude is not set"},
        {"degrees and minutes", Position("N", "47 22 31", "E", "8"), false, "gpslatitude \"47"},
        {"latitude past the pole", Position("N", "90.5", "E", "8"), false, "-90 to 90"},
        {"longitude past the date line", Position("N", "1", "E", "-181"), false, "-180 to 180"},
        {"unknown reference", Position("Q", "1", "E", "2"), false, "gpslatituderef \"Q\""},
        {"a word that is no hemisphere", Position("N", "1", "Eastern", "2"), false,
         "gpslongituderef \"Eastern\""},
        {"negative northern latitude", Position("N", "-1", "E", "2"), false, "says North"},
        {"a number with letters", Position("N", "1e2", "E", "2"), false, "gpslatitude \"1e2\""},
        {"bad altitude", with([](GpsDefaultsText& t) { t.altitude = "high"; }), true,
         "gpsaltitude \"high\""},
        {"bad altitude reference", with([](GpsDefaultsText& t) {
             t.altitude = "5";
             t.altitudeRef = "2";
         }),
         true, "gpsaltituderef \"2\""},
        {"bad direction", with([](GpsDefaultsText& t) { t.direction = "400"; }), true,
         "gpsimgdirection \"400\""},
        {"bad direction reference", with([](GpsDefaultsText& t) {
             t.direction = "10";
             t.directionRef = "X";
         }),
         true, "gpsimgdirectionref \"X\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GpsTags gps = ReadGpsDefaults(c.text);
        // Each case breaks exactly one field, so exactly one problem is expected.
        ASSERT_EQ(gps.problems.size(), 1u);
        // Only a fragment of the message is matched, e.g. the quoted field name and value.
        EXPECT_NE(gps.problems[0].find(c.problem), std::string::npos) << gps.problems[0];
        EXPECT_EQ(!gps.tags.empty(), c.positionWritten);
        // What cannot be read is never written half: neither the value nor its reference.
        auto tags = TagMap(gps);
        if (c.positionWritten) {
            EXPECT_EQ(tags.count("GPSAltitude"), tags.count("GPSAltitudeRef"));
            EXPECT_EQ(tags.count("GPSImgDirection"), 0u);
            // Six tags means the dropped altitude or direction added nothing beyond the position
            // tags.
            EXPECT_EQ(tags.size(), 6u);
        }
    }
}

TEST(GpsDefaultsTest, DecimalReader) {
    // Leading signs, surrounding spaces, a decimal comma and a dot with no digits on one side are
    // all accepted.
    const std::pair<const char*, double> good[] = {{"0", 0},         {"-1.5", -1.5}, {"+2", 2},
                                                   {" 3,25 ", 3.25}, {".5", 0.5},    {"7.", 7}};
    for (const auto& [text, want] : good) {
        // The sentinel makes a reader that returns true without setting the value fail the check.
        double value = -99;
        EXPECT_TRUE(ReadDecimal(text, value)) << text;
        EXPECT_DOUBLE_EQ(value, want) << text;
    }
    // Exponents, infinities, hex, inner spaces, mixed or repeated separators and a unit sign are
    // all rejected.
    for (const char* text :
         {"", "-", ".", "1.2.3", "1,2.3", "1e5", "inf", "nan", "0x10", "4 5", "12°"}) {
        double value = 0;
        EXPECT_FALSE(ReadDecimal(text, value)) << text;
    }
}

}  // namespace
}  // namespace lum::tagwriter
