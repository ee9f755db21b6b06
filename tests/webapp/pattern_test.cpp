// Tests of the search's pattern glue: what counts as UTF-8, and which form of a pattern a
// subject is matched with.
#include "webapp/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace lum {
namespace {

TEST(KindOfTextTest, Cases) {
    const struct {
        std::string text;
        TextKind kind;
    } cases[] = {
        {"", TextKind::Ascii},
        {"plain ASCII text longer than eight bytes", TextKind::Ascii},
        {"Z\xC3\xBCrich", TextKind::Utf8},
        {"\xF0\x9F\x93\xB7 camera", TextKind::Utf8},        // four bytes
        {"Z\xFCrich", TextKind::Other},                     // Latin-1
        {"abcdefgh\xC3", TextKind::Other},                  // cut inside a character
        {"\xC0\xAF", TextKind::Other},                      // overlong '/'
        {"\xE0\x80\xAF", TextKind::Other},                  // overlong, three bytes
        {"\xED\xA0\x80", TextKind::Other},                  // a surrogate
        {"\xF4\x90\x80\x80", TextKind::Other},              // above U+10FFFF
        {"\xBC", TextKind::Other},                          // a lone continuation byte
        {std::string("a\0b", 3), TextKind::Ascii},
    };
    for (const auto& c : cases) EXPECT_EQ(KindOfText(c.text), c.kind) << c.text;
}

TEST(PatternTest, EachSubjectTakesTheFormThatFitsIt) {
    Pattern pattern;
    ASSERT_TRUE(pattern.Compile("^caf.$", PatternLimits{}));
    EXPECT_EQ(pattern.Search("CAF\xC3\x89"), Pattern::Result::Match);  // É is one character
    EXPECT_EQ(pattern.Search("caf\xE9"), Pattern::Result::Match);      // one byte, as it is
    EXPECT_EQ(pattern.Search("cafe!"), Pattern::Result::NoMatch);

    // A pattern only UTF mode takes cannot be applied to other bytes: neither result holds.
    ASSERT_TRUE(pattern.Compile("\\x{100}", PatternLimits{}));
    EXPECT_EQ(pattern.Search("\xC4\x81"), Pattern::Result::Match);  // ā folds with Ā
    EXPECT_EQ(pattern.Search("\xC4"), Pattern::Result::LimitHit);

    // A pattern that is not UTF-8 itself matches bytes, ASCII letters folded.
    ASSERT_TRUE(pattern.Compile("Z\xFC", PatternLimits{}));
    EXPECT_EQ(pattern.Search("xz\xFCx"), Pattern::Result::Match);
    EXPECT_EQ(pattern.Search("Z\xC3\xBC"), Pattern::Result::NoMatch);

    std::string error;
    EXPECT_FALSE(pattern.Compile("(", PatternLimits{}, &error));
    EXPECT_FALSE(error.empty());

    Pattern whole;
    whole.CompileWhole("a.b", PatternLimits{});
    EXPECT_EQ(whole.Search("A.B"), Pattern::Result::Match);
    EXPECT_EQ(whole.Search("axb"), Pattern::Result::NoMatch);  // a literal, not a pattern
    EXPECT_EQ(whole.Search("a.bc"), Pattern::Result::NoMatch);
}

}  // namespace
}  // namespace lum
