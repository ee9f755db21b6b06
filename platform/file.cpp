// File helpers: locks, whole writes and reads, and the atomic replacement of a file.
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace lum {
namespace {

// Returns 0 or the errno of a failed close, so a write error that is reported only at close is not
// lost.
int CloseChecked(int fd) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

// Splits a path at its last slash into folder and name: "a/b" gives {"a", "b"}, "/x" gives {"/",
// "x"} and a bare "x" gives {".", "x"}.
std::pair<std::string, std::string> SplitFolder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Flushes a folder's entries to disk so that a rename inside it survives a crash; returns 0 or an
// errno.
int SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the rename itself has been done.
    return error == EINVAL || error == EROFS ? 0 : error;
}

}  // namespace

// The constructor never throws: on any failure fd_ ends at -1 and error_ holds the errno, so
// Held() and Error() tell the caller what happened.
FileLock::FileLock(const std::string& path, Wait wait) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock needs no write access, so a descriptor opened only for reading still takes the
    // exclusive lock.
    if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a read-only lock file
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    const int operation = LOCK_EX | (wait == Wait::DontBlock ? LOCK_NB : 0);
    // A signal during a blocking wait restarts the wait; any other failure (EWOULDBLOCK with
    // DontBlock) closes the file, so no descriptor is left open.
    while (::flock(fd_, operation) != 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

FileLock::~FileLock() { Release(); }

// The source gives up its descriptor and is left at -1, so only one object ever closes it; its
// error_ is copied.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Releasing first drops any lock this object already held before it takes over the
        // other's.
        Release();
        fd_ = std::exchange(other.fd_, -1);
        error_ = other.error_;
    }
    return *this;
}

// A second call does nothing, because fd_ is -1 afterwards; the destructor after an explicit
// Release closes nothing.
void FileLock::Release() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    fd_ = -1;
}

// Loops because write may take fewer bytes than asked; each pass drops the bytes taken from the
// front of data.
int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing and reports no error would loop forever, so it is reported as
        // EIO instead.
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

size_t AppendWholeLines(int fd, std::string_view lines) {
    size_t done = 0;
    while (done < lines.size()) {
        const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Any failure (EAGAIN included) or a zero-byte write stops the loop, leaving done at the
        // bytes that reached the file.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == lines.size()) return 0;
    // Finds the end of the last whole line written by searching back from the last byte written:
    // with "ab\ncd\n" and done = 4, lastEnd is 2 and kept is 3, so one byte of "cd" is torn.
    const size_t lastEnd = done == 0 ? std::string_view::npos : lines.rfind('\n', done - 1);
    size_t kept = lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
    if (done > kept) {
        // With O_APPEND the offset after the write is the file's end, so truncating to the end
        // minus the torn bytes (4 - 3 = 1 here) removes just the partial line.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd, end - static_cast<off_t>(done - kept)) != 0) {
            // It cannot be taken back (a pipe): the line is finished instead, if it can be.
            const size_t lineEnd = lines.find('\n', done);
            const size_t after = lineEnd == std::string_view::npos ? lines.size() : lineEnd + 1;
            // In the example the rest of the line is "d\n"; once it is written, kept becomes 6 and
            // no line counts as lost.
            if (WriteAll(fd, lines.substr(done, after - done)) == 0) kept = after;
        }
    }
    // Everything after kept is lost: "cd\n" counts 1, and a final piece without '\n' also counts
    // as a line.
    const std::string_view lost = lines.substr(kept);
    size_t count = static_cast<size_t>(std::count(lost.begin(), lost.end(), '\n'));
    if (!lost.empty() && lost.back() != '\n') ++count;
    return count;
}

int ReadWholeFile(const std::string& path, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    // The size is only a hint for reserve; reading goes on until read returns 0, so a file that
    // grows or shrinks meanwhile is read as it is.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    char buffer[1 << 16];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // On a read error the part already read is discarded, so out never holds a silent prefix.
    if (error != 0) out.clear();
    return error;
}

BufferedReader::~BufferedReader() { Close(); }

// Resets the window as well, so no bytes of a previous file stay readable after a reopen.
void BufferedReader::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    begin_ = end_ = 0;
}

int BufferedReader::Open(const std::string& path) {
    Close();
    error_ = 0;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return error_ = errno;
    struct stat st;
    // open with O_RDONLY succeeds on a folder; this check reports EISDIR from Open itself.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        Close();
        return error_ = EISDIR;
    }
    // Starts at 64 KiB; Fill doubles the buffer when unread bytes fill it.
    buffer_.resize(1 << 16);
    return 0;
}

// Returns true when new bytes arrived and false at the end of input or on an error; a read error
// stays in error_, so every later Fill also returns false.
bool BufferedReader::Fill() {
    if (fd_ < 0 || error_ != 0) return false;
    // Moves the unread window begin_..end_ to the front, so the next read appends right after it.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // A buffer full of unread bytes (one line longer than the buffer) is doubled, so the read has
    // room.
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error_ = errno;
        if (n <= 0) return false;
        end_ += static_cast<size_t>(n);
        return true;
    }
}

bool BufferedReader::ReadLine(std::string& line, size_t maxLength) {
    std::string_view view;
    if (!ReadLine(view, maxLength)) return false;
    line.assign(view);
    return true;
}

// The view points into buffer_, which Fill may move or reallocate, so it holds only until the next
// read.
bool BufferedReader::ReadLine(std::string_view& line, size_t maxLength) {
    for (;;) {
        const size_t available = end_ - begin_;
        const char* start = buffer_.data() + begin_;
        // Searches at most maxLength bytes: with maxLength 4 and "abcdefg\n" unread, no '\n' is
        // found in "abcd", so "abcd" is returned as a piece and the next call returns "efg".
        const void* feed = std::memchr(start, '\n', std::min(available, maxLength));
        if (feed != nullptr) {
            const size_t length = static_cast<size_t>(static_cast<const char*>(feed) - start);
            line = std::string_view(start, length);
            // The +1 steps over the line feed, which the returned line does not include.
            begin_ += length + 1;
            return true;
        }
        if (available >= maxLength) {
            line = std::string_view(start, maxLength);
            begin_ += maxLength;
            return true;
        }
        // At the end of input the bytes left without a final '\n' still form a last line; the
        // result is false only once nothing is left.
        if (!Fill()) {
            if (end_ == begin_) return false;
            line = std::string_view(buffer_.data() + begin_, end_ - begin_);  // unended
            begin_ = end_;
            return true;
        }
    }
}

// Copies from the buffer first, then refills; a short count means the end of input or a read error
// (see Error()).
size_t BufferedReader::Read(char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (begin_ == end_ && !Fill()) break;
        const size_t n = std::min(size - done, end_ - begin_);
        std::memcpy(data + done, buffer_.data() + begin_, n);
        begin_ += n;
        done += n;
    }
    return done;
}

// Follows at most 40 links; a longer chain or a loop gives back path unchanged.
std::string ResolveLinks(const std::string& path) {
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        char target[PATH_MAX];
        // readlink does not terminate the text, so exactly n bytes are taken; one byte of the
        // buffer is held back.
        const ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
        if (n < 0) return current;  // not a link (or gone): this is the file
        std::string next(target, static_cast<size_t>(n));
        // A relative target is read from the link's folder: "/d/a" pointing to "b" becomes "/d/b".
        if (next.empty() || next[0] != '/') {
            const size_t slash = current.rfind('/');
            if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
        }
        current = std::move(next);
    }
    return path;
}

std::string ErrnoText(int error) { return std::generic_category().message(error); }

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

// The temp file is unlinked only while fd_ is open; Commit sets fd_ to -1 before it renames, so a
// committed file is never removed here.
void AtomicFileWriter::Abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temp_.c_str());
    }
    fd_ = -1;
}

int AtomicFileWriter::Open(const std::string& path) {
    Abandon();
    error_ = 0;
    // Following links first puts the temp file beside the real file, so the rename stays within
    // one folder and replaces the target instead of the link.
    target_ = ResolveLinks(path);
    // The pid and a counter keep concurrent writers, in this process or another, apart;
    // O_EXCL never reuses a leftover from a crashed run.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = target_ + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ >= 0) return 0;
        // Only a name clash tries the next number; any other errno ends the loop, and after 100
        // clashes EEXIST is returned.
        if (errno != EEXIST) break;
    }
    return error_ = errno;
}

// The first failure sticks in error_: later writes do nothing, and Commit refuses to rename a
// partial file.
int AtomicFileWriter::Write(std::string_view data) {
    if (fd_ < 0) return error_ != 0 ? error_ : EBADF;
    if (error_ == 0) error_ = WriteAll(fd_, data);
    return error_;
}

int AtomicFileWriter::Commit() {
    if (fd_ < 0) return error_ != 0 ? error_ : EBADF;
    int error = error_;
    // Calls fsync before the rename, so the data is on disk before its name replaces the old file.
    if (error == 0 && ::fsync(fd_) != 0) error = errno;
    const int closeError = CloseChecked(fd_);
    fd_ = -1;
    // A failed close counts too, as close can report a write that did not reach the disk.
    if (error == 0) error = closeError;
    if (error == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) error = errno;
    // On any failure the temp file is removed and the old file keeps its content.
    if (error != 0) {
        ::unlink(temp_.c_str());
        return error_ = error;
    }
    // Once the rename has succeeded, the only error left to report is the folder sync; the new
    // content is in place either way.
    return error_ = SyncFolder(SplitFolder(target_).first);
}

// For "db", "db.tmp.123.4" matches; "db.tmp.12", "db.tmp..4", "db.tmp.12." and "db.tmp.1.2.3" do
// not, as exactly one dot must split two non-empty runs of digits.
bool IsTempFileOf(std::string_view tempName, std::string_view fileName) {
    if (tempName.size() <= fileName.size() + 5 || tempName.substr(0, fileName.size()) != fileName ||
        tempName.substr(fileName.size(), 5) != ".tmp.")
        return false;
    std::string_view rest = tempName.substr(fileName.size() + 5);
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return false;
    for (size_t i = 0; i < rest.size(); ++i)
        if (i != dot && (rest[i] < '0' || rest[i] > '9')) return false;
    return true;
}

void RemoveStaleTempFiles(const std::string& path) {
    const auto [folder, name] = SplitFolder(ResolveLinks(path));
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (!IsTempFileOf(entry->d_name, name)) continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW examines the entry itself, so only regular files are unlinked; a
        // link or folder with a matching name stays.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// The writer's destructor removes the temp file on every failure path.
bool WriteFileAtomically(const std::string& path, std::string_view content,
                         std::string& errorText) {
    AtomicFileWriter writer;
    int error = writer.Open(path);
    if (error == 0) error = writer.Write(content);
    if (error == 0) error = writer.Commit();
    // errorText is left as it was on success.
    if (error != 0) errorText = ErrnoText(error);
    return error == 0;
}

}  // namespace lum
