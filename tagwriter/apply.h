// The tag writer's run: applies every line of "tx.log" that no run has applied yet to its
// image, logs what it skipped in "tagwriter.log" beside the transaction log, and answers for
// each line on standard output:
//   <end> applied
//   <end> failed <reason>
//   <end> pending <reason>
// <end> is the byte offset in tx.log just after the line's line feed; <reason> is one short
// line of text. "applied" covers a line whose values the image holds already; "failed" a line
// that is not applied and never will be (malformed, no such file, outside the image folder,
// damaged metadata, ...); "pending" a line that a later run may apply (no space left), whose
// reason begins "not saved yet: ". A pending line holds back the later lines of its own image
// only (they are answered pending too); the next run tries them first.
#pragma once

#include <string>

namespace lum::tagwriter {

// Exit codes of a run.
inline constexpr int kApplied = 0;    // every line it took was applied
inline constexpr int kCannotRun = 1;  // the state file, the log or the configuration unusable
inline constexpr int kUsage = 2;      // wrong command line
inline constexpr int kSomeFailed = 3; // at least one line failed; the run went on past it
inline constexpr int kPending = 75;   // a line could not be applied for now; it stays pending

// The state file that remembers how far txLogPath has been applied.
std::string ProgressPath(const std::string& txLogPath);
// The tag writer's own log, in the folder of txLogPath.
std::string TagWriterLogPath(const std::string& txLogPath);

// One run over txLogPath with the image folder and GPS defaults of the configuration file
// configPath (a relative image folder is taken from the current folder). Never changes
// txLogPath. Returns one of the exit codes above (not kUsage).
int ApplyTransactionLog(const std::string& txLogPath, const std::string& configPath);

}  // namespace lum::tagwriter
