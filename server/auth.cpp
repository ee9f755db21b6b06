// Basic authentication with plain or crypt(3)-hashed passwords; client address lists.
#include "server/auth.h"

#include <crypt.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/web.h"
#include "server/request.h"

namespace lum {

namespace {

bool EqualConstantTime(std::string_view a, std::string_view b) {
    // The time depends only on the lengths, never on where the texts differ.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

// Stored values without a known hash prefix compare as plain text. Otherwise crypt_r hashes the
// given password using the stored hash as its setting, so a right password reproduces the stored
// text exactly. A fresh crypt_data for each call keeps crypt_r reentrant across client threads.
bool CheckPassword(const std::string& given, const std::string& stored) {
    if (!IsPasswordHash(stored)) return EqualConstantTime(given, stored);
    auto data = std::make_unique<crypt_data>();
    const char* hashed = crypt_r(given.c_str(), stored.c_str(), data.get());
    // A failed hash starts with '*' and never equals a stored hash.
    if (!hashed || hashed[0] == '*') return false;
    return EqualConstantTime(hashed, stored);
}

// A complete four-part address matches only itself; an entry of fewer parts, or one ending in
// '.', matches the addresses that begin with those whole parts (so 10.1 is not 10.10).
bool EntryMatches(std::string_view entry, std::string_view address) {
    if (entry == "*") return true;
    if (entry.empty() || address.size() < entry.size() ||
        address.substr(0, entry.size()) != entry) {
        return false;
    }
    if (entry.back() == '.') return true;
    const auto dots = std::count(entry.begin(), entry.end(), '.');
    // Three dots make a full address, which must match the whole text.
    if (dots >= 3) return address.size() == entry.size();
    return address.size() > entry.size() && address[entry.size()] == '.';
}

}  // namespace

bool IsPasswordHash(std::string_view stored) {
    for (std::string_view prefix : {"$y$", "$6$", "$5$", "$2b$"})
        if (stored.substr(0, prefix.size()) == prefix) return true;
    return false;
}

// The first word of the value (the scheme) and the blanks after it are skipped without being
// checked, and the rest is decoded as base64. user is cleared first and set only on success, so a
// caller never sees a name that failed.
bool CheckBasicAuth(std::string_view authorization,
                    const CMapEx<std::string, std::string>& userPass, std::string& user) {
    user.clear();
    size_t i = 0;
    while (i < authorization.size() && authorization[i] != ' ' && authorization[i] != '\t') ++i;
    while (i < authorization.size() && (authorization[i] == ' ' || authorization[i] == '\t')) ++i;
    std::string decoded;
    Base64Decode(authorization.substr(i), decoded);

    std::string name, password;
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        name = decoded;
    } else {
        name = decoded.substr(0, colon);
        // Every colon in a row after the name is skipped, so "bob::pw" gives the password "pw".
        size_t p = colon;
        while (p < decoded.size() && decoded[p] == ':') ++p;
        password = decoded.substr(p);
    }
    // A value with no colon or an empty password never authenticates, even for a user whose stored
    // password is empty.
    if (password.empty()) return false;
    const std::string* stored = userPass.Find(name);
    if (!stored) return false;
    if (!CheckPassword(password, *stored)) return false;
    user = name;
    return true;
}

void WarnPlainPasswords() {
    for (const auto& [key, rules] : RulesByDir) {
        for (const auto& [name, stored] : rules.userPass) {
            if (IsPasswordHash(stored)) continue;
            LogString("Plain-text password for user " + EscapeControls(name) + " in directory " +
                          EscapeControls(key) + "; store a crypt(3) hash instead",
                      LogWarning);
        }
    }
}

// For a client that is not local, a deny match outweighs any allow match. A local address passes
// even when it is listed in denyIp.
bool IsClientAllowed(std::string_view address, const tagHSSERVERCONFIG& config) {
    const bool local = address == "127.0.0.1" || address == config.address;
    if (!config.remote) return local;
    bool allowed = false;
    for (const auto& entry : config.allowIp) {
        if (EntryMatches(entry, address)) {
            allowed = true;
            break;
        }
    }
    bool denied = false;
    for (const auto& entry : config.denyIp) {
        if (EntryMatches(entry, address)) {
            denied = true;
            break;
        }
    }
    return (allowed && !denied) || local;
}

}  // namespace lum
