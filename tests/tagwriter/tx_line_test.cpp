// The transaction line reader: the server's nine- and ten-field lines, the desktop's eight-
// and ten-field lines, "." against empty values, and the shapes it refuses.
#include "tagwriter/tx_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lum::tagwriter {
namespace {

using Text = std::optional<std::string>;
const Text kKeep = std::nullopt;

struct LineCase {
    const char* name;
    std::string line;
    std::string path;
    Text title, keywords, urgency, city, state, country, copyright;
    GpsAction gps;
    bool copyrightWhereNone = false;
};

TEST(TxLineTest, ReadsTheFormsBothProgramsWrite) {
    const LineCase cases[] = {
        {"server tag write", "/p/a.jpg|Sunset|Sea,Sky|2|Oslo|Viken|Norway|.|0|", "/p/a.jpg",
         "Sunset", "Sea,Sky", "2", "Oslo", "Viken", "Norway", kKeep, GpsAction::Keep},
        {"server update keeps all but copyright and adds GPS", "/p/a.jpg|.|.|.|.|.|.|(c) Me|1|",
         "/p/a.jpg", kKeep, kKeep, kKeep, kKeep, kKeep, kKeep, "(c) Me", GpsAction::Add},
        {"server update adds GPS where the file holds none", "/p/a.jpg|.|.|.|.|.|.|.|2|",
         "/p/a.jpg", kKeep, kKeep, kKeep, kKeep, kKeep, kKeep, kKeep, GpsAction::AddWhereNone},
        {"server update removes GPS", "/p/a.jpg|.|.|.|.|.|.|.|-1|", "/p/a.jpg", kKeep, kKeep, kKeep,
         kKeep, kKeep, kKeep, kKeep, GpsAction::Remove},
        {"desktop without copyright: GPS flag eighth", "/f/IMG_1.JPG|T|,A,B|3|C|S|N|1|",
         "/f/IMG_1.JPG", "T", ",A,B", "3", "C", "S", "N", kKeep, GpsAction::Add},
        {"desktop with copyright", "/f/x.jpg|T|K|3|C|S|N|(c) Ann|0|", "/f/x.jpg", "T", "K", "3",
         "C", "S", "N", "(c) Ann", GpsAction::Keep},
        {"empty values remove, not keep", "/p/a.jpg||||||||.|", "/p/a.jpg", "", "", "", "", "", "",
         "", GpsAction::Keep},
        {"blanks and dots inside values are values", "/p/a b.jpg| . |..|3|St. Ives| |x.|.|0|",
         "/p/a b.jpg", " . ", "..", "3", "St. Ives", " ", "x.", kKeep, GpsAction::Keep},
        // The copyright's choice after it: "2" only where the file holds none.
        {"server update adds the copyright where the file holds none",
         "/p/a.jpg|.|.|.|.|.|.|(c) Me|2|.|", "/p/a.jpg", kKeep, kKeep, kKeep, kKeep, kKeep, kKeep,
         "(c) Me", GpsAction::Keep, true},
        {"desktop with copyright where none and GPS", "/f/x.jpg|T|K|3|C|S|N|(c) Ann|2|1|",
         "/f/x.jpg", "T", "K", "3", "C", "S", "N", "(c) Ann", GpsAction::Add, true},
        {"a copyright in any case", "/f/x.jpg|.|.|.|.|.|.|(c) Ann|1|0|", "/f/x.jpg", kKeep, kKeep,
         kKeep, kKeep, kKeep, kKeep, "(c) Ann", GpsAction::Keep, false},
        {"a carriage return before the line feed", "/p/a.jpg|T|.|.|.|.|.|.|0|\r", "/p/a.jpg", "T",
         kKeep, kKeep, kKeep, kKeep, kKeep, kKeep, GpsAction::Keep},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        TagEdit edit;
        std::string error;
        ASSERT_TRUE(ParseTxLine(c.line, edit, error)) << error;
        EXPECT_EQ(edit.path, c.path);
        EXPECT_EQ(edit.title, c.title);
        EXPECT_EQ(edit.keywords, c.keywords);
        EXPECT_EQ(edit.urgency, c.urgency);
        EXPECT_EQ(edit.city, c.city);
        EXPECT_EQ(edit.state, c.state);
        EXPECT_EQ(edit.country, c.country);
        EXPECT_EQ(edit.copyright, c.copyright);
        EXPECT_EQ(edit.gps, c.gps);
        EXPECT_EQ(edit.copyrightWhereNone, c.copyrightWhereNone);
    }
}

TEST(TxLineTest, RefusesLinesWhoseColumnsCannotBeToldApart) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "does not end with '|'"},
        {"/p/a.jpg|T|K|3|C|S|N|.|0", "does not end with '|'"},
        {"/p/a.jpg|T|K|3|C|S|0|", "7 fields"},
        // A '|' typed into a value shifts the columns: eleven fields, or ten whose ninth is
        // no copyright choice.
        {"/p/a.jpg|T|x|y|K|3|C|S|N|.|0|", "11 fields"},
        {"/p/a.jpg|T|x|y|K|3|C|S|N|0|", "copyright choice \"N\""},
        {"/p/a.jpg|T|K|3|C|S|N|(c) Me|3|0|", "copyright choice \"3\""},
        {"|T|K|3|C|S|N|.|0|", "names no image"},
        {"/p/a.jpg|T|K|3|C|S|N|.|3|", "GPS action \"3\""},
        {"/p/a.jpg|T|K|3|C|S|N|.||", "GPS action \"\""},
        {"/p/a.jpg|T|K|3|C|S|N|Norway|", "GPS action \"Norway\""},
    };
    for (const auto& [line, why] : cases) {
        SCOPED_TRACE(line);
        TagEdit edit;
        std::string error;
        EXPECT_FALSE(ParseTxLine(line, edit, error));
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

TEST(TxLineTest, AnAllKeepLineAsksForNothing) {
    TagEdit edit;
    std::string error;
    ASSERT_TRUE(ParseTxLine("/p/a.jpg|.|.|.|.|.|.|.|0|", edit, error));
    EXPECT_TRUE(edit.Empty());
    ASSERT_TRUE(ParseTxLine("/p/a.jpg|.|.|.|.|.|.|.|-1|", edit, error));
    EXPECT_FALSE(edit.Empty());
}

}  // namespace
}  // namespace lum::tagwriter
