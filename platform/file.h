// File helpers every writer shares: one whole-file lock, one write-all, the atomic file write
// (temp file, fsync, rename, fsync of the folder) and whole-file reads without mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lum {

// An exclusive flock on a file, held from construction until destruction. The file is opened
// close-on-exec and created when missing (mode 0644).
class FileLock {
public:
    enum class Wait { Block, DontBlock };

    FileLock() = default;
    explicit FileLock(const std::string& path, Wait wait = Wait::Block);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool Held() const { return fd_ >= 0; }
    // The errno of a failed open or lock (EWOULDBLOCK: another holder), 0 when held.
    int Error() const { return error_; }
    void Release();

private:
    int fd_ = -1;
    int error_ = 0;
};

// Writes every byte, retrying short writes and EINTR. Returns 0, or the errno of the failure.
[[nodiscard]] int WriteAll(int fd, std::string_view data);
// Appends lines, each ending in '\n', to a file opened with O_APPEND, each one whole or not at
// all: a write cut short (a full disk) is taken back to the start of its line, so the next
// line written does not join a torn one. Returns how many lines were not written.
[[nodiscard]] size_t AppendWholeLines(int fd, std::string_view lines);

// Reads a whole file into out through read(2): a file that shrinks meanwhile reads short
// instead of faulting as a mapping would. Returns 0, or the errno (a folder gives EISDIR).
[[nodiscard]] int ReadWholeFile(const std::string& path, std::string& out);

// Reads a file in order through a buffer: lines for the catalogue's old records, blocks for
// comparing it. Read errors end the input and are kept in Error().
class BufferedReader {
public:
    BufferedReader() = default;
    ~BufferedReader();
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    // Returns 0, or the errno (a folder gives EISDIR on the first read).
    [[nodiscard]] int Open(const std::string& path);
    void Close();
    // The next line without its line feed; a line longer than maxLength arrives in pieces of
    // maxLength bytes, each as a line of its own. False at the end of the input.
    bool ReadLine(std::string& line, size_t maxLength);
    // The same without a copy: line points into the buffer until the next read.
    bool ReadLine(std::string_view& line, size_t maxLength);
    // Up to size bytes (fewer only at the end); returns how many.
    size_t Read(char* data, size_t size);
    int Error() const { return error_; }

private:
    bool Fill();

    int fd_ = -1;
    int error_ = 0;
    std::string buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// The file that path names after following symbolic links, so a writer replaces the link's
// target and keeps the link. path itself when it is no link (or on a loop of links).
std::string ResolveLinks(const std::string& path);

// The text of an errno value.
std::string ErrnoText(int error);

// A whole-file replacement written piece by piece: a temp file beside the file (after links
// are followed) that Commit fsyncs and renames over it, then fsyncs the folder. Without a
// Commit, the temp file is removed.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Returns 0, or the errno of the failure.
    [[nodiscard]] int Open(const std::string& path);
    [[nodiscard]] int Write(std::string_view data);
    [[nodiscard]] int Commit();
    void Abandon();

private:
    std::string target_;
    std::string temp_;
    int fd_ = -1;
    int error_ = 0;
};

// The temp files of path's writers are named path + ".tmp." + pid + "." + number.
bool IsTempFileOf(std::string_view tempName, std::string_view fileName);
// Removes the temp files of path left by writers that were killed. Only safe while holding
// the lock that every writer of path takes.
void RemoveStaleTempFiles(const std::string& path);

// Writes a whole file through AtomicFileWriter. On failure the old file stays and errorText
// says why.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::string_view content,
                                       std::string& errorText);

}  // namespace lum
