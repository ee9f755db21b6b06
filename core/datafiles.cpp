// The server's small data files: the MIME table "mimes.dat" and the history lists kept in
// "keywords.dat" (five groups of exactly 24 CR LF lines).
#include "core/datafiles.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/keywords.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/file.h"

namespace lum {

HistoryList TitleHistory;
HistoryList PlaceHistory;
HistoryList KeywordHistory;
HistoryList KeyphraseHistory;
HistoryList TagHistory;
std::mutex HistoryLock;

namespace {

constexpr int kHistoryGroups = 5;

// The lists in file order; groups 3 and 4 (keywords, phrases) are held in lower case and
// written in title case.
std::array<HistoryList*, kHistoryGroups> HistoryGroupLists() {
    return {&TitleHistory, &PlaceHistory, &KeywordHistory, &KeyphraseHistory, &TagHistory};
}

bool IsKeywordGroup(int group) { return group == 2 || group == 3; }

void PostMissingFile(const char* name) {
    LogString(std::string("Cannot find Configuration File: ") + name, LogFatal);
}

}  // namespace

CMapEx<std::string, std::string> ParseMimes(std::string_view text) {
    CMapEx<std::string, std::string> mimes;
    std::string line, key, value;
    while (TakeLine(text, line)) {
        SplitKeyValue(std::move(line), key, value);
        MakeLowerAscii(key);
        if (!key.empty() && key != "#" && !value.empty()) {
            if (value[0] == '!') NormaliseSlashes(value, kSlashStrip | kSlashBackslash);
            mimes[key] = value;
        }
    }
    return mimes;
}

HistoryGroups ParseKeywords(std::string_view text) {
    HistoryGroups loaded;
    std::string line;
    for (int group = 0; group < kHistoryGroups; ++group) {
        for (int i = 0; i < kHistoryMax; ++i) {
            TakeLine(text, line);  // past the end every line reads as empty
            if (line.empty()) continue;
            if (IsKeywordGroup(group)) line = LowerCaseUtf8(line);
            loaded[group].push_back(line);
        }
    }
    return loaded;
}

int LoadMimes() {
    std::string text;
    if (ReadWholeFile(kMimesFileName, text) != 0) {
        ServerConfig.mimes.clear();
        PostMissingFile(kMimesFileName);
        return 3;
    }
    ServerConfig.mimes = ParseMimes(text);
    return 0;
}

int LoadKeywords() {
    // Read and parsed first, published under the lock: readers never wait on the disk.
    std::string text;
    if (const int error = ReadWholeFile(kKeywordsFileName, text); error != 0) {
        // A new app folder has no history yet: the lists start empty and the shut-down
        // writes the file. Only a file that is there and cannot be read is a fault.
        if (error == ENOENT) {
            LogString(std::string("No history file yet: ") + kKeywordsFileName, LogStatus);
            return 0;
        }
        PostMissingFile(kKeywordsFileName);
        return 3;
    }
    HistoryGroups loaded = ParseKeywords(text);
    std::lock_guard<std::mutex> lock(HistoryLock);
    const auto groups = HistoryGroupLists();
    for (int group = 0; group < kHistoryGroups; ++group) groups[group]->swap(loaded[group]);
    return 0;
}

int SaveKeywords() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(HistoryLock);
        const auto groups = HistoryGroupLists();
        for (int group = 0; group < kHistoryGroups; ++group) {
            int lines = 0;
            for (const std::string& item : *groups[group]) {
                // More than 24 entries, or a line break inside one, would shift every later
                // group of the fixed layout.
                if (lines == kHistoryMax) break;
                std::string entry = item;
                std::erase_if(entry, [](char c) { return c == '\r' || c == '\n'; });
                if (IsKeywordGroup(group)) TitleCase(entry);
                text += entry;
                text += "\r\n";
                ++lines;
            }
            for (; lines < kHistoryMax; ++lines) text += "\r\n";
        }
    }
    std::string error;
    if (!WriteFileAtomically(kKeywordsFileName, text, error)) {
        PostMissingFile(kKeywordsFileName);
        return 3;
    }
    return 0;
}

}  // namespace lum
