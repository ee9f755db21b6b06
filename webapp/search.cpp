// Catalogue search and the search form.
#include "webapp/search.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/text.h"
#include "webapp/browse.h"
#include "webapp/page_text.h"
#include "webapp/pattern.h"

namespace lum {

std::chrono::milliseconds SearchTimeLimit{2000};

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBoxCount = 4;
// The clock is read every so many records; one record costs at most a few pattern limits,
// so the search ends close to its deadline.
constexpr size_t kRecordsPerClockRead = 16;
// How many records ahead the loop asks for a record's text.
constexpr size_t kPrefetchDistance = 8;
// How often a running search asks whether its client is still there.
constexpr auto kClientProbeInterval = std::chrono::milliseconds(50);
constexpr const char* kCutShortNote =
    "The search took too long and was stopped: the list shows the records found until then.";
constexpr const char* kErrorMarker = "** Error: ";

enum Operator : int {
    kMatches = 1,
    kDoesNotMatch = 2,
    kEquals = 3,
    kNotEqual = 4,
    kLessThan = 5,
    kGreaterThan = 6,
};

struct Box {
    int field = 0;
    int op = 0;
    std::string query;  // lower-cased; empty means the box is not set
    bool queryAscii = false;
    int number = 0;
    Pattern pattern;
    Pattern whole;  // Equals and Not Equal: the query text as the whole field
};

bool IsRaw(std::string_view path) {
    const size_t dot = path.rfind('.');
    const std::string extension =
        ToLowerAscii(dot == std::string_view::npos ? path : path.substr(dot + 1));
    const int* value = RawExtensions.Find(extension);
    return value != nullptr && *value != 0;
}

// Equal without regard to case: ASCII texts directly, others through the engine, which folds
// every letter of a UTF-8 text and the ASCII letters of any other.
bool EqualsFolded(Box& box, std::string_view field) {
    if (box.queryAscii && KindOfText(field) == TextKind::Ascii) {
        if (field.size() != box.query.size()) return false;
        for (size_t i = 0; i < field.size(); ++i) {
            if (ToLowerAscii(field[i]) != box.query[i]) return false;
        }
        return true;
    }
    return box.whole.Search(field) == Pattern::Result::Match;
}

bool Holds(Box& box, std::string_view field) {
    switch (box.op) {
        case kMatches:
            return box.pattern.Search(field) == Pattern::Result::Match;
        case kDoesNotMatch:
            return box.pattern.Search(field) == Pattern::Result::NoMatch;
        case kEquals:
            return EqualsFolded(box, field);
        case kNotEqual:
            return !EqualsFolded(box, field);
        case kLessThan:
            return WholeNumber(field) < box.number;
        case kGreaterThan:
            return WholeNumber(field) > box.number;
        default:
            return false;
    }
}

std::string BoxKey(char letter, int box) { return std::string(1, letter) + std::to_string(box); }

}  // namespace

void DoSearch(tagHSCATALOGUE& page) {
    std::array<Box, kBoxCount> boxes;
    bool anySet = false;
    for (int i = 0; i < kBoxCount; ++i) {
        Box& box = boxes[i];
        box.field = WholeNumber(page.Param(BoxKey('f', i + 1)));
        box.op = WholeNumber(page.Param(BoxKey('o', i + 1)));
        const std::string queryKey = BoxKey('q', i + 1);
        box.query = ToLowerAscii(page.Param(queryKey));
        box.number = WholeNumber(box.query);
        if (box.query.empty()) continue;
        if (!box.pattern.Compile(box.query, SearchPatternLimits)) {
            box.query.clear();
            std::string marked = kErrorMarker + page.Param(queryKey);
            page.params[queryKey] = std::move(marked);
            continue;
        }
        box.queryAscii = KindOfText(box.query) == TextKind::Ascii;
        if (box.op == kEquals || box.op == kNotEqual) {
            box.whole.CompileWhole(box.query, SearchPatternLimits);
        }
        anySet = true;
    }
    const std::string& filterText = page.Param("r");
    const std::string filter = filterText.empty() ? "0" : filterText;
    page.hits = 0;
    page.shown = 0;
    page.cutShort = false;
    if (!anySet) return;  // a search without any query text finds nothing

    // A record must pass every set box, so the order of the tests does not change the result:
    // the plain comparisons go first and a pattern runs only on records that pass them. A box
    // that no record can pass (an unknown operator or field) ends the search at once.
    std::array<Box*, kBoxCount> order{};
    int setCount = 0;
    int lastField = 1;  // fields are split up to the last one a test reads
    for (Box& box : boxes) {
        if (box.query.empty()) continue;
        if (box.op < kMatches || box.op > kGreaterThan || box.field < 1) return;
        order[static_cast<size_t>(setCount++)] = &box;
        lastField = std::max(lastField, box.field);
    }
    std::stable_sort(order.begin(), order.begin() + setCount, [](const Box* a, const Box* b) {
        return (a->op > kDoesNotMatch ? 0 : 1) < (b->op > kDoesNotMatch ? 0 : 1);
    });

    // The record is split where it stands, only up to the last field a test reads, and the
    // fields are read in place: the tests fold case themselves.
    const bool filtering = filter == "1" || filter == "2";
    struct Field {
        uint16_t start;
        uint16_t length;
    };
    std::array<Field, kRecordWorkArea + 1> fields;
    const Clock::time_point started = Clock::now();
    const Clock::time_point deadline = started + SearchTimeLimit;
    Clock::time_point nextProbe = started + kClientProbeInterval;
    for (size_t n = 0; n < CatalogueRecords.size(); ++n) {
        if (n % kRecordsPerClockRead == kRecordsPerClockRead - 1) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                page.cutShort = true;
                break;
            }
            if (now >= nextProbe && page.clientGone) {
                // Nobody will read the answer: stop spending on it, and say so like any stop.
                if (page.clientGone()) {
                    page.cutShort = true;
                    break;
                }
                nextProbe = now + kClientProbeInterval;
            }
        }
        // Each record's text lies in its own allocation: ask for one a few records ahead, so
        // its first lines are in the cache when the loop reaches it.
        if (n + kPrefetchDistance < CatalogueRecords.size()) {
            const char* ahead = CatalogueRecords[n + kPrefetchDistance].data();
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
        const std::string& record = CatalogueRecords[n];
        const size_t length = std::min(record.size(), kRecordWorkArea);
        const char* const source = record.data();
        // Field k lies between the k-th and the (k+1)-th '|'; text after the last is no field.
        int fieldCount = 0;
        for (size_t start = 0; start < length && fieldCount < lastField;) {
            const void* bar = std::memchr(source + start, '|', length - start);
            if (bar == nullptr) break;
            const size_t end = static_cast<size_t>(static_cast<const char*>(bar) - source);
            fields[static_cast<size_t>(fieldCount++)] = {static_cast<uint16_t>(start),
                                                         static_cast<uint16_t>(end - start)};
            start = end + 1;
        }
        const auto text = [&](const Field& f) {
            return std::string_view(source + f.start, f.length);
        };
        if (filtering) {
            const std::string_view path =
                fieldCount > 0 ? text(fields[0]) : std::string_view(source, length);
            if (IsRaw(path) != (filter == "1")) continue;
        }
        bool matches = true;
        for (int k = 0; k < setCount; ++k) {
            Box& box = *order[static_cast<size_t>(k)];
            if (box.field > fieldCount ||
                !Holds(box, text(fields[static_cast<size_t>(box.field - 1)]))) {
                matches = false;
                break;
            }
        }
        if (!matches) continue;
        ++page.hits;
        if (page.hits <= kMaxShownRecords) page.shownRecords[page.shown++] = static_cast<int>(n);
    }
}

void WriteSearchForm(tagHSCATALOGUE& page) {
    static constexpr const char* kFieldDefaults[kBoxCount] = {"", "5", "6", "7"};
    std::string& out = page.response;
    AppendTextElement(out, "Owner", OwnerName);
    for (int i = 0; i < kBoxCount; ++i) {
        const std::string boxName = "Box" + std::to_string(i + 1);
        std::string field = page.Param(BoxKey('f', i + 1));
        if (field.empty()) field = kFieldDefaults[i];
        out += '<' + boxName + ">\r\n";
        for (size_t k = 1; k < SearchFields.size(); ++k) {
            out +=
                "<Field Key=\"" + std::to_string(k) + "\" Value=\"" + SearchFields[k] + "\"/>\r\n";
        }
        for (size_t k = 1; k < SearchOperators.size(); ++k) {
            out += "<Operator Key=\"" + std::to_string(k) + "\" Value=\"" + SearchOperators[k] +
                   "\"/>\r\n";
        }
        AppendTextElement(out, "FieldSelected", field);
        AppendTextElement(out, "OperatorSelected", page.Param(BoxKey('o', i + 1)));
        AppendTextElement(out, "Query", ToLowerAscii(page.Param(BoxKey('q', i + 1))));
        out += "</" + boxName + ">\r\n";
    }
    const std::string& filter = page.Param("r");
    out += "<Box5>\r\n";
    AppendTextElement(out, "RAWJPG", filter.empty() ? "0" : filter);
    out += "</Box5>\r\n";
    if (page.cutShort) AppendTextElement(out, "CutShort", kCutShortNote);
}

}  // namespace lum
