// The catalogue scan: walks the image folder, keeps the record of every unchanged image, reads
// the metadata of new and changed ones, and writes "database.dat" anew, sorted by path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cataloguer/record_table.h"
#include "core/collections.h"

namespace lum {

// Progress of a scan; written by the scan thread, read by the display.
extern std::atomic<int> ScanBusy;
extern std::atomic<int> FilesTotal;
extern std::atomic<int> RecordCount;
extern std::atomic<int> FilesScanned;
extern std::atomic<int> FilesUpdated;
extern std::atomic<int> ThumbsChecked;
extern std::atomic<int> ThumbsUpdated;
extern std::atomic<int64_t> ScanStartTime;
// 1 when the last scan failed as a whole (an image or thumbnail folder refused or unreadable,
// the catalogue not written); single images that failed do not count.
extern std::atomic<int> ScanFailed;

// The scan's collections, kept until the next scan (the thumbnail pass reads them).
extern CArrayEx<std::string> FieldKeys;
extern RecordTable RecordMap;  // path -> fields 1..47, each with its '|'
// The new catalogue's paths, in file order: views into RecordMap.
extern CArrayEx<std::string_view> ScanPaths;
// Parallel to ScanPaths when the scan made them: the paths' ids in RecordMap, so the thumbnail
// pass reads each record without looking its path up.
extern std::vector<RecordTable::Id> ScanIds;
// Folders (ending in '/') below the image folder that the walk could not list: their old
// records were kept unread, and the thumbnail pass leaves their thumbnails alone.
extern CArrayEx<std::string> UnlistedFolders;
// Parallel to ScanPaths: 1 where the image had a record and its metadata was read again in
// this scan (it changed), so its thumbnail is made again whatever its file time says.
extern std::vector<unsigned char> ScanPathsReadAgain;
// Set by a scan that met the thumbnail folder (by device and inode) inside the image folder;
// the thumbnail pass then refuses the layout.
extern std::atomic<bool> ThumbFolderInImageTree;
// Threads that walk the image folder; 0 (the default) follows the usable processors.
extern unsigned ScanWalkers;

// Starts the scan thread into thread and returns at once; scanDone runs on the scan thread once
// the scan has ended (the shell hands it to its main loop). The caller owns the thread and joins
// it; a thread of an earlier scan is joined first. False when the thread cannot be started.
bool StartScanThread(std::thread& thread, std::function<void()> scanDone);
// The scan thread's procedure.
void StartScanWrap(const std::function<void()>& scanDone);
// The catalogue step; false when it stopped without writing (the image folder unreadable).
bool BuildCatalogue();
// The thumbnail pass.
void MakeThumbnails();
// Whether an image path lies below one of UnlistedFolders.
bool InUnlistedFolder(std::string_view path);

}  // namespace lum
