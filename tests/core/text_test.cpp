// Tests of the collection types and the text helpers: separators, edge cases, ASCII-only folding.
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/collections.h"

namespace lum {
namespace {

using Strings = std::vector<std::string>;

// ---- Collections ----

TEST(CMapExTest, FindNeverInsertsButSubscriptDoes) {
    CMapEx<std::string, int> counts;
    // The subscript assignment inserts the only pair present at first, so the size checks below
    // start from 1.
    counts["a/"] = 2;

    // Find returns a pointer to the stored value, or nullptr when the key is absent. Neither Find
    // nor Contains adds the probed key, which the size of 1 right after proves.
    EXPECT_EQ(counts.Find("missing/"), nullptr);
    EXPECT_FALSE(counts.Contains("missing/"));
    EXPECT_EQ(counts.size(), 1u);
    ASSERT_NE(counts.Find("a/"), nullptr);
    EXPECT_EQ(*counts.Find("a/"), 2);

    // A missing key read through the subscript comes back value-initialised and stays.
    EXPECT_EQ(counts["b/"], 0);
    EXPECT_TRUE(counts.Contains("b/"));
    // The size goes from 1 to 2 only because of the subscript read of "b/" above, unlike the
    // earlier Find and Contains probes.
    EXPECT_EQ(counts.size(), 2u);

    // Keys compare byte for byte.
    EXPECT_EQ(counts.Find("A/"), nullptr);
}

TEST(CMapExTest, AssignmentReplacesEveryPair) {
    // The target holds a key ("old") missing from the source and a shared key ("both") with a
    // different value. A merge instead of a replacement would keep "old" or the value "2", and the
    // checks would catch it.
    CMapEx<std::string, std::string> target{{"old", "1"}, {"both", "2"}};
    const CMapEx<std::string, std::string> source{{"both", "3"}, {"new", "4"}};
    target = source;
    EXPECT_EQ(target, source);
    EXPECT_FALSE(target.Contains("old"));

    // Assigning a default-built map must empty the target, not leave its pairs in place.
    target = CMapEx<std::string, std::string>{};
    EXPECT_TRUE(target.empty());
}

// The reference order: the bubble sort that swaps only a strictly greater neighbour (without
// case), pass after pass until none swaps.
Strings BubbleSorted(Strings items) {
    // swapped starts true only for two or more items, so empty and one-item inputs come back at
    // once. Each pass carries the greatest remaining item to the end, so at most n passes run
    // before one makes no swap.
    for (bool swapped = items.size() >= 2; swapped;) {
        swapped = false;
        for (size_t i = 0; i + 1 < items.size(); ++i) {
            // Swapping only on a result above 0 never moves two case-equal items past each other.
            // That keeps ties in input order, the stability that Sort is measured against.
            if (CompareNoCase(items[i], items[i + 1]) > 0) {
                std::swap(items[i], items[i + 1]);
                swapped = true;
            }
        }
    }
    return items;
}

TEST(CSortStringArrayTest, SortsWithoutCaseAndKeepsEqualKeysInOrder) {
    // Each row gives an input and the order Sort must give. The third and fourth rows hold the
    // same keys in different input order and expect that order kept: "b/","A/","a/" sorts to
    // "A/","a/","b/", but "b/","a/","A/" sorts to "a/","A/","b/".
    const struct {
        Strings input;
        Strings sorted;
    } cases[] = {
        {{}, {}},
        {{"b/"}, {"b/"}},
        {{"b/", "A/", "a/"}, {"A/", "a/", "b/"}},
        {{"b/", "a/", "A/"}, {"a/", "A/", "b/"}},
        {{"/Thumbs/", "/", "/photos/", "/THUMBS/"}, {"/", "/photos/", "/Thumbs/", "/THUMBS/"}},
        // Letters fold to lower case, so '_' (between 'Z' and 'a') sorts before every letter.
        {{"B", "a", "_x"}, {"_x", "a", "B"}},
    };
    for (const auto& c : cases) {
        // The array is built from an iterator range, so each case sorts a fresh copy of its input.
        CSortStringArray array(c.input.begin(), c.input.end());
        array.Sort();
        // PrintToString of the input labels a failure with the case that caused it.
        EXPECT_EQ(Strings(array.begin(), array.end()), c.sorted) << testing::PrintToString(c.input);
    }
}

TEST(CSortStringArrayTest, SortMatchesTheBubbleSortOnRandomArrays) {
    // The fixed seed 7 makes the 200 arrays the same on every run, so a failing round reproduces.
    std::mt19937 random(7);
    // Both cases of two letters plus '/' and '_' make many strings equal without case, which
    // exercises the tie order. '_' also lies between the capitals and the small letters in byte
    // value.
    const std::string alphabet = "aAbB/_";
    for (int round = 0; round < 200; ++round) {
        // Rounds hold 0 to 39 items, and items are 0 to 3 bytes long, so empty strings and exact
        // duplicates are common.
        Strings items(random() % 40);
        for (auto& item : items) {
            const size_t length = random() % 4;
            for (size_t i = 0; i < length; ++i) item += alphabet[random() % alphabet.size()];
        }
        CSortStringArray array(items.begin(), items.end());
        array.Sort();
        // ASSERT ends the test at the first mismatching round and prints that round's unsorted
        // input.
        ASSERT_EQ(Strings(array.begin(), array.end()), BubbleSorted(items))
            << testing::PrintToString(items);
    }
}

// ---- Case folding and comparison ----

TEST(CaseFoldingTest, FoldsAsciiLettersOnly) {
    // Only 'A' to 'Z' change. '@' and '[' sit just outside the capitals, '`' and '{' just outside
    // the small letters, and bytes above 0x7F must all come back as given.
    EXPECT_EQ(ToLowerAscii("AbC-Z@[`{\xC9\xE9"), "abc-z@[`{\xC9\xE9");
    std::string text = "MiXeD \xC3\x89T\xC3\x89";  // UTF-8 bytes pass through unchanged
    // MakeLowerAscii folds the string in place, while ToLowerAscii returns the folded text.
    MakeLowerAscii(text);
    EXPECT_EQ(text, "mixed \xC3\x89t\xC3\x89");
    EXPECT_EQ(ToUpperAscii('q'), 'Q');
    // The single-char form follows the same rule and leaves a byte above 0x7F unchanged.
    EXPECT_EQ(ToUpperAscii('\xE9'), '\xE9');
}

TEST(CaseFoldingTest, CompareNoCase) {
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"abc", "ABC", 0},   {"", "", 0},
        {"abc", "ABD", -1},  {"ab", "abc", -1},
        {"B", "a", 1},       {"z", "\xC9", -1},
        {"\xE9", "\xC9", 1},  // no Latin-1 folding
        {"a_", "aZ", -1},    {"Photos/", "photos", 1},
    };
    for (const auto& c : cases) {
        // Only the sign of the result is specified, so it is reduced to -1, 0 or 1 first. For
        // example, "a_" vs "aZ" gives -1 because 'Z' folds to 'z', which is above '_'. "z" vs a
        // byte above 0x7F gives -1 because bytes compare as unsigned values.
        const int result = CompareNoCase(c.a, c.b);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(CaseFoldingTest, CompareNoCaseForSortBreaksTiesByBytes) {
    // Letters are compared without case first, and only an exact tie falls back to raw bytes.
    // There 'A' (0x41) is below 'a' (0x61), so only identical strings give 0.
    EXPECT_LT(CompareNoCaseForSort("A.jpg", "a.jpg"), 0);
    EXPECT_GT(CompareNoCaseForSort("a.jpg", "A.jpg"), 0);
    EXPECT_EQ(CompareNoCaseForSort("a.jpg", "a.jpg"), 0);
    EXPECT_LT(CompareNoCaseForSort("a.jpg", "B.jpg"), 0);  // case ignored before the tie-break
    // The tie-break is never reached here: 'A' against 'b' decides as 'a' before 'b', even though
    // the capital 'A' would sort first by bytes either way.
    EXPECT_LT(CompareNoCaseForSort("D:/P/A.jpg", "D:/P/b.jpg"), 0);
}

TEST(CaseFoldingTest, FindNoCase) {
    // The result is the byte offset of the first match without case: "VIRTUAL" starts after the
    // eight bytes of "include ".
    EXPECT_EQ(FindNoCase("include VIRTUAL=x", "virtual"), 8u);
    // The third argument is the first position searched. Starting at 1 skips the match at 0 and
    // finds "ABC" at 3.
    EXPECT_EQ(FindNoCase("abcABC", "abc", 1), 3u);
    EXPECT_EQ(FindNoCase("abc", "abcd"), std::string_view::npos);
    EXPECT_EQ(FindNoCase("abc", "x"), std::string_view::npos);
    // A start past the end (4 in a 3-byte text) gives npos rather than failing.
    EXPECT_EQ(FindNoCase("abc", "c", 4), std::string_view::npos);
    // An empty needle matches at offset 0.
    EXPECT_EQ(FindNoCase("abc", ""), 0u);
}

TEST(TrimTest, TrimsTheSixWhiteSpaceBytes) {
    // Each row gives the input and the expected results of TrimLeft, TrimRight and Trim. The first
    // row puts all six white-space bytes on each side to show that each one is removed.
    const struct {
        std::string input;
        std::string left, right, both;
    } cases[] = {
        {" \t\r\n\v\fx y\f\v\n\r\t ", "x y\f\v\n\r\t ", " \t\r\n\v\fx y", "x y"},
        {"", "", "", ""},
        {" \t ", "", "", ""},
        // Neither NUL nor the Latin-1 no-break space counts as white space.
        {std::string("\0x", 2), std::string("\0x", 2), std::string("\0x", 2),
         std::string("\0x", 2)},
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
    };
    for (const auto& c : cases) {
        // Three copies, because each trimmer works in place on its own string.
        std::string left = c.input, right = c.input, both = c.input;
        TrimLeft(left);
        TrimRight(right);
        Trim(both);
        EXPECT_EQ(left, c.left) << testing::PrintToString(c.input);
        EXPECT_EQ(right, c.right) << testing::PrintToString(c.input);
        EXPECT_EQ(both, c.both) << testing::PrintToString(c.input);
    }
}

// ---- Record fields ----

TEST(FieldsTest, SplitAndJoinKeepEveryEmptyPiece) {
    // SplitFields cuts at every '|', so n bars give n+1 fields, empty ones included. This is what
    // lets JoinFields rebuild each text exactly, and why "" splits into one empty field.
    const struct {
        std::string text;
        Strings fields;
    } cases[] = {
        {"a||b|", {"a", "", "b", ""}},
        {"", {""}},
        {"|", {"", ""}},
        {"abc", {"abc"}},
        {"|x", {"", "x"}},
    };
    for (const auto& c : cases) {
        // The array starts with a field, so the case proves SplitFields replaces the contents
        // rather than appending to them.
        CArrayEx<std::string> fields{"left over"};
        SplitFields(c.text, fields);
        EXPECT_EQ(fields, c.fields) << c.text;
        EXPECT_EQ(JoinFields(fields), c.text);
    }
    // An array with no fields joins to the empty string, the same text that a single empty field
    // joins to.
    EXPECT_EQ(JoinFields({}), "");
}

TEST(FieldsTest, RecordOf48FieldsSplitsInto49) {
    std::string record;
    // Each of the 48 fields is followed by a bar, making 48 bars and so 49 pieces.
    for (int i = 0; i < 48; ++i) record += "f" + std::to_string(i) + "|";
    CArrayEx<std::string> fields;
    SplitFields(record, fields);
    ASSERT_EQ(fields.size(), 49u);
    EXPECT_EQ(fields[47], "f47");
    // The trailing bar leaves an empty last field at index 48.
    EXPECT_EQ(fields[48], "");
    EXPECT_EQ(JoinFields(fields), record);
}

// ---- Tokens ----

TEST(TokenTest, PopToken) {
    // PopToken returns the first word and leaves the rest with the separators after the word
    // removed. The rows show that blank, tab, CR, LF, ',' and '=' separate, while ';' does not. A
    // leading separator gives an empty token.
    const struct {
        const char* text;
        const char* token;
        const char* rest;
    } cases[] = {
        {"dirmime jpg=image/jpeg", "dirmime", "jpg=image/jpeg"},
        {"a, ,b", "a", "b"},
        {"=x", "", "x"},
        {"word", "word", ""},
        {"", "", ""},
        {"key \t=\r\n", "key", ""},
        {"a;b c", "a;b", "c"},
    };
    for (const auto& c : cases) {
        // A copy, because PopToken shortens its argument in place.
        std::string text = c.text;
        EXPECT_EQ(PopToken(text), c.token) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(TokenTest, PopTokenBy) {
    // The separators are given per call. A run of them after the token is skipped whole, so
    // "a;;b;c" leaves "b;c". A leading one gives an empty token, and an empty separator set
    // returns the whole text and leaves nothing.
    const struct {
        const char* text;
        const char* separators;
        const char* token;
        const char* rest;
    } cases[] = {
        {"a;;b;c", ";", "a", "b;c"},
        {";;a", ";", "", "a"},
        {"a b", ";", "a b", ""},
        {"a b", "", "a b", ""},
        {"/img/a.jpg", "/", "", "img/a.jpg"},
        {"a\xC3\xA9;b", ";", "a\xC3\xA9", "b"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(PopTokenBy(text, c.separators), c.token) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(TokenTest, SplitAtAny) {
    // head is the text before the first separator, and rest is the text after the whole run of
    // separators that follows. With "=\t " the blanks and '=' around PERL5LIB count as one run.
    // Only the first run splits, so "A=b=c" keeps "b=c".
    const struct {
        const char* text;
        const char* separators;
        const char* head;
        const char* rest;
    } cases[] = {
        {"PERL5LIB = /usr/lib", "=\t ", "PERL5LIB", "/usr/lib"},
        {"PERL5LIB", "=\t ", "PERL5LIB", ""},
        {"A=b=c", "=", "A", "b=c"},
        {"  x", " ", "", "x"},
        {"x   ", " ", "x", ""},
        {"", " ", "", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start as "junk", so each case proves they are overwritten, even with empty
        // text.
        std::string head = "junk", rest = "junk";
        SplitAtAny(c.text, c.separators, head, rest);
        EXPECT_EQ(head, c.head) << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
    }
}

// ---- Case, slashes, escaping, paths ----

TEST(TitleCaseTest, RaisesAfterBlankCommaDotAndBar) {
    // A byte is raised to upper case when it is first or follows a blank, ',', '.' or '|'. Other
    // letters keep their case, so "WORLD" stays as it is and "nd" after the '2' stays lower.
    const struct {
        const char* text;
        const char* titled;
    } cases[] = {
        {"new york|ny", "New York|Ny"},
        {"a.b,c d", "A.B,C D"},
        {"2nd street", "2nd Street"},
        {"hello WORLD.x", "Hello WORLD.X"},
        {"st. louis.", "St. Louis."},
        {"", ""},
        {"a-b_c\td", "A-b_c\td"},  // only the four separators count
        {"\xC3\xA9t\xC3\xA9 \xC3\xA9", "\xC3\xA9t\xC3\xA9 \xC3\xA9"},  // non-ASCII untouched
        {"  x", "  X"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        TitleCase(text);
        EXPECT_EQ(text, c.titled) << c.text;
    }
}

TEST(NormaliseSlashesTest, Flags) {
    // From the rows: backslashes always become '/'. kSlashAppend adds one '/' to a non-empty text
    // that lacks one. kSlashStrip removes every trailing slash but keeps a lone "/", so two
    // backslashes end as "/". With no flags, only the slash direction changes.
    const struct {
        const char* text;
        int flags;
        const char* normalised;
    } cases[] = {
        {"!/usr/bin/perl/", 6, "!/usr/bin/perl"},  // the configuration loader's flags
        {"C:\\Photos", kSlashAppend, "C:/Photos/"},
        {"", kSlashAppend, ""},
        {"/a/", kSlashAppend, "/a/"},
        {"/a///", kSlashStrip, "/a"},
        {"/", kSlashStrip, "/"},
        {"\\\\", kSlashStrip, "/"},
        {"", kSlashStrip, ""},
        {"a\\b\\", 0, "a/b/"},
        {"a", kSlashAppend | kSlashStrip, "a"},
        {"a\\b", kSlashBackslash, "a/b"},  // the backslash form is never produced
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        NormaliseSlashes(text, c.flags);
        EXPECT_EQ(text, c.normalised) << c.text << " flags " << c.flags;
    }
}

// All five XML special characters are replaced. '&' is escaped even when it already starts an
// entity, so escaping twice does not give the once-escaped text.
TEST(EscapeTest, XmlEscape) {
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"a&b<c>", "a&amp;b&lt;c&gt;"},
        {"&amp;", "&amp;amp;"},
        {"\"it's\"", "&quot;it&apos;s&quot;"},
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(XmlEscape(c.text), c.escaped) << c.text;
}

// The one escaper of the logs: a text never ends its entry; in the event and access logs it
// cannot fake a field either, while the tag writer's log keeps its own quotes as they are.
TEST(EscapeTest, EscapeControlsForTheLogs) {
    // Control bytes and DEL become \x with two capital hex digits; for example, CR LF become
    // \x0D\x0A. The default set also turns '"' into \x22 and '\' into \x5C, so a literal "\x0A" in
    // the text cannot pass for an escaped LF. Bytes above 0x7F pass through unchanged.
    const struct {
        std::string text;
        std::string escaped;       // event log, access log
        std::string controlsOnly;  // tag writer's log
    } cases[] = {
        {"plain \xC3\xA9 /a?b=c", "plain \xC3\xA9 /a?b=c", "plain \xC3\xA9 /a?b=c"},
        {"/a\r\nb\x7f" "c", "/a\\x0D\\x0Ab\\x7Fc", "/a\\x0D\\x0Ab\\x7Fc"},
        {std::string("n\0l\x1b[31m\t", 9), "n\\x00l\\x1B[31m\\x09", "n\\x00l\\x1B[31m\\x09"},
        {"say \"hi\" \\x0A", "say \\x22hi\\x22 \\x5Cx0A", "say \"hi\" \\x0A"},
        {"bad?line \x1f", "bad?line \\x1F", "bad?line \\x1F"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.text;
        EXPECT_EQ(EscapeControls(c.text, EscapeSet::kControlsOnly), c.controlsOnly) << c.text;
        // The Append forms write after the existing "> " and must give exactly what the returning
        // forms give.
        std::string line = "> ";
        AppendEscapedControls(line, c.text);
        EXPECT_EQ(line, "> " + c.escaped);
        line = "> ";
        AppendEscapedControls(line, c.text, EscapeSet::kControlsOnly);
        EXPECT_EQ(line, "> " + c.controlsOnly);
    }
}

// One control-byte test for request paths (nothing allowed), header values and user names
// handed to programs (HTAB allowed) and the whole head once CRs are gone (LF and HTAB allowed).
TEST(ControlBytesTest, WhatEachCallerAllows) {
    const struct {
        std::string text;
        // The second argument lists the control bytes a caller allows, and any other byte below
        // 0x20, or 0x7F, counts. Bytes from 0x80 up never count, so UTF-8 and Latin-1 text passes.
        bool none, tab, headLines;  // HasControlBytes with "", "\t", "\n\t" allowed
    } cases[] = {
        {"/plain/caf\xC3\xA9 \x80\xFF", false, false, false},
        {"a\tb", true, false, false},
        {"a\nb", true, true, false},
        {"a\rb", true, true, true},
        {std::string("a\0b", 3), true, true, true},
        {"a\x7f", true, true, true},
        {"a\x1f", true, true, true},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        // The failure message shows the text through EscapeControls, so its control bytes stay
        // readable.
        EXPECT_EQ(HasControlBytes(c.text), c.none) << EscapeControls(c.text);
        EXPECT_EQ(HasControlBytes(c.text, "\t"), c.tab) << EscapeControls(c.text);
        EXPECT_EQ(HasControlBytes(c.text, "\n\t"), c.headLines) << EscapeControls(c.text);
    }
    // Checks all 256 byte values against the rule: below 0x20 or exactly 0x7F.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(IsControlByte(static_cast<unsigned char>(b)), b < 0x20 || b == 0x7F) << b;
}

// The scan's cleaning of a field text, shared with the tag writes.
// Field texts (records, configured record texts) also turn '|' to '$'; the one-line texts of
// answers and tag-writer reasons only blank the control bytes, DEL included.
TEST(CleanFieldTextTest, ControlBytesToBlanksBarToDollar) {
    const struct {
        std::string text;
        std::string clean;
        // Each control byte, tab, CR, LF and DEL included, becomes one blank, so the length is
        // kept and CR LF leave two blanks. CleanFieldText also turns each '|', the SplitFields
        // separator, into '$'. BlankControlBytes keeps the bars.
        std::string blanked;
    } cases[] = {
        {"Harbour at dawn", "Harbour at dawn", "Harbour at dawn"},
        {std::string("a\0b\x01" "c\x1b" "d\x7f" "e\x0b" "f\x0c" "g\th\r\ni", 18),
         "a b c d e f g h  i", "a b c d e f g h  i"},
        {"a|b||", "a$b$$", "a|b||"},
        {"Rh\xF4ne \xC3\xA9", "Rh\xF4ne \xC3\xA9", "Rh\xF4ne \xC3\xA9"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        CleanFieldText(text);
        EXPECT_EQ(text, c.clean);
        // The original is restored before the second cleaner, so both work from the same input.
        text = c.text;
        BlankControlBytes(text);
        EXPECT_EQ(text, c.blanked);
    }
}

TEST(PathTextTest, UpToLast) {
    // The result runs up to and including the last occurrence of the character. It is empty when
    // the character is absent, and a text already ending in it comes back whole.
    EXPECT_EQ(UpToLast("/photos/a.jpg", '/'), "/photos/");
    EXPECT_EQ(UpToLast("/photos/", '/'), "/photos/");
    EXPECT_EQ(UpToLast("abc", '/'), "");
    EXPECT_EQ(UpToLast("", '/'), "");
    EXPECT_EQ(UpToLast("a.b.c", '.'), "a.b.");
}

TEST(PathTextTest, FolderOf) {
    // The last slash and what follows are dropped, but a slash at position 0 is kept as "/". A
    // path with no slash, or an empty one, gives ".".
    const struct {
        const char* path;
        const char* folder;
    } cases[] = {
        {"/app/logs/tx.log", "/app/logs"},
        {"/app/cgi-bin/", "/app/cgi-bin"},
        {"logs/tx.log", "logs"},
        {"/tx.log", "/"},
        {"tx.log", "."},
        {"", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

TEST(PathTextTest, CountSlashesSkipsTheFirstPosition) {
    // '/' is counted from the second byte on, so a leading slash is skipped: "/a/b/" gives 2,
    // "D:/a/b/" gives 3 and "//" gives 1.
    const struct {
        const char* text;
        int count;
    } cases[] = {
        {"D:/a/b/", 3}, {"/a/b/", 2}, {"", 0}, {"/", 0}, {"//", 1}, {"a", 0}, {"a/", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(CountSlashes(c.text), c.count) << c.text;
}

TEST(PathTextTest, ParentPath) {
    const struct {
        const char* folder;
        // Trailing slashes are ignored, and the result runs up to and including the slash before
        // the last name. "/photos//" gives "/", while "Photos/", "/" and "" have no such slash and
        // give "".
        const char* parent;
    } cases[] = {
        {"/photos/2010/May/", "/photos/2010/"},
        {"/photos/2010/May", "/photos/2010/"},
        {"/photos//", "/"},
        {"D:/Photos/", "D:/"},
        {"Photos/", ""},
        {"/", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ParentPath(c.folder), c.parent) << c.folder;
}

// The leading-number readers side by side: Content-Length and the HTTP version take digits
// only, the image box side a sign too, configuration values and search boxes blanks first.
// None of them wraps on a huge number.
TEST(LeadingNumberTest, Cases) {
    // digits is LeadingDigits (digits only, 64-bit). leadingInt is LeadingInt (an optional sign,
    // then digits). whole is WholeNumber (blanks or tabs first, then as LeadingInt). Each stops at
    // the first non-digit and clamps rather than wraps: "2147483648" gives 2147483647 to the int
    // readers, while LeadingDigits keeps the exact value up to INT64_MAX.
    const struct {
        const char* text;
        int64_t digits;
        int leadingInt;
        int whole;
    } cases[] = {
        {"1/250", 1, 1, 1},
        {"2010:05:01 10:00:00", 2010, 2010, 2010},
        {"", 0, 0, 0},
        {"  42", 0, 0, 42},
        {"\t7", 0, 0, 7},
        {"-3x", 0, -3, -3},
        {"+8", 0, 8, 8},
        {"x5", 0, 0, 0},
        {"- 5", 0, 0, 0},
        {"--5", 0, 0, 0},
        {"007", 7, 7, 7},
        {"2147483647", 2147483647, 2147483647, 2147483647},
        {"2147483648", 2147483648LL, 2147483647, 2147483647},
        {"99999999999", 99999999999LL, 2147483647, 2147483647},
        {"-2147483648", 0, -2147483647 - 1, -2147483647 - 1},
        {"-99999999999", 0, -2147483647 - 1, -2147483647 - 1},
        {"9223372036854775800", 9223372036854775800LL, 2147483647, 2147483647},
        {"9223372036854775807", INT64_MAX, 2147483647, 2147483647},
        {"9223372036854775808", INT64_MAX, 2147483647, 2147483647},
        {"99999999999999999999999999", INT64_MAX, 2147483647, 2147483647},
        {"-99999999999999999999999999", 0, -2147483647 - 1, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LeadingDigits(c.text), c.digits) << c.text;
        EXPECT_EQ(LeadingInt(c.text), c.leadingInt) << c.text;
        EXPECT_EQ(WholeNumber(c.text), c.whole) << c.text;
    }
}

}  // namespace
}  // namespace lum
