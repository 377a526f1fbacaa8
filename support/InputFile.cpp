/*
 * Opens a path for reading only when it is a regular file, and reads it whole while checking that
 * it did not change underneath. Open checks the path with stat before opening it, opens it
 * non-blocking, checks the descriptor again with fstat, and then switches it back to blocking
 * reads. The size and modification time from that fstat are kept and compared after ReadAll
 * reaches the end of the file. Each object owns one descriptor: the move operations hand it over
 * and leave -1 behind, so exactly one destructor closes it.
 */
#include "support/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velk {
namespace {

// Tests the file type bits of the mode in turn; a type that none of the tests matches becomes
// Other.
FileKind KindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return FileKind::Regular;
    if (S_ISDIR(mode))
        return FileKind::Directory;
    if (S_ISFIFO(mode))
        return FileKind::Fifo;
    if (S_ISSOCK(mode))
        return FileKind::Socket;
    if (S_ISCHR(mode))
        return FileKind::CharacterDevice;
    if (S_ISBLK(mode))
        return FileKind::BlockDevice;
    return FileKind::Other;
}

// Folds seconds and nanoseconds into one count so that two modification times compare exactly,
// e.g. 3 s and 500 ns give 3000000500.
int64_t ModifiedNs(const struct stat& status)
{
    return static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

}  // namespace

// Returns a phrase that reads after "is". Other breaks out of the switch and shares the final
// return with any value outside the enumeration.
const char* FileKindName(FileKind kind)
{
    switch (kind) {
    case FileKind::Missing: return "missing";
    case FileKind::Regular: return "a regular file";
    case FileKind::Directory: return "a directory";
    case FileKind::Fifo: return "a named pipe (FIFO)";
    case FileKind::Socket: return "a socket";
    case FileKind::CharacterDevice: return "a character device";
    case FileKind::BlockDevice: return "a block device";
    case FileKind::SymlinkLoop: return "a symbolic link loop";
    case FileKind::Other: break;
    }
    return "not a regular file";
}

// stat follows symbolic links, so a dangling link reports Missing. ELOOP gives SymlinkLoop, and
// every other failure, permission denied included, gives Missing.
FileKind InspectPath(const std::string& path, int* error)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (error)
            *error = errno;
        return errno == ELOOP ? FileKind::SymlinkLoop : FileKind::Missing;
    }
    return KindOf(status.st_mode);
}

// Always returns an object, so the caller must look at status(). Each early return leaves the
// fields that were already set, and status_ keeps its default OpenFailed until a later step
// chooses otherwise.
InputFile InputFile::Open(const std::string& path)
{
    InputFile file;
    int error = 0;
    file.kind_ = InspectPath(path, &error);
    if (file.kind_ == FileKind::Missing || file.kind_ == FileKind::SymlinkLoop) {
        file.error_ = error;
        return file;
    }
    // A non-regular kind is refused before any open, so at this stage a pipe or device is never
    // opened.
    if (file.kind_ != FileKind::Regular) {
        file.status_ = Status::NotRegular;
        return file;
    }

    // Whatever sits at the path by now, the open returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // The path can vanish or change between stat and open, so this failure is classified the same
    // way as a stat failure. status_ stays OpenFailed.
    if (fd < 0) {
        file.error_ = errno;
        file.kind_ = errno == ELOOP ? FileKind::SymlinkLoop : FileKind::Missing;
        return file;
    }
    // The descriptor is stored before the remaining checks, so the destructor closes it on every
    // later early return.
    file.fd_ = fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        file.error_ = errno;
        file.status_ = Status::StatusFailed;
        return file;
    }
    // kind_ is overwritten with what the descriptor really is, which catches something swapped in
    // after the stat.
    file.kind_ = KindOf(status.st_mode);
    if (file.kind_ != FileKind::Regular) {
        file.status_ = Status::NotRegular;
        return file;
    }
    // Reads of a regular file block as reads of a file do.
    const int flags = ::fcntl(fd, F_GETFL);
    // Writes back the flags just read, minus O_NONBLOCK. If either call fails, the result is
    // StatusFailed and the object still holds the descriptor.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        file.error_ = errno;
        file.status_ = Status::StatusFailed;
        return file;
    }
    // Both values come from the same fstat of the open descriptor and form the baseline that
    // ReadAll compares against.
    file.size_ = status.st_size;
    file.modifiedNs_ = ModifiedNs(status);
    file.status_ = Status::Opened;
    return file;
}

// std::exchange leaves -1 in the source, so the moved-from destructor does not close the
// descriptor.
InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      status_(other.status_),
      kind_(other.kind_),
      error_(other.error_),
      size_(other.size_),
      modifiedNs_(other.modifiedNs_)
{
}

InputFile& InputFile::operator=(InputFile&& other) noexcept
{
    // Without this check a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
        kind_ = other.kind_;
        error_ = other.error_;
        size_ = other.size_;
        modifiedNs_ = other.modifiedNs_;
    }
    return *this;
}

InputFile::~InputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Refuses anything but an Opened file, reporting EBADF. Otherwise it reads to the end of the file
// and then checks the file against what Open saw.
InputFile::ReadStatus InputFile::ReadAll(const std::function<void(std::span<const uint8_t>)>& chunk)
{
    if (status_ != Status::Opened) {
        error_ = EBADF;
        return ReadStatus::ReadFailed;
    }
    // This 64 KiB buffer lives on the stack. Each span handed to chunk points into it and is
    // overwritten by the next read, so chunk must copy what it keeps.
    uint8_t buffer[65536];
    int64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        // A read interrupted by a signal is retried and does not count as a failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error_ = errno;
            return ReadStatus::ReadFailed;
        }
        if (got == 0)
            break;
        total += got;
        chunk({buffer, static_cast<size_t>(got)});
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        error_ = errno;
        return ReadStatus::ReadFailed;
    }
    // Each bytes is already handed to chunk at this point. For example, a file opened at 1000
    // bytes and cut to 900 during the read gives total 900 and Changed. A rewrite that keeps the
    // size but moves the modification time also gives Changed.
    if (total != size_ || status.st_size != size_ || ModifiedNs(status) != modifiedNs_)
        return ReadStatus::Changed;
    return ReadStatus::Complete;
}

}  // namespace velk
