// The regular-expression engine of the catalogue search: PCRE2 (8-bit, Perl syntax, no
// options), compiled once per search box and request, with JIT where the platform has it.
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
    bool Compiled() const;
    // Whether the pattern occurs anywhere in the subject. LimitHit when a limit stopped the
    // search (or the engine failed otherwise); callers treat that as no match.
    // Not thread-safe: the match data belongs to the pattern.
    Result Search(std::string_view subject);

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

}  // namespace lum
