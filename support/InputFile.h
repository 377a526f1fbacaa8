// Reading a file a user hands over (the firmware image, the settings file)
// without ever waiting for it. What the path names is looked at before it is
// opened, and only a regular file is opened: a named pipe would block the
// open until a writer came, a device may act on being opened, a directory
// has no bytes. The open itself cannot wait either (O_NONBLOCK), and the
// opened descriptor is looked at again, so a pipe or device put in the
// file's place between the look and the open is refused as well.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace velk {

enum class FileKind {
    Missing,  // nothing there, or it cannot be looked at
    Regular,
    Directory,
    Fifo,
    Socket,
    CharacterDevice,
    BlockDevice,
    SymlinkLoop,
    Other,
};

// "a regular file", "a directory", "a named pipe (FIFO)", "a socket", ...
const char* FileKindName(FileKind kind);

// What `path` names, symbolic links followed; nothing is opened. When it is
// Missing, `*error` (if given) holds the reason as an errno value.
FileKind InspectPath(const std::string& path, int* error = nullptr);

// A regular file open for reading. Move-only; closes its descriptor.
class InputFile {
public:
    enum class Status {
        Opened,
        OpenFailed,    // missing, not permitted, a symbolic link loop...: error()
        StatusFailed,  // the opened descriptor's status could not be read: error()
        NotRegular,    // a directory, pipe, socket or device: kind()
    };
    enum class ReadStatus {
        Complete,
        ReadFailed,  // error()
        Changed,     // its size or modification time moved while it was read
    };

    static InputFile Open(const std::string& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    Status status() const { return status_; }
    FileKind kind() const { return kind_; }
    int error() const { return error_; }
    // The size its status gave at the open.
    int64_t size() const { return size_; }

    // Hands every byte to `chunk`, in order, up to the end of the file; then
    // checks that the file is still what was opened. A file rewritten or
    // grown while it was read gives Changed, whatever was handed over.
    ReadStatus ReadAll(const std::function<void(std::span<const uint8_t>)>& chunk);

private:
    InputFile() = default;

    int fd_ = -1;
    Status status_ = Status::OpenFailed;
    FileKind kind_ = FileKind::Missing;
    int error_ = 0;
    int64_t size_ = 0;
    int64_t modifiedNs_ = 0;
};

}  // namespace velk
