// Keyword clean-up and the history lists' updates. Each push takes HistoryLock alone and for
// the list change only, so no thread ever waits for another lock while holding it.
#include "core/keywords.h"

#include <algorithm>
#include <mutex>

#include "core/text.h"

namespace lum {

namespace {

// Drops entries from the back beyond the cap. HistoryLock is held by the caller.
void CapHistory(HistoryList& list) {
    while (list.size() > static_cast<size_t>(kHistoryMax)) list.pop_back();
}

std::string JoinItems(const std::vector<std::string>& items) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) joined += ',';
        joined += items[i];
    }
    return joined;
}

}  // namespace

std::string CollapseBlankRuns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

std::vector<std::string> KeywordItems(std::string_view text) {
    std::string rest = CollapseBlankRuns(text);
    std::vector<std::string> items;
    while (!rest.empty()) {
        std::string item = PopTokenBy(rest, ",");
        MakeLowerAscii(item);
        Trim(item);
        items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

void CleanKeywordList(std::string& text) {
    text = JoinItems(KeywordItems(text));
    TitleCase(text);
}

void PushHistory(HistoryList& list, const std::string& text) {
    std::lock_guard<std::mutex> lock(HistoryLock);
    list.remove(text);
    list.push_front(text);
    CapHistory(list);
}

void NormaliseKeywords(std::string& text) {
    const std::vector<std::string> items = KeywordItems(text);
    {
        // In sort order, each to the front: the request's keywords stand first, the last
        // in sort order first.
        std::lock_guard<std::mutex> lock(HistoryLock);
        for (const std::string& item : items) {
            KeywordHistory.remove(item);
            if (!item.empty()) KeywordHistory.push_front(item);
        }
        CapHistory(KeywordHistory);
    }
    text = JoinItems(items);
    if (!text.empty()) PushHistory(KeyphraseHistory, text);
    TitleCase(text);
}

void UpdateHistory(const std::string& title, std::string& keywords, const std::string& city,
                   const std::string& state, const std::string& country) {
    NormaliseKeywords(keywords);
    if (!title.empty()) PushHistory(TitleHistory, title);
    PushHistory(PlaceHistory, city + "|" + state + "|" + country);
    PushHistory(TagHistory,
                CollapseBlankRuns(title + "|" + keywords + "|" + city + "|" + state + "|" + country));
}

}  // namespace lum
