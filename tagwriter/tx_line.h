// One line of the transaction log "tx.log": which tags to write into which image.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lum::tagwriter {

// AddWhereNone writes the default position only into an image whose file holds neither a
// latitude nor a longitude: a camera's own position is never replaced by the default.
enum class GpsAction { Keep, Add, AddWhereNone, Remove };

// An item without a value ("." in the line) is left as the image has it; an empty value
// removes the item.
struct TagEdit {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> keywords;  // comma-separated, one IPTC entry each
    std::optional<std::string> urgency;
    std::optional<std::string> city;
    std::optional<std::string> state;
    std::optional<std::string> country;
    std::optional<std::string> copyright;
    // The copyright goes only where the file holds none (in IPTC, Exif or XMP).
    bool copyrightWhereNone = false;
    GpsAction gps = GpsAction::Keep;

    // True when the line asks for no change at all.
    bool Empty() const;
};

// Parses one line without its line feed. Three forms are read: nine fields (path, title,
// keywords, ranking, city, state, country, copyright, GPS action), eight (the same without
// the copyright) and ten (the copyright followed by its choice: "1" writes it in any case,
// "2" only where the file holds no copyright), each field followed by '|'. The GPS action is
// "1" (write the default position), "2" (write it where the file holds no position), "-1"
// (remove every GPS tag), "0" or "." (nothing). False, with error set, for any other shape: a
// line whose columns cannot be told apart is not applied at all.
bool ParseTxLine(std::string_view line, TagEdit& edit, std::string& error);

}  // namespace lum::tagwriter
