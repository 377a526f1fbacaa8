// SystemLock on Linux: an exclusive flock(2) on the file. The lock belongs to
// the open file description, so two SystemLocks of one process exclude each
// other as two processes do.
#include "platform/SystemLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace velk {

struct SystemLock::File {
    explicit File(int descriptor) : fd(descriptor) {}
    ~File() { ::close(fd); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const int fd;
};

SystemLock::SystemLock() = default;
SystemLock::SystemLock(SystemLock&& other) noexcept = default;
SystemLock& SystemLock::operator=(SystemLock&& other) noexcept = default;
// Closing the file releases the lock. The file stays: removing it would race
// with a process that has just opened it.
SystemLock::~SystemLock() = default;

SystemLock SystemLock::Take(const std::filesystem::path& path)
{
    SystemLock lock;
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        lock.error_ = errno;
        return lock;
    }
    lock.file_ = std::make_unique<File>(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid()) {
        lock.status_ = Status::NotOwn;
        return lock;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            lock.status_ = Status::Held;
        } else {
            lock.status_ = Status::LockFailed;
            lock.error_ = error;
        }
        return lock;
    }
    lock.status_ = Status::Taken;
    return lock;
}

std::string SystemLock::Read(size_t limit) const
{
    if (!file_ || (status_ != Status::Taken && status_ != Status::Held))
        return {};
    std::string text(limit, '\0');
    const ssize_t got = ::pread(file_->fd, text.data(), limit, 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

bool SystemLock::Replace(std::string_view text)
{
    if (!file_ || status_ != Status::Taken)
        return false;
    return ::ftruncate(file_->fd, 0) == 0 &&
           ::pwrite(file_->fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

std::optional<long> SystemLock::Holder() const
{
    if (!file_ || status_ != Status::Held)
        return std::nullopt;
    struct stat status {};
    if (::fstat(file_->fd, &status) != 0)
        return std::nullopt;
    // /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234567 0 EOF", the
    // device's major and minor in hexadecimal, the inode in decimal; a line
    // with "->" after its number is a waiter, not a holder.
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long>(status.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advice, mode, pid, place;
        fields >> number >> kind;
        if (kind == "->")
            continue;
        fields >> advice >> mode >> pid >> place;
        if (kind == "FLOCK" && place == file) {
            try {
                return std::stol(pid);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace velk
