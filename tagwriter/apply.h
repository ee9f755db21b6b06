// The tag writer's run: applies every line of "tx.log" that no run has applied yet to its
// image, and logs what it skipped in "tagwriter.log" beside the transaction log.
#pragma once

#include <string>

namespace lum::tagwriter {

// Exit codes of a run.
inline constexpr int kApplied = 0;    // every new line applied or skipped with a log line
inline constexpr int kCannotRun = 1;  // the state file or the log could not be used
inline constexpr int kUsage = 2;      // wrong command line

// The state file that remembers how far txLogPath has been applied.
std::string ProgressPath(const std::string& txLogPath);
// The tag writer's own log, in the folder of txLogPath.
std::string TagWriterLogPath(const std::string& txLogPath);

// One run over txLogPath with the GPS defaults of the configuration file configPath. Never
// changes txLogPath. Returns kApplied or kCannotRun.
int ApplyTransactionLog(const std::string& txLogPath, const std::string& configPath);

}  // namespace lum::tagwriter
