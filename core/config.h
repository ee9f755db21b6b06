// The configuration file "lumora.cfg": line readers, the settings records and the
// process-wide settings of both programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/collections.h"

namespace lum {

struct tagHSSERVERCONFIG {
    int32_t enable = 0;
    int32_t custom = 0;
    int32_t start = 0;
    std::string admin;
    std::string logFile;
    std::string host;
    CArrayEx<std::string> aliases;  // further names of this server that requests may use
    std::string address;
    std::string portText;
    int32_t port = 0;
    int32_t remote = 0;
    CArrayEx<std::string> allowIp;
    CArrayEx<std::string> denyIp;
    CMapEx<std::string, std::string> env;
    CMapEx<std::string, std::string> mimes;
    int32_t maxThreads = 256;   // client threads that answer requests at once
    int32_t maxPerClient = 64;  // open connections from one client address
    int32_t maxConnections = 0;  // connections held at once; 0: from the descriptor limit
};

struct tagHSRULESBYDIR {
    std::string dir;
    std::string pathName;  // '/' separators, no trailing '/' ("/" stays "/")
    int32_t execute = 0;
    int32_t indexOptions = 0;
    CArrayEx<std::string> indexPages;
    CMapEx<std::string, std::string> userPass;  // kept as written: plain text or a crypt(3) hash
    CMapEx<std::string, std::string> mime;
};

inline constexpr const char* kConfigFileName = "lumora.cfg";

// Everything "lumora.cfg" sets, and the search tables built with it, as one value.
struct Settings {
    tagHSSERVERCONFIG server;
    CMapEx<std::string, tagHSRULESBYDIR> rulesByDir;
    std::string imageFolder;
    std::string thumbFolder;
    std::string displayProfile;
    CMapEx<std::string, int> imageExtensions;
    CMapEx<std::string, int> rawExtensions;
    std::string defaultCopyright;
    std::string perlExifCommand;
    std::string ownerName;
    int thumbSize = 200;
    int thumbThreads = 0;
    int timestampMode = 0;
    int autoRun = 0;
    int cgiTimeout = 60;  // seconds a CGI program may stay silent before it is killed
    int tagWriterTimeout = 0;  // seconds a tag writer may run before it is killed; 0: no limit
    // Who applies the catalogue pages' stylesheets for a browser: "server" (HTML to every
    // request that accepts text/html) or "browser" (XML pages to everyone).
    std::string pageTransform = "server";
    int imageMemory = 1024;  // MiB all image decodes of the process may hold at once
    std::string gpsLatitudeRef;
    std::string gpsLatitude;
    std::string gpsLongitudeRef;
    std::string gpsLongitude;
    std::string gpsAltitudeRef;
    std::string gpsAltitude;
    std::string gpsImgDirectionRef;
    std::string gpsImgDirection;
    CArrayEx<std::string> searchFields;     // entry 0 empty, then the 38 field names
    CArrayEx<std::string> searchOperators;  // entry 0 empty, then the 6 operators
};

// A configured value that goes into records and tx.log lines (the default copyright and GPS
// position), cleaned once at load as typed texts are: '|' separates the columns and becomes
// '$', control bytes become blanks.
std::string CleanRecordText(std::string text);

// Reads one line: CR and NUL skipped, LF ends the line. Returns 1 only at the end of the file
// with an empty line (a null file returns 1 at once).
int ReadLine(std::FILE* file, std::string& line);
// Splits a configuration line into key and value; returns ReadLine's end-of-file flag.
int ReadKeyValueLine(std::FILE* file, std::string& key, std::string& value);
// The same two on text in memory: TakeLine moves the next line out of text (false once text
// is used up); SplitKeyValue splits one line as ReadKeyValueLine does.
bool TakeLine(std::string_view& text, std::string& line);
void SplitKeyValue(std::string line, std::string& key, std::string& value);
// Lower-cases the value in place; 0 for "", "0", "false", "no" and "off", else 1.
int IsTrue(std::string& value);

// The settings that the text of "lumora.cfg" gives, read over start: the search tables and
// the defaults are set first, every other setting keeps its value in start unless a line sets
// it. No files, no globals, no log: safe on any input.
Settings ParseConfiguration(std::string_view text, Settings start = {});
// Reads "lumora.cfg" and installs ParseConfiguration's result over the process settings.
// 0 when read, 3 when it could not be opened or read, a folder of that name included (posted
// as LogFatal; the tables and the defaults are installed all the same).
int LoadConfiguration();

// The process settings. Written only during start-up, before other threads run; threads that
// serve requests read them through CurrentSettings, whose maps offer no inserting lookup.
extern Settings ProcessSettings;
inline const Settings& CurrentSettings() { return ProcessSettings; }

// The settings under their own names.
inline tagHSSERVERCONFIG& ServerConfig = ProcessSettings.server;
inline CMapEx<std::string, tagHSRULESBYDIR>& RulesByDir = ProcessSettings.rulesByDir;
inline std::string& ImageFolder = ProcessSettings.imageFolder;
inline std::string& ThumbFolder = ProcessSettings.thumbFolder;
inline std::string& DisplayProfile = ProcessSettings.displayProfile;
inline CMapEx<std::string, int>& ImageExtensions = ProcessSettings.imageExtensions;
inline CMapEx<std::string, int>& RawExtensions = ProcessSettings.rawExtensions;
inline std::string& DefaultCopyright = ProcessSettings.defaultCopyright;
inline std::string& PerlExifCommand = ProcessSettings.perlExifCommand;
inline std::string& OwnerName = ProcessSettings.ownerName;
inline int& ThumbSize = ProcessSettings.thumbSize;
inline int& ThumbThreads = ProcessSettings.thumbThreads;
inline int& TimestampMode = ProcessSettings.timestampMode;
inline int& AutoRun = ProcessSettings.autoRun;
inline int& CgiTimeout = ProcessSettings.cgiTimeout;
inline int& TagWriterTimeout = ProcessSettings.tagWriterTimeout;
inline int& ImageMemory = ProcessSettings.imageMemory;
inline std::string& DefaultGpsLatitudeRef = ProcessSettings.gpsLatitudeRef;
inline std::string& DefaultGpsLatitude = ProcessSettings.gpsLatitude;
inline std::string& DefaultGpsLongitudeRef = ProcessSettings.gpsLongitudeRef;
inline std::string& DefaultGpsLongitude = ProcessSettings.gpsLongitude;
inline std::string& DefaultGpsAltitudeRef = ProcessSettings.gpsAltitudeRef;
inline std::string& DefaultGpsAltitude = ProcessSettings.gpsAltitude;
inline std::string& DefaultGpsImgDirectionRef = ProcessSettings.gpsImgDirectionRef;
inline std::string& DefaultGpsImgDirection = ProcessSettings.gpsImgDirection;
inline CArrayEx<std::string>& SearchFields = ProcessSettings.searchFields;
inline CArrayEx<std::string>& SearchOperators = ProcessSettings.searchOperators;

// Filled by the server, not by the configuration file.
extern CSortStringArray ServerDirKeys;
extern CMapEx<std::string, std::string> HeaderCgiVars;
extern CMapEx<int, std::string> StatusTexts;

}  // namespace lum
