/*
 * Turns one '|'-terminated tx.log line into a TagEdit. The line is split at every bar, and its
 * field count picks the form; the last field is always the GPS action, and each item field becomes
 * an optional value.
 */
#include "tagwriter/tx_line.h"

#include <vector>

namespace lum::tagwriter {

bool TagEdit::Empty() const {
    return !title && !keywords && !urgency && !city && !state && !country && !copyright &&
           gps == GpsAction::Keep;
}

namespace {

std::optional<std::string> Value(std::string_view field) {
    // Only a lone dot means keep. An empty field stays an empty string, which removes the item.
    if (field == ".") return std::nullopt;
    return std::string(field);
}

}  // namespace

bool ParseTxLine(std::string_view line, TagEdit& edit, std::string& error) {
    // Cleared first so that no value from an earlier call carries over.
    edit = TagEdit{};
    // A line saved by an editor that adds carriage returns still reads.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.back() != '|') {
        error = "the line does not end with '|'";
        return false;
    }
    std::vector<std::string_view> fields;
    size_t start = 0;
    // The line ends with '|', so each find succeeds and the final bar leaves start at the end:
    // "a||" splits into "a" and "", with no empty field after it.
    while (start < line.size()) {
        const size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    if (fields.size() < 8 || fields.size() > 10) {
        error = "the line has " + std::to_string(fields.size()) + " fields, not 8, 9 or 10";
        return false;
    }
    if (fields[0].empty()) {
        error = "the line names no image";
        return false;
    }
    const std::string_view gps = fields.back();
    if (gps == "1") {
        edit.gps = GpsAction::Add;
    } else if (gps == "2") {
        edit.gps = GpsAction::AddWhereNone;
    } else if (gps == "-1") {
        edit.gps = GpsAction::Remove;
    } else if (gps == "0" || gps == ".") {
        edit.gps = GpsAction::Keep;
    } else {
        error = "the GPS action \"" + std::string(gps) + "\" is not 1, 2, -1, 0 or .";
        return false;
    }
    edit.path = std::string(fields[0]);
    edit.title = Value(fields[1]);
    edit.keywords = Value(fields[2]);
    edit.urgency = Value(fields[3]);
    edit.city = Value(fields[4]);
    edit.state = Value(fields[5]);
    edit.country = Value(fields[6]);
    if (fields.size() >= 9) edit.copyright = Value(fields[7]);
    if (fields.size() == 10) {
        const std::string_view choice = fields[8];
        if (choice != "1" && choice != "2") {
            error = "the copyright choice \"" + std::string(choice) + "\" is not 1 or 2";
            return false;
        }
        edit.copyrightWhereNone = choice == "2";
    }
    return true;
}

}  // namespace lum::tagwriter
