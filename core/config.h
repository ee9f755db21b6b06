// The configuration file "lumora.cfg": line readers, the settings records and the
// process-wide settings of both programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/collections.h"

namespace lum {

struct tagHSSERVERCONFIG {
    int32_t enable = 0;
    int32_t custom = 0;
    int32_t start = 0;
    std::string admin;
    std::string logFile;
    std::string host;
    std::string address;
    std::string portText;
    int32_t port = 0;
    int32_t remote = 0;
    CArrayEx<std::string> allowIp;
    CArrayEx<std::string> denyIp;
    CMapEx<std::string, std::string> env;
    CMapEx<std::string, std::string> mimes;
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

// Reads one line: CR and NUL skipped, LF ends the line. Returns 1 only at the end of the file
// with an empty line (a null file returns 1 at once).
int ReadLine(std::FILE* file, std::string& line);
// Splits a configuration line into key and value; returns ReadLine's end-of-file flag.
int ReadKeyValueLine(std::FILE* file, std::string& key, std::string& value);
// Lower-cases the value in place; 0 for "", "0", "false", "no" and "off", else 1.
int IsTrue(std::string& value);
// 0 when "lumora.cfg" was read, 3 when it could not be opened (posted as LogFatal).
int LoadConfiguration();

// The settings. Written only during start-up, before other threads run.
extern tagHSSERVERCONFIG ServerConfig;
extern CMapEx<std::string, tagHSRULESBYDIR> RulesByDir;
extern CSortStringArray ServerDirKeys;
extern CMapEx<std::string, std::string> HeaderCgiVars;
extern CMapEx<int, std::string> StatusTexts;
extern std::string ImageFolder;
extern std::string ThumbFolder;
extern std::string DisplayProfile;
extern CMapEx<std::string, int> ImageExtensions;
extern CMapEx<std::string, int> RawExtensions;
extern std::string DefaultCopyright;
extern std::string PerlExifCommand;
extern std::string OwnerName;
extern int ThumbSize;
extern int ThumbThreads;
extern int TimestampMode;
extern int AutoRun;
extern int CgiTimeout;  // seconds a CGI program may stay silent before it is killed
extern std::string DefaultGpsLatitudeRef;
extern std::string DefaultGpsLatitude;
extern std::string DefaultGpsLongitudeRef;
extern std::string DefaultGpsLongitude;
extern std::string DefaultGpsAltitudeRef;
extern std::string DefaultGpsAltitude;
extern std::string DefaultGpsImgDirectionRef;
extern std::string DefaultGpsImgDirection;
extern CArrayEx<std::string> SearchFields;     // entry 0 empty, then the 38 field names
extern CArrayEx<std::string> SearchOperators;  // entry 0 empty, then the 6 operators

}  // namespace lum
