// Tag write and update of one image. Everything that can refuse the request (no file, no
// record, a record too long for its slot, another site) is checked before the first side
// effect; from the history lists on, the steps run in a fixed order. All the steps of one
// image run under that image's own lock, from reading its record to rewriting its slot, so the
// last line in tx.log for an image is also its record's value; under it every other lock is
// taken alone. The record changes only when the tag writer reports the line applied, and then
// becomes what a fresh scan of the written file reads; a line left for later brings its record
// along when a later write's run applies it.
// PendingTagWrites stays raised until the slot is written, so the shut-down never ends the
// program between the tag writer and the catalogue.
#include "webapp/tag_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "core/catalogue.h"
#include "core/catalogue_slot.h"
#include "core/config.h"
#include "core/image_metadata.h"
#include "core/image_files.h"
#include "core/keywords.h"
#include "core/log.h"
#include "core/server_state.h"
#include "core/tag_writer.h"
#include "core/text.h"
#include "core/tx_log.h"
#include "webapp/write_guard.h"

namespace lum {

namespace {

constexpr int kPhraseLines = 8;

// Keeps PendingTagWrites raised for the life of one write.
class PendingTagWrite {
public:
    PendingTagWrite() { PendingTagWrites.fetch_add(1); }
    ~PendingTagWrite() { PendingTagWrites.fetch_sub(1); }
    PendingTagWrite(const PendingTagWrite&) = delete;
    PendingTagWrite& operator=(const PendingTagWrite&) = delete;
};

// One lock per image being written, made on first use and dropped with its last user.
class ImageWriteLock {
public:
    explicit ImageWriteLock(const std::string& file) : file_(file) {
        {
            std::lock_guard<std::mutex> hold(TableLock());
            auto& slot = Table()[file_];
            if (!slot.mutex) slot.mutex = std::make_unique<std::mutex>();
            ++slot.users;
            mutex_ = slot.mutex.get();
        }
        mutex_->lock();
    }
    ~ImageWriteLock() {
        mutex_->unlock();
        std::lock_guard<std::mutex> hold(TableLock());
        const auto found = Table().find(file_);
        if (found != Table().end() && --found->second.users == 0) Table().erase(found);
    }
    ImageWriteLock(const ImageWriteLock&) = delete;
    ImageWriteLock& operator=(const ImageWriteLock&) = delete;

private:
    struct Entry {
        std::unique_ptr<std::mutex> mutex;
        int users = 0;
    };
    static std::mutex& TableLock() {
        static std::mutex lock;
        return lock;
    }
    static std::map<std::string, Entry>& Table() {
        static std::map<std::string, Entry> table;
        return table;
    }

    std::string file_;
    std::mutex* mutex_ = nullptr;
};

// A value from the request, cleaned as the scan cleans what it reads: one image, one line,
// and the record holds what a rescan of the written file gives.
std::string LineValue(const tagHSCATALOGUE& page, const char* key) {
    std::string value = page.Param(key);
    CleanTypedText(value);
    return value;
}

// A text of the configuration, cleaned as a typed one before it reaches a record or a line.
std::string ConfiguredValue(const std::string& configured) {
    std::string value = configured;
    CleanTypedText(value);
    return value;
}

// The keywords as the image file will hold them, and so as a fresh scan reads them: the
// writer writes no empty keyword, so the text keeps none (",Sea" is "Sea").
std::string StoredKeywords(const std::string& keywords) {
    std::string stored;
    size_t start = 0;
    while (start <= keywords.size()) {
        size_t comma = keywords.find(',', start);
        if (comma == std::string::npos) comma = keywords.size();
        if (comma > start) {
            if (!stored.empty()) stored += ',';
            stored.append(keywords, start, comma - start);
        }
        start = comma + 1;
    }
    return stored;
}

// IPTC Urgency holds one digit; an empty ranking removes it.
bool RankingFits(const std::string& ranking) {
    return ranking.empty() || (ranking.size() == 1 && ranking[0] >= '0' && ranking[0] <= '9');
}

// Leading decimal number; 0 without digits. Clamped, so no huge number wraps into a choice.
int Choice(const std::string& text) { return WholeNumber(text); }

bool Flag(const tagHSCATALOGUE& page, const char* key) {
    std::string value = page.Param(key);
    return IsTrue(value) != 0;
}

bool FindRecord(const std::string& file, int& number, std::string& record) {
    std::shared_lock<std::shared_mutex> lock(CatalogueLock);
    for (size_t i = 0; i < CatalogueRecords.size(); ++i) {
        if (RecordPath(CatalogueRecords[i]) == file) {
            number = static_cast<int>(i);
            record = CatalogueRecords[i];
            return true;
        }
    }
    return false;
}

// The image file as it was before the write: the times to restore and what fields 1 and 2
// will most likely hold afterwards, for the length check.
struct FileBefore {
    bool known = false;
    struct stat st {};
};

FileBefore ExamineFile(const std::string& path) {
    FileBefore before;
    before.known = ::stat(path.c_str(), &before.st) == 0;
    return before;
}

time_t TargetTime(const FileBefore& before) {
    return TaggedFileTime(before.st.st_mtime, TimestampMode).value_or(before.st.st_mtime);
}

// Fields 1 and 2 as they will read when the tag writer leaves the size alone.
void PredictFileFields(const FileBefore& before, CArrayEx<std::string>& fields) {
    if (!before.known) return;
    struct stat predicted = before.st;
    predicted.st_mtime = TargetTime(before);
    fields[FieldFileTime] = FileTimeText(predicted);
    fields[FieldFileSize] = FileSizeText(predicted);
}

// Sets the file times by TimestampMode, then reads fields 1 and 2 back from the file, so the
// record holds what the file has even when the times could not be set. A file that is gone
// keeps the record's old values.
void FinishFileTimes(const std::string& path, const FileBefore& before,
                     CArrayEx<std::string>& fields) {
    if (before.known) (void)RestoreTaggedFileTimes(path, before.st.st_mtime, TimestampMode);
    struct stat after {};
    if (::stat(path.c_str(), &after) == 0) {
        fields[FieldFileTime] = FileTimeText(after);
        fields[FieldFileSize] = FileSizeText(after);
    }
}

// Every field present, each followed by '|' once joined (the last piece is the empty one
// after the final '|').
void EnsureFields(CArrayEx<std::string>& fields) {
    if (fields.size() < static_cast<size_t>(kFieldCount) + 1) fields.resize(kFieldCount + 1);
}

std::string NotFound(const char* who, const std::string& file) {
    const std::string shown = EscapeControls(file);
    LogString(std::string(who) + " File Not Found: " + shown, LogWarning);
    return "X404 NOT FOUND " + shown + "\r\n";
}

// The common tail of both writes: the line, the tag writer, the file times, the audit entry
// and the slot. line is empty when nothing changed (no line, no record change).
struct WriteJob {
    const char* who;  // "DoWriteTags" or "DoUpdate"
    std::string file;
    int number = -1;
    std::string oldRecord;
    CArrayEx<std::string> fields;
    FileBefore before;
    std::string line;
    std::string auditTitle;
    std::string okLine;
};

// The record with its file time emptied, so the next rescan reads whatever the file holds.
std::string RecordForRescan(const std::string& record) {
    CArrayEx<std::string> fields;
    SplitFields(record, fields);
    EnsureFields(fields);
    fields[FieldFileTime].clear();
    return JoinFields(fields);
}

// A line left for a later run: the record keeps its values until the rescan, whichever run
// applies the line.
void MarkForRescan(const WriteJob& job) {
    (void)RewriteCatalogueRecord(job.file, job.number, RecordForRescan(job.oldRecord));
}

// The same file, untouched in between: the read saw one version of it.
bool SameUnchangedFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The record of the written file as a fresh scan reads it: whatever the file now holds decides
// (the tag writer may have kept a value, and an editor's save may have put a new version in
// its place). False when the read fails, the file changed while it was read, or its record
// cannot fit; the caller then leaves the record to the next rescan.
bool ReadWrittenRecord(const std::string& path, std::string& record) {
    struct stat before {}, after {};
    if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    CArrayEx<std::string> keys, values;
    FillFieldKeys(keys);
    std::string warning;
    const bool read = ReadImageMetadata(path, before, keys, values, warning) == 1;
    if (::lstat(path.c_str(), &after) != 0 || !SameUnchangedFile(before, after)) return false;
    if (!read) {
        LogString(warning, LogWarning);
        return false;
    }
    std::string stored;
    if (!BuildStoredText(path, values, stored)) return false;
    record = path + "|" + stored;
    return true;
}

// appliedElsewhere receives the other lines the run applied (see FollowLinesAppliedElsewhere).
std::string RunWrite(WriteJob& job, std::vector<long long>& appliedElsewhere) {
    long long end = -1;
    const TagLineWatch watch;  // a run beside ours may apply our line
    if (!job.line.empty()) {
        if (AppendTxLog(job.line, kTxLogPath, kTxLogLockWait, &end) != 0) {
            LogString(TxLogErrorText(), LogFatal);
            return kTxLogAnswer;
        }
    }
    const TagWriterReport report =
        RunTagWriter(job.line.empty() ? std::vector<long long>() : std::vector<long long>{end});
    appliedElsewhere = report.appliedElsewhere;
    if (job.line.empty()) {
        return report.run == TagWriterRun::kTimedOut ? kTagWriterTimeoutAnswer : job.okLine;
    }
    // Not applied: the file and its times are as they were, and so is the record, whose
    // time and size let the next rescan read whatever the file holds.
    const TagLineResult result = report.ResultFor(end, &watch);
    if (result.outcome != TagLineOutcome::kApplied) {
        LogString(std::string(job.who) + " Tag writer failed: " + EscapeControls(job.file) + ": " +
                      EscapeControls(result.reason),
                  LogWarning);
        if (result.outcome == TagLineOutcome::kPending) {
            MarkForRescan(job);
            if (report.run == TagWriterRun::kTimedOut) return kTagWriterTimeoutAnswer;
            return NotSavedYetAnswer(result.reason);
        }
        return TagWriterFailedAnswer(result.reason);
    }

    FinishFileTimes(job.file, job.before, job.fields);
    // Without a tag writer the edit lives in the record alone, until the next rescan.
    std::string record = JoinFields(job.fields);
    // The file was written, so the answer stays X200 even when the record waits for a rescan.
    if (report.configured) {
        if (ReadWrittenRecord(job.file, record)) {
            // The read moved the access time: the file keeps the times the write gives it.
            if (job.before.known)
                (void)RestoreTaggedFileTimes(job.file, job.before.st.st_mtime, TimestampMode);
        } else {
            LogString(std::string(job.who) + " Written file not read, left for the next rescan: " +
                          EscapeControls(job.file),
                      LogWarning);
            record = RecordForRescan(job.oldRecord);
        }
    }
    LogString(job.auditTitle + "\n" + EscapeControls(job.oldRecord) + "\n" + EscapeControls(record),
              LogAudit);
    switch (RewriteCatalogueRecord(job.file, job.number, record)) {
        case SlotRewrite::kWritten:
            return job.okLine;
        case SlotRewrite::kNotFound:
            return NotFound(job.who, job.file);
        case SlotRewrite::kOpenFailed:
            LogString(std::string("Cannot open database: ") + kDatabaseFileName, LogWarning);
            return kOpeningDatabaseAnswer;
        case SlotRewrite::kTooLong:
            return kOpeningDatabaseAnswer;
        case SlotRewrite::kWriteFailed:
            LogString(std::string("Cannot write database: ") + kDatabaseFileName, LogWarning);
            return kOpeningDatabaseAnswer;
    }
    return kOpeningDatabaseAnswer;
}

// Lines of earlier writes that a run left for later (a full disk, a timeout) and a later run
// applied: each record follows its file then, under its image's lock as that write would have
// done. Called with no image lock held, so two writes never wait for each other's images.
void FollowLinesAppliedElsewhere(const std::vector<long long>& ends) {
    std::set<std::string> done;
    for (const long long end : ends) {
        std::string path;
        if (!TxLogLinePath(end, path) || !done.insert(path).second) continue;
        PendingTagWrite pending;
        ImageWriteLock imageLock(path);
        int number = -1;
        std::string old;
        std::string record;
        if (!FindRecord(path, number, old) || !ReadWrittenRecord(path, record) || record == old)
            continue;
        LogString("Tag Image Applied Later\n" + EscapeControls(old) + "\n" +
                      EscapeControls(record),
                  LogAudit);
        (void)RewriteCatalogueRecord(path, number, record);
    }
}

void AppendColumn(std::string& line, const std::string& value) {
    line += value;
    line += '|';
}

void AppendHistoryBlock(std::string& out, const std::vector<std::string>& entries, int lines) {
    int written = 0;
    for (const std::string& entry : entries) {
        if (written == lines) break;
        std::string shown = entry;
        TitleCase(shown);
        out += XmlEscape(shown);
        out += "\r\n";
        ++written;
    }
    for (; written < lines; ++written) out += "\r\n";
}

}  // namespace

std::string RecordStamp(std::string_view record) {
    // FNV-1a over the six fields, each closed by its '|', so no two splits hash alike.
    uint64_t hash = 14695981039346656037ULL;
    auto add = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    };
    int field = 0;
    for (const char ch : record) {
        if (ch == '|') {
            if (field >= FieldTitle && field <= FieldCountry) add('|');
            if (++field > FieldCountry) break;
            continue;
        }
        if (field >= FieldTitle && field <= FieldCountry) add(static_cast<unsigned char>(ch));
    }
    for (; field <= FieldCountry; ++field) {
        if (field >= FieldTitle) add('|');
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = kHex[hash & 15];
    return out;
}

std::string TagWriterFailedAnswer(const std::string& reason) {
    std::string shown = reason.empty() ? std::string("not applied") : reason;
    BlankControlBytes(shown);
    return "X500 Tag writer failed: " + shown + "\r\n";
}

std::string NotSavedYetAnswer(const std::string& reason) {
    std::string shown = reason;
    if (shown.rfind(kNotSavedYet, 0) == 0) shown.erase(0, std::string_view(kNotSavedYet).size());
    if (shown.empty()) shown = "the tag writer left it for a later run";
    BlankControlBytes(shown);
    return "X500 Not saved yet: " + shown + "\r\n";
}

std::string HistoryLines() {
    std::vector<std::string> phrases, keywords, titles, places;
    {
        std::lock_guard<std::mutex> lock(HistoryLock);
        phrases.assign(KeyphraseHistory.begin(), KeyphraseHistory.end());
        keywords.assign(KeywordHistory.begin(), KeywordHistory.end());
        titles.assign(TitleHistory.begin(), TitleHistory.end());
        places.assign(PlaceHistory.begin(), PlaceHistory.end());
    }
    std::sort(keywords.begin(), keywords.end());
    std::string out;
    AppendHistoryBlock(out, phrases, kPhraseLines);
    AppendHistoryBlock(out, keywords, kHistoryMax);
    AppendHistoryBlock(out, titles, kHistoryMax);
    AppendHistoryBlock(out, places, kHistoryMax);
    return out;
}

std::string DoWriteTags(const PageRequest& request, const tagHSCATALOGUE& page) {
    if (request.crossSite) return kCrossSiteAnswer;
    const std::string file = page.Param("file");
    std::string hl = LineValue(page, "hl"), kw = LineValue(page, "kw"),
                ur = LineValue(page, "ur"), ct = LineValue(page, "ct"),
                st = LineValue(page, "st"), cy = LineValue(page, "cy");
    std::vector<long long> appliedElsewhere;
    std::optional<ImageWriteLock> imageLock;
    if (!file.empty()) imageLock.emplace(file);
    std::string answer;
    if (file.empty()) {
        LogString("DoWriteTags Null Query", LogWarning);
        answer = kNoDataAnswer;
    } else if (!RankingFits(ur)) {
        answer = kRankingAnswer;
    } else if (WriteJob job; !FindRecord(file, job.number, job.oldRecord)) {
        answer = NotFound("DoWriteTags", file);
    } else if (!page.Param("was").empty() && page.Param("was") != RecordStamp(job.oldRecord)) {
        // Checked under the image's lock, so no other write lands between check and write.
        answer = kChangedSinceAnswer;
    } else if (RefuseImageFile("DoWriteTags", file)) {
        answer = kImageFileRefusedAnswer;
    } else {
        job.who = "DoWriteTags";
        job.file = file;
        job.auditTitle = "Tag Image";
        job.okLine = "X200 OK " + file + "\r\n";
        job.before = ExamineFile(file);
        SplitFields(job.oldRecord, job.fields);
        EnsureFields(job.fields);
        // The record as it will most likely be, checked before anything is changed.
        std::string cleanKeywords = kw;
        CleanKeywordList(cleanKeywords);
        cleanKeywords = StoredKeywords(cleanKeywords);
        CArrayEx<std::string> predicted = job.fields;
        PredictFileFields(job.before, predicted);
        const std::string values[] = {hl, cleanKeywords, ur, ct, st, cy};
        for (int i = 0; i < 6; ++i) predicted[FieldTitle + i] = values[i];
        if (JoinFields(predicted).size() > kMaxRecordLength) {
            answer = kOpeningDatabaseAnswer;
        } else {
            PendingTagWrite pending;
            UpdateHistory(hl, kw, ct, st, cy);
            const std::string newValues[] = {hl, StoredKeywords(kw), ur, ct, st, cy};
            job.line = file + "|";
            for (int i = 0; i < 6; ++i) {
                job.fields[FieldTitle + i] = newValues[i];
                AppendColumn(job.line, newValues[i]);
            }
            job.line += ".|0|\n";
            answer = RunWrite(job, appliedElsewhere);
        }
    }
    imageLock.reset();
    FollowLinesAppliedElsewhere(appliedElsewhere);
    return HistoryLines() + answer;
}

namespace {

std::string UpdateImage(const PageRequest& request, const tagHSCATALOGUE& page,
                        std::vector<long long>& appliedElsewhere) {
    if (request.crossSite) return kCrossSiteAnswer;
    const std::string file = page.Param("file");
    if (file.empty()) {
        LogString("DoUpdate Null Query", LogWarning);
        return kNoDataAnswer;
    }
    // The choices apply to the record as it stands under the image's lock.
    ImageWriteLock imageLock(file);
    WriteJob job;
    if (!FindRecord(file, job.number, job.oldRecord)) return NotFound("DoUpdate", file);
    if (RefuseImageFile("DoUpdate", file)) return kImageFileRefusedAnswer;
    job.who = "DoUpdate";
    job.file = file;
    job.auditTitle = "Update Image";
    job.okLine = "X200 OK " + XmlEscape(file) + "\r\n";
    job.before = ExamineFile(file);
    SplitFields(job.oldRecord, job.fields);
    EnsureFields(job.fields);

    std::string hl = LineValue(page, "hl"), kw = LineValue(page, "kw"),
                ct = LineValue(page, "ct"), st = LineValue(page, "st"),
                cy = LineValue(page, "cy");
    const int rad1 = Choice(page.Param("rad1")), rad2 = Choice(page.Param("rad2"));
    const int places[3] = {Choice(page.Param("rad3")), Choice(page.Param("rad4")),
                           Choice(page.Param("rad5"))};
    const bool addCopy = Flag(page, "addcopy"), delGps = Flag(page, "delgps"),
               addGps = Flag(page, "addgps");

    // The choices applied to a copy of the fields; record nothing yet. Keyword texts are
    // cleaned here without recording; the recording follows once the record is known to fit.
    CArrayEx<std::string>& f = job.fields;
    bool changed = false;
    std::string columns[8] = {".", ".", ".", ".", ".", ".", ".", "."};
    auto choose = [&](int choice, int field, const std::string& value, std::string& column) {
        if (choice == 3 || (choice == 2 && f[field].empty())) {
            f[field] = value;
            column = value;
            changed = true;
        }
    };
    choose(rad1, FieldTitle, hl, columns[0]);
    // Keywords: 4 adds to the record's, 3 replaces, 2 fills an empty field.
    std::string keywordSource;
    bool keywordsChosen = false;
    if (rad2 == 4) {
        keywordSource = f[FieldKeywords] + "," + kw;
        keywordsChosen = true;
    } else if (rad2 == 3 || (rad2 == 2 && f[FieldKeywords].empty())) {
        keywordSource = kw;
        keywordsChosen = true;
    }
    if (keywordsChosen) {
        std::string cleaned = keywordSource;
        CleanKeywordList(cleaned);
        cleaned = StoredKeywords(cleaned);
        f[FieldKeywords] = cleaned;
        columns[1] = cleaned;
        changed = true;
    }
    // columns[2] is the ranking, never changed by an update.
    choose(places[0], FieldCity, ct, columns[3]);
    choose(places[1], FieldState, st, columns[4]);
    choose(places[2], FieldCountry, cy, columns[5]);
    // The record shows only an IPTC copyright; the file decides, and a copyright it holds
    // anywhere (IPTC, Exif, XMP) stays: "2" after the copyright asks the tag writer so.
    bool copyrightWhereNone = false;
    if (addCopy) {
        if (f[FieldCopyright].empty()) f[FieldCopyright] = ConfiguredValue(DefaultCopyright);
        columns[6] = ConfiguredValue(DefaultCopyright);
        copyrightWhereNone = true;
        changed = true;
    }
    if (delGps) {
        for (int i = FieldGpsVersion; i <= FieldGpsMapDatum; ++i) f[i].clear();
        columns[7] = "-1";
        changed = true;
    }
    if (addGps && f[FieldGpsLatitude].empty() && f[FieldGpsLongitude].empty()) {
        const std::string defaults[] = {"2.2.0.0",
                                        DefaultGpsLatitudeRef,
                                        DefaultGpsLatitude,
                                        DefaultGpsLongitudeRef,
                                        DefaultGpsLongitude,
                                        DefaultGpsAltitudeRef,
                                        DefaultGpsAltitude,
                                        DefaultGpsImgDirectionRef,
                                        DefaultGpsImgDirection,
                                        "WGS-84"};
        for (int i = 0; i < 10; ++i) f[FieldGpsVersion + i] = ConfiguredValue(defaults[i]);
        // Alone, it asks the file too: a camera's position the record does not show (no GPS
        // version entry) stays. After a removal it replaces.
        columns[7] = delGps ? "1" : "2";
        changed = true;
    }
    if (changed) {
        CArrayEx<std::string> predicted = f;
        PredictFileFields(job.before, predicted);
        if (JoinFields(predicted).size() > kMaxRecordLength) return kOpeningDatabaseAnswer;
    }

    PendingTagWrite pending;
    UpdateHistory(hl, kw, ct, st, cy);
    // The keyword choice records its own phrase and keywords too.
    if (keywordsChosen) NormaliseKeywords(keywordSource);
    if (changed) {
        job.line = file + "|";
        for (int i = 0; i < 8; ++i) {
            AppendColumn(job.line, columns[i]);
            if (i == 6 && copyrightWhereNone) AppendColumn(job.line, "2");
        }
        job.line += '\n';
    }
    return RunWrite(job, appliedElsewhere);
}

}  // namespace

std::string DoUpdate(const PageRequest& request, const tagHSCATALOGUE& page) {
    std::vector<long long> appliedElsewhere;
    const std::string answer = UpdateImage(request, page, appliedElsewhere);
    FollowLinesAppliedElsewhere(appliedElsewhere);  // with the image's lock released
    return answer;
}

}  // namespace lum
