// The configuration reader: the line readers shared by the data files, the settings globals of
// both programs and the loader that fills them from "lumora.cfg".
#include "core/config.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>

#include "core/catalogue.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/file.h"

namespace lum {

// Filled by LoadConfiguration, which parses starting from its current value; SetDefaults resets
// only some fields, so on a reload the text keys, folders, display profile and page transform keep
// their old values when the new file omits them.
Settings ProcessSettings;
CSortStringArray ServerDirKeys;
CMapEx<std::string, std::string> HeaderCgiVars;
CMapEx<int, std::string> StatusTexts;

namespace {


// SetDefaults puts an empty entry before these, so operator k names entry k - 1 here; for example,
// operator 3 is "Equals".
constexpr const char* kSearchOperatorNames[] = {
    "Matches", "Does Not Match", "Equals", "Not Equal", "Less Than", "Greater Than",
};

// Keys whose value is stored as written, or, for values that go into records and tx.log
// lines, as a typed text would be (ForRecords).
struct TextKey {
    // Matched exactly against the key after ParseConfiguration has lower-cased it.
    const char* key;
    // Returns a reference into whichever Settings is being filled, so one table serves any
    // instance rather than a global.
    std::string& (*target)(Settings&);
    // When set, the value passes through CleanRecordText before it is stored.
    bool forRecords = false;
};
const TextKey kTextKeys[] = {
    {"perlexif", [](Settings& s) -> std::string& { return s.perlExifCommand; }},
    {"copyright", [](Settings& s) -> std::string& { return s.defaultCopyright; }, true},
    {"owner", [](Settings& s) -> std::string& { return s.ownerName; }},
    {"serveradmin", [](Settings& s) -> std::string& { return s.server.admin; }},
    {"serverlog", [](Settings& s) -> std::string& { return s.server.logFile; }},
    {"serverhost", [](Settings& s) -> std::string& { return s.server.host; }},
    {"gpslatituderef", [](Settings& s) -> std::string& { return s.gpsLatitudeRef; }, true},
    {"gpslatitude", [](Settings& s) -> std::string& { return s.gpsLatitude; }, true},
    {"gpslongituderef", [](Settings& s) -> std::string& { return s.gpsLongitudeRef; }, true},
    {"gpslongitude", [](Settings& s) -> std::string& { return s.gpsLongitude; }, true},
    {"gpsaltituderef", [](Settings& s) -> std::string& { return s.gpsAltitudeRef; }, true},
    {"gpsaltitude", [](Settings& s) -> std::string& { return s.gpsAltitude; }, true},
    {"gpsimgdirectionref", [](Settings& s) -> std::string& { return s.gpsImgDirectionRef; }, true},
    {"gpsimgdirection", [](Settings& s) -> std::string& { return s.gpsImgDirection; }, true},
};

// Keys whose value is a number or a switch.
struct IntKey {
    // Matched exactly against the lower-cased key, as in kTextKeys.
    const char* key;
    int32_t& (*target)(Settings&);
    // A switch stores IsTrue's 0 or 1; otherwise the value goes through WholeNumber.
    bool isSwitch;
};
const IntKey kIntKeys[] = {
    {"thumbsize", [](Settings& s) -> int32_t& { return s.thumbSize; }, false},
    {"threads", [](Settings& s) -> int32_t& { return s.thumbThreads; }, false},
    {"timestamps", [](Settings& s) -> int32_t& { return s.timestampMode; }, false},
    {"cgitimeout", [](Settings& s) -> int32_t& { return s.cgiTimeout; }, false},
    {"tagwritertimeout", [](Settings& s) -> int32_t& { return s.tagWriterTimeout; }, false},
    {"imagememory", [](Settings& s) -> int32_t& { return s.imageMemory; }, false},
    {"autorun", [](Settings& s) -> int32_t& { return s.autoRun; }, true},
    {"serverenable", [](Settings& s) -> int32_t& { return s.server.enable; }, true},
    {"servercustom", [](Settings& s) -> int32_t& { return s.server.custom; }, true},
    {"serverstart", [](Settings& s) -> int32_t& { return s.server.start; }, true},
    {"serverremote", [](Settings& s) -> int32_t& { return s.server.remote; }, true},
    {"servermaxthreads", [](Settings& s) -> int32_t& { return s.server.maxThreads; }, false},
    {"servermaxperclient", [](Settings& s) -> int32_t& { return s.server.maxPerClient; }, false},
    {"servermaxconnections", [](Settings& s) -> int32_t& { return s.server.maxConnections; },
     false},
};

// The first of these characters ends the key, and any run of them before the value is skipped.
bool IsKeyValueSeparator(char c) {
    return c == ' ' || c == ',' || c == '=' || c == '\t' || c == '\a';
}

// A comma list of extensions into a set, lower-cased and trimmed; one pass over the list.
void AddExtensions(std::string_view list, CMapEx<std::string, int>& set) {
    // Lines add to the set and nothing here removes an entry; only SetDefaults clears it. For
    // example, " JPG, tif,," adds "jpg" and "tif", and the empty items are dropped.
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string item(list.substr(0, comma));
        // With no comma left, comma is npos, so the whole rest was taken as the item and the list
        // is emptied, which ends the loop.
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        Trim(item);
        MakeLowerAscii(item);
        if (!item.empty()) set[item] = 1;
    }
}

// blockKey carries the open block from line to line: "<serverdir" sets it and "</serverdir>"
// clears it. Directory keys apply to the rules of whichever block is open.
void ApplyBlockKey(const std::string& key, std::string& value, std::string& blockKey,
                   Settings& settings) {
    auto& RulesByDir = settings.rulesByDir;
    if (key == "<serverdir") {
        std::string dir = value;
        // The value of "<serverdir /photos/>" arrives as "/photos/>", so the closing '>' and any
        // blanks before it are cut.
        while (!dir.empty() && (dir.back() == '>' || dir.back() == '\t' || dir.back() == ' ')) {
            dir.pop_back();
        }
        MakeLowerAscii(dir);
        NormaliseSlashes(dir, kSlashAppend);
        blockKey = dir;
        // A block without a name maps no URL; its lines are treated as outside any block.
        if (!blockKey.empty()) RulesByDir[blockKey].dir = blockKey;
        return;
    }
    if (key == "</serverdir>") {
        blockKey.clear();
        return;
    }
    // Directory rules outside a block have no directory to apply to, and an entry under the
    // empty key would never be selected for a request.
    if (blockKey.empty()) return;
    // The entry was normally created by "<serverdir", so this subscript finds it.
    tagHSRULESBYDIR& rules = RulesByDir[blockKey];
    if (key == "dirpathname") {
        NormaliseSlashes(value, kSlashStrip | kSlashBackslash);
        rules.pathName = value;
    } else if (key == "direxecute") {
        rules.execute = IsTrue(value);
    } else if (key == "dirindexoptions") {
        rules.indexOptions = IsTrue(value);
    } else if (key == "dirindexpages") {
        // Each line adds one more index page; none replaces an earlier one.
        rules.indexPages.push_back(value);
    } else if (key == "diruserpass") {
        std::string user, password;
        SplitAtAny(value, "\t\n :", user, password);
        // A later line for the same user replaces that user's password.
        rules.userPass[user] = password;
    } else if (key == "dirmime") {
        // Only the extension folds: interpreter paths and types keep their case.
        std::string type = value;
        std::string extension = PopToken(type);
        MakeLowerAscii(extension);
        // An extension with no type after it is ignored.
        if (type.empty()) return;
        if (type[0] == '!') NormaliseSlashes(type, kSlashStrip | kSlashBackslash);
        rules.mime[extension] = type;
    }
}

// Must list exactly the keys ApplyBlockKey handles: a key missing here is dropped silently, even
// inside a block.
bool IsBlockKey(const std::string& key) {
    static const char* const kBlockKeys[] = {"<serverdir",  "</serverdir>",    "dirpathname",
                                             "direxecute",  "dirindexoptions", "dirindexpages",
                                             "diruserpass", "dirmime"};
    return std::find(std::begin(kBlockKeys), std::end(kBlockKeys), key) != std::end(kBlockKeys);
}

// Text keys and number keys are tried first, so they set the global value even when they appear
// inside a serverdir block. Keys not recognised anywhere are ignored without a message.
void ApplyLine(const std::string& key, std::string& value, std::string& blockKey,
               Settings& settings) {
    for (const TextKey& entry : kTextKeys) {
        if (key == entry.key) {
            entry.target(settings) = entry.forRecords ? CleanRecordText(value) : value;
            return;
        }
    }
    for (const IntKey& entry : kIntKeys) {
        if (key == entry.key) {
            entry.target(settings) = entry.isSwitch ? IsTrue(value) : WholeNumber(value);
            return;
        }
    }
    tagHSSERVERCONFIG& ServerConfig = settings.server;
    if (key == "imagefolder" || key == "thumbfolder") {
        NormaliseSlashes(value, kSlashAppend);
        (key == "imagefolder" ? settings.imageFolder : settings.thumbFolder) = value;
    } else if (key == "displayprofile") {
        std::replace(value.begin(), value.end(), '\\', '/');
        settings.displayProfile = value;
    } else if (key == "extensions") {
        AddExtensions(value, settings.imageExtensions);
    } else if (key == "rawfiles") {
        AddExtensions(value, settings.rawExtensions);
    } else if (key == "serverport") {
        // The port is kept both as written and as a number.
        ServerConfig.portText = value;
        ServerConfig.port = WholeNumber(value);
    } else if (key == "pagetransform") {
        MakeLowerAscii(value);
        // Any value other than "browser", including an empty one, selects "server".
        settings.pageTransform = value == "browser" ? "browser" : "server";
    } else if (key == "serveraliases") {
        // Names separated by commas or blanks; lines add up.
        std::string rest = value;
        while (!rest.empty()) {
            std::string name = PopTokenBy(rest, ", \t");
            MakeLowerAscii(name);
            if (!name.empty()) ServerConfig.aliases.push_back(name);
        }
    } else if (key == "serverallowip") {
        // Each line appends one entry, so several lines build up the list.
        ServerConfig.allowIp.push_back(value);
    } else if (key == "serverdenyip") {
        ServerConfig.denyIp.push_back(value);
    } else if (key == "serverenv") {
        std::string name, rest;
        SplitAtAny(value, "=\t ", name, rest);
        // A later line with the same name replaces the earlier value, and a line without a name is
        // skipped.
        if (!name.empty()) ServerConfig.env[name] = rest;
    } else if (IsBlockKey(key)) {
        ApplyBlockKey(key, value, blockKey, settings);
    }
}

// Both search lists start with an empty entry, so index 0 means none and search key k names record
// field k - 1; for example, key 6 names field 5, "Keywords". With 38 searchable fields,
// SearchFields holds 39 entries.
void SetDefaults(Settings& settings) {
    tagHSSERVERCONFIG& ServerConfig = settings.server;
    auto& SearchOperators = settings.searchOperators;
    auto& SearchFields = settings.searchFields;
    SearchOperators.assign(1, std::string());
    SearchOperators.insert(SearchOperators.end(), std::begin(kSearchOperatorNames),
                           std::end(kSearchOperatorNames));
    SearchFields.assign(1, std::string());
    // Search key k names record field k - 1.
    for (int i = 0; i < kSearchFieldCount; ++i)
        SearchFields.push_back(kCatalogueFields[i].searchName);

    ServerConfig.enable = 1;
    ServerConfig.custom = 0;
    ServerConfig.start = 1;
    ServerConfig.admin.clear();
    ServerConfig.host.clear();
    ServerConfig.aliases.clear();
    ServerConfig.address = "127.0.0.1";
    ServerConfig.portText = "80";
    ServerConfig.port = 80;
    ServerConfig.remote = 0;
    ServerConfig.allowIp.clear();
    ServerConfig.denyIp.clear();
    ServerConfig.env.clear();
    ServerConfig.maxThreads = 256;
    ServerConfig.maxPerClient = 64;
    ServerConfig.maxConnections = 0;
    settings.rulesByDir.clear();
    settings.imageExtensions.clear();
    settings.rawExtensions.clear();
    settings.thumbSize = 200;
    settings.thumbThreads = 1;
    settings.timestampMode = 2;
    settings.cgiTimeout = 60;
    settings.tagWriterTimeout = 0;
    settings.imageMemory = 1024;
}

}  // namespace

// Takes its argument by value, so the caller's string is left as it was.
std::string CleanRecordText(std::string text) {
    CleanFieldText(text);
    return text;
}

// Returns 1 only when end of file is hit before any byte of the line. A last line without a line
// feed therefore returns 0 with its text, and the next call returns 1. Carriage returns and NUL
// bytes are dropped, and a null file gives 1 with an empty line.
int ReadLine(std::FILE* file, std::string& line) {
    line.clear();
    if (file == nullptr) return 1;
    // One lock for the whole line lets the per-byte reads go unlocked.
    flockfile(file);
    int eof = 0;
    for (;;) {
        const int c = getc_unlocked(file);
        if (c == EOF) {
            eof = line.empty() ? 1 : 0;
            break;
        }
        if (c == '\n') break;
        if (c == '\r' || c == '\0') continue;
        line.push_back(static_cast<char>(c));
    }
    funlockfile(file);
    return eof;
}

int ReadKeyValueLine(std::FILE* file, std::string& key, std::string& value) {
    std::string line;
    const int eof = ReadLine(file, line);
    SplitKeyValue(std::move(line), key, value);
    return eof;
}

// Returns false only when text is already empty, so "a\n" yields just "a", while "\n\n" yields two
// empty lines.
bool TakeLine(std::string_view& text, std::string& line) {
    line.clear();
    if (text.empty()) return false;
    const size_t feed = text.find('\n');
    const std::string_view raw = text.substr(0, feed);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    line.reserve(raw.size());
    for (char c : raw)
        if (c != '\r' && c != '\0') line.push_back(c);
    return true;
}

// Examples: "Owner Ann #1" gives key "Owner" and value "Ann #1". "Thumbsize 200 # px" stops at the
// "# " and gives "200". For "ab#c", the '#' replaces the key with "#", which marks the line as a
// comment for ParseConfiguration.
void SplitKeyValue(std::string line, std::string& key, std::string& value) {
    Trim(line);
    key.clear();
    value.clear();

    // '#' starts a comment only at the end of the line or before a blank, so "Ann #1" and
    // "#ff0000" survive as values; a '#' in the first word turns the whole line into a comment.
    enum class State { Key, Gap, Value, Comment } state = State::Key;
    const size_t size = line.size();
    for (size_t i = 0; i < size; ++i) {
        const char c = line[i];
        // Worked out for every character, but it only matters after the key: inside the key, the
        // Key branch handles '#' first.
        const bool commentHere = c == '#' && (i + 1 == size || line[i + 1] == ' ');
        if (state == State::Key) {
            if (IsKeyValueSeparator(c)) {
                state = State::Gap;
            } else if (c == '#') {
                key = "#";
                state = State::Comment;
            } else {
                key.push_back(c);
            }
            continue;
        }
        if (commentHere) break;
        if (state == State::Gap) {
            if (IsKeyValueSeparator(c)) continue;
            value.push_back(c);
            state = State::Value;
        } else if (state == State::Value) {
            value.push_back(c);
        } else {  // Comment
            if (c == '#') continue;
            state = State::Value;
            if (c != ' ') value.push_back(c);
        }
    }
    Trim(key);
    Trim(value);
}

// Lower-cases the caller's string in place. Any value not listed, such as "yes" or "2", counts as
// true.
int IsTrue(std::string& value) {
    MakeLowerAscii(value);
    // "off" is false too, so "serverremote off" keeps remote clients out.
    if (value.empty() || value == "0" || value == "false" || value == "no" || value == "off") {
        return 0;
    }
    return 1;
}

// Every key is lower-cased before it is matched. Empty lines and comment lines, whose key is empty
// or "#", are skipped. Values keep their case except where ApplyLine folds them.
Settings ParseConfiguration(std::string_view text, Settings start) {
    Settings settings = std::move(start);
    SetDefaults(settings);
    std::string blockKey, line, key, value;
    while (TakeLine(text, line)) {
        SplitKeyValue(std::move(line), key, value);
        MakeLowerAscii(key);
        if (!key.empty() && key != "#") ApplyLine(key, value, blockKey, settings);
    }
    return settings;
}

int LoadConfiguration() {
    std::string text;
    const int error = ReadWholeFile(kConfigFileName, text);
    // Even when the file cannot be read, empty text is parsed, so the defaults from SetDefaults
    // are still installed before the fatal message is logged and 3 is returned.
    ProcessSettings = ParseConfiguration(error == 0 ? text : std::string_view(), ProcessSettings);
    if (error != 0) {
        LogString(std::string("Cannot find Configuration File: ") + kConfigFileName, LogFatal);
        return 3;
    }
    return 0;
}

}  // namespace lum
