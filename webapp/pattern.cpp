// The one glue file over PCRE2: compiles and runs the search patterns, and keeps the engine's
// objects inside owners that free them.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "webapp/pattern.h"

#include <pcre2.h>

#include <new>

namespace lum {

PatternLimits SearchPatternLimits;

struct Pattern::Engine {
    pcre2_code* code = nullptr;
    pcre2_match_data* matchData = nullptr;
    pcre2_match_context* context = nullptr;

    ~Engine() {
        pcre2_match_context_free(context);
        pcre2_match_data_free(matchData);
        pcre2_code_free(code);
    }
};

Pattern::Pattern() = default;
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::Compile(std::string_view text, const PatternLimits& limits, std::string* error) {
    engine_.reset();
    auto engine = std::make_unique<Engine>();
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    engine->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                 &errorCode, &errorOffset, nullptr);
    if (engine->code == nullptr) {
        if (error != nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(errorCode, message, sizeof message);
            *error = reinterpret_cast<const char*>(message);
        }
        return false;
    }
    // JIT is an optimisation: where it is unavailable the interpreter runs the same pattern.
    (void)pcre2_jit_compile(engine->code, PCRE2_JIT_COMPLETE);
    engine->matchData = pcre2_match_data_create_from_pattern(engine->code, nullptr);
    engine->context = pcre2_match_context_create(nullptr);
    if (engine->matchData == nullptr || engine->context == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(engine->context, limits.match);
    pcre2_set_depth_limit(engine->context, limits.depth);
    pcre2_set_heap_limit(engine->context, limits.heapKiB);
    engine_ = std::move(engine);
    return true;
}

bool Pattern::Compiled() const { return engine_ != nullptr; }

Pattern::Result Pattern::Search(std::string_view subject) {
    if (!engine_) return Result::NoMatch;
    // Some PCRE2 versions refuse a null subject even when it is empty.
    const char* data = subject.empty() ? "" : subject.data();
    const int rc = pcre2_match(engine_->code, reinterpret_cast<PCRE2_SPTR>(data), subject.size(), 0,
                               0, engine_->matchData, engine_->context);
    if (rc >= 0) return Result::Match;
    if (rc == PCRE2_ERROR_NOMATCH) return Result::NoMatch;
    // Match, depth, heap and JIT stack limits, and any other failure of the engine.
    return Result::LimitHit;
}

}  // namespace lum
