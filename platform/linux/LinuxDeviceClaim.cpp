// DeviceClaim on Linux: a Unix socket bound to a name in the abstract
// namespace, which every user's processes share and which no file stands
// for. Binding a taken name fails, and the system frees the name when the
// socket closes, also when its process is killed. A refused taker connects
// to the holder's socket (which listens, and never accepts) and reads the
// holder's process and user from the connection's credentials.
#include "platform/DeviceClaim.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace velk {
namespace {

// The socket address of `key`: "\0velk-update-device:" then the key, cut to
// the address's size (a cut key still names one device in practice: port
// names differ early).
sockaddr_un AddressOf(std::string_view key, socklen_t* length)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = std::string("velk-update-device:") + std::string(key);
    const size_t room = sizeof address.sun_path - 1;
    if (name.size() > room)
        name.resize(room);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

}  // namespace

DeviceClaim DeviceClaim::Take(std::string_view key)
{
    DeviceClaim claim;
    socklen_t length = 0;
    const sockaddr_un address = AddressOf(key, &length);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        claim.error_ = errno;
        return claim;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::listen(fd, 16) == 0) {
        claim.handle_ = fd;
        claim.status_ = Status::Taken;
        return claim;
    }
    const int error = errno;
    ::close(fd);
    if (error != EADDRINUSE) {
        claim.error_ = error;
        return claim;
    }
    claim.status_ = Status::Held;
    // Who holds it: the credentials of the listening socket.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe >= 0) {
        if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
            errno == EINPROGRESS) {
            ucred credentials{};
            socklen_t size = sizeof credentials;
            if (::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                credentials.pid > 0)
                claim.holder_ = Holder{credentials.pid, credentials.uid};
        }
        ::close(probe);
    }
    return claim;
}

DeviceClaim::DeviceClaim(DeviceClaim&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), status_(other.status_),
      holder_(std::move(other.holder_)), error_(other.error_)
{
}

DeviceClaim& DeviceClaim::operator=(DeviceClaim&& other) noexcept
{
    if (this != &other) {
        if (handle_ >= 0)
            ::close(handle_);
        handle_ = std::exchange(other.handle_, -1);
        status_ = other.status_;
        holder_ = std::move(other.holder_);
        error_ = other.error_;
    }
    return *this;
}

DeviceClaim::~DeviceClaim()
{
    if (handle_ >= 0)
        ::close(handle_);
}

std::optional<std::string> UserName(unsigned uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return std::string(found->pw_name);
}

}  // namespace velk
