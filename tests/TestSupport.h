// Shared scaffolding of the unit tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/Log.h"

namespace velk::test {

// Collects the log lines written during its life instead of printing them.
class LogCapture {
public:
    LogCapture()
    {
        previous_ = SetLogSink([this](std::string_view text) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    ~LogCapture() { SetLogSink(std::move(previous_)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogSink previous_;
};

}  // namespace velk::test

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "Common/Update/Dialect.h"
#include "Common/Update/Midi.h"
#include "platform/virtual/VirtualMidi.h"
#include "support/Clock.h"

namespace velk::test {

// velk.ini for one device of each dialect, both writing image.bin.
inline constexpr char kBothDialectsSettings[] =
    "[midi]\nVelk VX1=vx1\nVelk QR7=qr7\n"
    "[vx1]\nbinfile=image.bin\nversion=2.4.1\npid=01A1\n"
    "[qr7]\ntitle=Velk:QR7 Firmware Update\nbinfile=image.bin\nversion=1.6.0\npid=01A7\n";

// The model of each dialect in kBothDialectsSettings.
constexpr const char* BothDialectsModel(DialectKind dialect)
{
    return dialect == DialectKind::QR7 ? "Velk QR7" : "Velk VX1";
}

using Bytes = std::vector<uint8_t>;

// A device that records every packet it receives and answers each with
// whatever `reply` returns (nothing when it is empty or returns no bytes).
class ScriptedDevice : public VirtualDevice {
public:
    std::function<Bytes(std::span<const uint8_t> packet)> reply;
    EmitOptions replyOptions;

    void Receive(std::span<const uint8_t> packet, const DeviceLink& link) override
    {
        Bytes answer;
        {
            std::lock_guard lock(mutex_);
            packets_.emplace_back(packet.begin(), packet.end());
        }
        if (reply)
            answer = reply(packet);
        if (!answer.empty())
            link.Emit(answer, replyOptions);
    }
    std::vector<Bytes> packets() const
    {
        std::lock_guard lock(mutex_);
        return packets_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> packets_;
};

// The model name `midi` lists for `endpoint`; empty when it lists none.
inline std::string ListedModel(MidiServices& midi, MidiObject endpoint)
{
    for (const MidiEndpoint& listed : midi.Endpoints())
        if (endpoint != 0 && listed.handle == endpoint)
            return listed.model.value_or("");
    return {};
}

// The device at `destination` and `source` as discovery gives it, without
// settings: its model is the destination's.
inline FoundDevice DeviceAt(MidiServices& midi, MidiObject destination, MidiObject source)
{
    FoundDevice device;
    device.model = ListedModel(midi, destination != 0 ? destination : source);
    device.handle = device.port = device.model;
    device.destination = destination;
    device.source = source;
    return device;
}

// The first destination and the first source whose model is `model` (0
// where there is none): how a device published under that name (a
// DeviceServer's) appears to hosts.
inline VirtualMidi::DeviceEndpoints EndpointsNamed(MidiServices& midi, std::string_view model)
{
    VirtualMidi::DeviceEndpoints found;
    for (const MidiEndpoint& endpoint : midi.Endpoints()) {
        MidiObject& first = endpoint.kind == MidiEndpoint::Kind::Destination ? found.destination
                                                                               : found.source;
        if (first == 0 && endpoint.handle != 0 && endpoint.model == model)
            first = endpoint.handle;
    }
    return found;
}

// Virtual time, the virtual backend in inline mode and a captured log, for
// deterministic tests of the transport and the Updater.
class VirtualMidiTest : public ::testing::Test {
protected:
    // Opens the client and a connection to the device at `destination` and
    // `source` (0: none); the test fails when it cannot be opened.
    MidiConnection& Connect(MidiObject destination, MidiObject source)
    {
        if (!client)
            client = MidiClient::Open(midi);
        EXPECT_NE(client, nullptr);
        link = MidiConnection::Open(midi, client ? client->handle() : 0, clock,
                                    DeviceAt(midi, destination, source));
        EXPECT_NE(link, nullptr);
        if (!link)
            link = MidiConnection::Unbound(clock);
        return *link;
    }
    MidiConnection& Connect(const VirtualMidi::DeviceEndpoints& ends)
    {
        return Connect(ends.destination, ends.source);
    }

    VirtualClock clock{1000};
    ScopedClock installedClock{clock};
    LogCapture log;
    VirtualMidi midi{VirtualMidi::Delivery::Inline, &clock};
    std::unique_ptr<MidiClient> client;
    std::unique_ptr<MidiConnection> link;  // goes before the client and the backend
};

}  // namespace velk::test

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Common/Update/iUpdate.h"

namespace velk::test {

// Every report of an update, in order, as text: "message: ...",
// "progress: <value>", "finished: <code> <text>", "connected: <code> <cur> <offered>",
// "search: <code> <device>". Progress values are also kept as numbers, and
// the tick (GetTickMs) of every report.
class UpdateRecorder : public iUpdate {
public:
    void searchEnded(const char* device, int32_t result) override
    {
        Add("search: " + std::to_string(result) + " " + (device ? device : "(none)"));
    }
    void connectedVersion(const char* current, const char* offered, int32_t result) override
    {
        Add("connected: " + std::to_string(result) + " " + (current ? current : "(none)") + " " +
            (offered ? offered : "(none)"));
    }
    void uploadMessage(const char* message) override { Add(std::string("message: ") + message); }
    void uploadProgress(double progress) override
    {
        std::lock_guard lock(mutex_);
        progress_.push_back(progress);
        progressAtMs_.push_back(GetTickMs());
        events_.push_back("progress");
    }
    void uploadFinished(const char* message, int32_t result) override
    {
        Add("finished: " + std::to_string(result) + " " + message);
    }

    // The reports other than progress, in order.
    std::vector<std::string> Reports() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> reports;
        for (const std::string& event : events_)
            if (event != "progress")
                reports.push_back(event);
        return reports;
    }
    // Every report, progress included (as "progress").
    std::vector<std::string> Events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<double> Progress() const
    {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    // The tick of each progress report, in the order of Progress().
    std::vector<uint32_t> ProgressTimes() const
    {
        std::lock_guard lock(mutex_);
        return progressAtMs_;
    }
    // The tick of the first report `report` (as Reports() shows it); fails
    // the test and gives 0 when there was none.
    uint32_t TimeOf(const std::string& report) const
    {
        std::lock_guard lock(mutex_);
        for (const auto& [event, atMs] : timed_)
            if (event == report)
                return atMs;
        ADD_FAILURE() << "no report \"" << report << "\"";
        return 0;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
        progress_.clear();
        progressAtMs_.clear();
        timed_.clear();
    }

private:
    void Add(std::string event)
    {
        std::lock_guard lock(mutex_);
        timed_.emplace_back(event, GetTickMs());
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<double> progress_;
    std::vector<uint32_t> progressAtMs_;
    std::vector<std::pair<std::string, uint32_t>> timed_;
};

// A temporary folder of its own (mkdtemp, so that runs side by side never
// share one), removed with the object.
class ResourceFolder {
public:
    explicit ResourceFolder(const std::string& name)
    {
        std::string pattern =
            (std::filesystem::path(::testing::TempDir()) / (name + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        path_ = pattern;
    }
    ~ResourceFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    ResourceFolder(const ResourceFolder&) = delete;
    ResourceFolder& operator=(const ResourceFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void Write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path_ / name, std::ios::binary) << text;
    }
    void Write(const std::string& name, const Bytes& bytes) const
    {
        std::ofstream(path_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

private:
    std::filesystem::path path_;
};

// A named pipe at `path` that nothing writes to or reads from. Should the
// code under test ever open it in a way that waits, the wait ends after a
// while: the pipe is then opened for both ends and closed again, so the
// test goes on (and fails on what it finds) instead of hanging. Nothing is
// timed: the bound only keeps a regression from stalling the suite.
class UnattendedFifo {
public:
    explicit UnattendedFifo(std::filesystem::path path) : path_(std::move(path))
    {
        if (::mkfifo(path_.c_str(), 0600) != 0)
            ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
        releaser_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (done_.wait_for(lock, std::chrono::seconds(20), [this] { return finished_; }))
                return;
            ADD_FAILURE() << "something waited on the named pipe " << path_;
            const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        });
    }
    ~UnattendedFifo()
    {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        releaser_.join();
    }
    UnattendedFifo(const UnattendedFifo&) = delete;
    UnattendedFifo& operator=(const UnattendedFifo&) = delete;

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread releaser_;
};

// A listening Unix socket at `path` (bound, so the name exists as a socket).
class UnixSocketFile {
public:
    explicit UnixSocketFile(const std::filesystem::path& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = path.string();
        if (fd_ < 0 || name.size() >= sizeof address.sun_path) {
            ADD_FAILURE() << "cannot make a socket at " << name;
            return;
        }
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "bind " << name << ": " << std::strerror(errno);
    }
    ~UnixSocketFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UnixSocketFile(const UnixSocketFile&) = delete;
    UnixSocketFile& operator=(const UnixSocketFile&) = delete;

private:
    int fd_ = -1;
};

// Image bytes that differ from block to block and are never all 0xFF.
inline Bytes PatternImage(size_t size, uint32_t seed = 1)
{
    Bytes image(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint8_t& byte : image) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(x >> 16);
    }
    return image;
}

// What a standard-dialect device's flash must hold after writing `image`:
// the image padded with 0xFF to whole 256-byte blocks (an image that ends on
// a block boundary gets one more block of fill), at most the 0x1E000 bytes
// of the flash, passed through the keystream; 0xFF beyond.
inline Bytes ExpectedStandardFlash(const Bytes& image)
{
    constexpr size_t kFlash = 0x1E000;
    const size_t blocks = std::min<size_t>(image.size() / 256 + 1, kFlash / 256);
    Bytes flash(kFlash, 0xFF);
    uint32_t state = 0x3A5C7E91;
    for (size_t i = 0; i < blocks * 256; ++i) {
        const uint8_t key = static_cast<uint8_t>(state >> 10);
        state = (state & 1) ? (state >> 1) ^ 0xB9689167u : state >> 1;
        flash[i] = static_cast<uint8_t>((i < image.size() ? image[i] : 0xFF) ^ key);
    }
    return flash;
}

// Known checksums of whole standard-dialect images: the image checksum
// over the blocks an upload of PatternImage(imageSize) writes (none for
// imageSize 0: an erased flash).
struct KnownImageChecksum {
    const char* name;
    size_t imageSize;
    uint32_t checksum;
};
inline constexpr KnownImageChecksum kKnownImageChecksums[] = {
    {"NothingWritten", 0, 0xF6ECEB6C},
    {"ThreeBlocks", 512, 0xF46AD92A},
    {"FourBlocks", 1000, 0xF065ACC5},
    {"WholeFlash", 0x1E000, 0x5EB7F857},
};
// The bytes an upload of that image writes: whole blocks from address 0.
inline Bytes WrittenBlocks(const KnownImageChecksum& known)
{
    if (known.imageSize == 0)
        return {};
    const size_t blocks = std::min<size_t>(known.imageSize / 256 + 1, 0x1E000 / 256);
    Bytes flash = ExpectedStandardFlash(PatternImage(known.imageSize));
    flash.resize(blocks * 256);
    return flash;
}

// Sets (or, for nullptr, removes) an environment variable for its life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        Set(value);
    }
    ~ScopedVariable() { Set(old_ ? old_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void Set(const char* value)
    {
        if (value)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
    }

    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace velk::test
