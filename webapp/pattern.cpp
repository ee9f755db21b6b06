// The one glue file over PCRE2: compiles and runs the search patterns, and keeps the engine's
// objects inside owners that free them.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "webapp/pattern.h"

#include <pcre2.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace lum {

PatternLimits SearchPatternLimits;

namespace {

// One compiled form of a pattern.
struct Code {
    pcre2_code* code = nullptr;
    bool jit = false;

    Code() = default;
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() { pcre2_code_free(code); }

    // False with the engine's error code when the text is rejected.
    bool Compile(std::string_view text, uint32_t options, int& errorCode) {
        PCRE2_SIZE errorOffset = 0;
        const char* data = text.empty() ? "" : text.data();
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(data), text.size(), options, &errorCode,
                             &errorOffset, nullptr);
        if (code == nullptr) return false;
        // JIT is an optimisation: where it is unavailable the interpreter runs the same pattern.
        jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
        return true;
    }
};

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

TextKind KindOfText(std::string_view text) {
    const auto* at = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = at + text.size();
    TextKind kind = TextKind::Ascii;
    while (at < end) {
        // Catalogue texts are mostly ASCII: pass eight such bytes at a time.
        if (end - at >= 8) {
            uint64_t word;
            std::memcpy(&word, at, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        const unsigned char c = *at;
        if (c < 0x80) {
            ++at;
            continue;
        }
        kind = TextKind::Utf8;
        const ptrdiff_t left = end - at;
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || !IsContinuation(at[1])) return TextKind::Other;
            at += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3 || !IsContinuation(at[1]) || !IsContinuation(at[2])) {
                return TextKind::Other;
            }
            if (c == 0xE0 && at[1] < 0xA0) return TextKind::Other;  // overlong
            if (c == 0xED && at[1] > 0x9F) return TextKind::Other;  // surrogates
            at += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4 || !IsContinuation(at[1]) || !IsContinuation(at[2]) ||
                !IsContinuation(at[3])) {
                return TextKind::Other;
            }
            if (c == 0xF0 && at[1] < 0x90) return TextKind::Other;  // overlong
            if (c == 0xF4 && at[1] > 0x8F) return TextKind::Other;  // above U+10FFFF
            at += 4;
        } else {
            return TextKind::Other;
        }
    }
    return kind;
}

struct Pattern::Engine {
    Code utf;    // for subjects that are valid UTF-8; absent when the pattern text is not
    Code bytes;  // for the other subjects; absent when the text compiles only in UTF mode
    // An ASCII pattern finds in an ASCII subject exactly what its UTF form finds, and the
    // byte form runs several times faster: such subjects take it.
    bool bytesForAscii = false;
    pcre2_match_data* matchData = nullptr;
    pcre2_match_context* context = nullptr;

    ~Engine() {
        pcre2_match_context_free(context);
        pcre2_match_data_free(matchData);
    }

    void Prepare(const PatternLimits& limits) {
        // Only whether there is a match is asked, so one pair of offsets does.
        matchData = pcre2_match_data_create(1, nullptr);
        context = pcre2_match_context_create(nullptr);
        if (matchData == nullptr || context == nullptr) throw std::bad_alloc();
        pcre2_set_match_limit(context, limits.match);
        pcre2_set_depth_limit(context, limits.depth);
        pcre2_set_heap_limit(context, limits.heapKiB);
    }
};

Pattern::Pattern() = default;
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

namespace {

constexpr uint32_t kUtfOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS;
constexpr uint32_t kByteOptions = PCRE2_CASELESS;
// A literal takes no UCP; case folding in UTF mode covers all of Unicode without it.
constexpr uint32_t kWholeOptions =
    PCRE2_LITERAL | PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_CASELESS;

}  // namespace

bool Pattern::Compile(std::string_view text, const PatternLimits& limits, std::string* error) {
    engine_.reset();
    auto engine = std::make_unique<Engine>();
    int errorCode = 0;
    bool accepted;
    const TextKind kind = KindOfText(text);
    if (kind != TextKind::Other) {
        // The UTF form decides; the byte form serves subjects that are not UTF-8, where it can.
        accepted = engine->utf.Compile(text, kUtfOptions, errorCode);
        int ignored = 0;
        if (accepted) (void)engine->bytes.Compile(text, kByteOptions, ignored);
        engine->bytesForAscii = kind == TextKind::Ascii && engine->bytes.code != nullptr;
    } else {
        accepted = engine->bytes.Compile(text, kByteOptions, errorCode);
    }
    if (!accepted) {
        if (error != nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(errorCode, message, sizeof message);
            *error = reinterpret_cast<const char*>(message);
        }
        return false;
    }
    engine->Prepare(limits);
    engine_ = std::move(engine);
    return true;
}

void Pattern::CompileWhole(std::string_view text, const PatternLimits& limits) {
    engine_.reset();
    auto engine = std::make_unique<Engine>();
    int errorCode = 0;
    const TextKind kind = KindOfText(text);
    if (kind != TextKind::Other) {
        (void)engine->utf.Compile(text, kWholeOptions | PCRE2_UTF, errorCode);
    }
    (void)engine->bytes.Compile(text, kWholeOptions, errorCode);
    engine->bytesForAscii = kind == TextKind::Ascii;
    engine->Prepare(limits);
    engine_ = std::move(engine);
}

bool Pattern::Compiled() const { return engine_ != nullptr; }

Pattern::Result Pattern::Search(std::string_view subject) {
    if (!engine_) return Result::NoMatch;
    const TextKind kind = KindOfText(subject);
    const bool utf = engine_->utf.code != nullptr && kind != TextKind::Other &&
                     !(kind == TextKind::Ascii && engine_->bytesForAscii);
    const Code& code = utf ? engine_->utf : engine_->bytes;
    // A pattern that compiles only in UTF mode cannot be applied to other bytes.
    if (code.code == nullptr) return Result::LimitHit;
    // Some PCRE2 versions refuse a null subject even when it is empty.
    const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
    // The subject was checked above, so the engine need not check it again.
    const int rc =
        code.jit ? pcre2_jit_match(code.code, data, subject.size(), 0, 0, engine_->matchData,
                                   engine_->context)
                 : pcre2_match(code.code, data, subject.size(), 0, utf ? PCRE2_NO_UTF_CHECK : 0,
                               engine_->matchData, engine_->context);
    if (rc >= 0) return Result::Match;
    if (rc == PCRE2_ERROR_NOMATCH) return Result::NoMatch;
    // Match, depth, heap and JIT stack limits, and any other failure of the engine.
    return Result::LimitHit;
}

}  // namespace lum
