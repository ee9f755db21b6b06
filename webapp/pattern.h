// The regular-expression engine of the catalogue search: PCRE2 (8-bit, Perl syntax), compiled
// once per search box and request, with JIT where the platform has it. Letters match without
// regard to case, all of Unicode for texts that are valid UTF-8; a text that is not valid
// UTF-8 is matched as the bytes it holds, ASCII letters folded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "webapp/limits.h"

namespace lum {

class Pattern {
public:
    enum class Result { NoMatch, Match, LimitHit };

    Pattern();
    ~Pattern();
    Pattern(Pattern&&) noexcept;
    Pattern& operator=(Pattern&&) noexcept;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Compiles the pattern text; false (and the engine's message in error) when it is rejected.
    bool Compile(std::string_view text, const PatternLimits& limits, std::string* error = nullptr);
    // Compiles the text as a literal that must make up the whole subject: Search then tells
    // whether the subject equals the text without regard to case. Never rejects a text.
    void CompileWhole(std::string_view text, const PatternLimits& limits);
    bool Compiled() const;
    // Whether the pattern occurs anywhere in the subject. LimitHit when a limit stopped the
    // search (or the engine failed otherwise); callers treat that as no match.
    // Not thread-safe: the match data belongs to the pattern.
    Result Search(std::string_view subject);

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// Whether a text is ASCII, other valid UTF-8 (as the engine's UTF mode defines it), or neither.
enum class TextKind { Ascii, Utf8, Other };
TextKind KindOfText(std::string_view text);

}  // namespace lum
