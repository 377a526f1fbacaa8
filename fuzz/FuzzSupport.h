// Shared scaffolding of the fuzz targets: failing loudly, reading an input's
// control bytes, quiet logging, and reference decoders written from the
// documented reply layouts, independently of the engine's own code, to
// compare the engine's answers with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Common/Update/Midi.h"
#include "support/Log.h"

namespace velk::fuzz {

using Bytes = std::vector<uint8_t>;

// A property the engine must keep does not hold: report and abort, which
// libFuzzer records as a crash with the input that caused it.
[[noreturn]] inline void Fail(const char* what)
{
    std::fprintf(stderr, "velk fuzz: %s\n", what);
    std::abort();
}

inline void Require(bool holds, const char* what)
{
    if (!holds)
        Fail(what);
}

// The log goes nowhere: the targets run millions of inputs.
inline void QuietLog()
{
    SetLogSink([](std::string_view) {});
    SetOutputSink([](std::string_view) {});
}

// Reads an input from its front: control bytes (0 once it is used up), then
// the rest as data.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t Byte()
    {
        return at_ < size_ ? data_[at_++] : 0;
    }
    uint32_t Word()  // four bytes, most significant first
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | Byte();
        return value;
    }
    // Up to `count` bytes; fewer when the input ends first.
    std::span<const uint8_t> Take(size_t count)
    {
        const size_t n = std::min(count, size_ - at_);
        const std::span<const uint8_t> taken(data_ + at_, n);
        at_ += n;
        return taken;
    }
    std::span<const uint8_t> Rest() { return Take(size_ - at_); }
    bool Empty() const { return at_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A heap copy of exactly `bytes.size()` bytes, so that the address sanitizer
// sees any read or write past its end.
class ExactBuffer {
public:
    explicit ExactBuffer(size_t size) : bytes_(new uint8_t[size]), size_(size)
    {
        std::fill_n(bytes_, size_, uint8_t{0xA5});
    }
    explicit ExactBuffer(std::span<const uint8_t> bytes) : ExactBuffer(bytes.size())
    {
        std::copy(bytes.begin(), bytes.end(), bytes_);
    }
    ~ExactBuffer() { delete[] bytes_; }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;

    uint8_t* data() { return bytes_; }
    size_t size() const { return size_; }
    std::span<const uint8_t> span() const { return {bytes_, size_}; }

private:
    uint8_t* bytes_;
    size_t size_;
};

// --- the receive buffer as ProcessMidiByte documents it ---
struct RxModel {
    Bytes buffer;           // rxBuffer[0 .. rxLength)
    bool complete = false;  // rxComplete

    void Byte(uint8_t byte)
    {
        if (byte == 0xF0) {
            buffer.clear();
            complete = false;
        } else if (buffer.empty()) {
            return;
        }
        if (buffer.size() >= kRxBufferSize)
            return;
        buffer.push_back(byte);
        if (byte == 0xF7)
            complete = true;
    }
    // What ReceiveSysex takes, with no byte arriving during the wait.
    std::optional<Bytes> Take()
    {
        if (!complete)
            return std::nullopt;
        Bytes taken = buffer;
        buffer.clear();
        return taken;
    }
};

// A connection's receive state equals the model's: its length and
// completion, and with `contents` the bytes too.
inline void RequireRxMatches(MidiConnection& link, const RxModel& model, bool contents = true)
{
    Require(link.GetRxLength() == static_cast<int32_t>(model.buffer.size()), "rxLength differs");
    Require(link.GetRxComplete() == model.complete, "rxComplete differs");
    if (contents)
        Require(link.RxBytes() == model.buffer, "rxBuffer differs");
}

// --- standard dialect replies: F0 00 <command> <nibbles ...> F7 ---

// The reply up to its first 0xF7.
inline std::span<const uint8_t> BootBody(const Bytes& reply)
{
    const auto end = std::find(reply.begin(), reply.end(), uint8_t{0xF7});
    return std::span<const uint8_t>(reply).first(static_cast<size_t>(end - reply.begin()));
}

// The data byte `index` of a reply: the nibble pair at 3 + 2 * index.
inline std::optional<uint8_t> BootDataByte(std::span<const uint8_t> body, size_t index)
{
    const size_t high = 3 + 2 * index;
    if (high + 1 >= body.size())
        return std::nullopt;
    if (body[high] > 0x0F || body[high + 1] > 0x0F)
        return std::nullopt;
    return static_cast<uint8_t>(body[high] * 16 + body[high + 1]);
}

inline bool ReferenceBootReadBack(const std::optional<Bytes>& reply,
                                  std::span<const uint8_t> expected)
{
    if (!reply)
        return false;
    const auto body = BootBody(*reply);
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto byte = BootDataByte(body, i);
        if (!byte || *byte != expected[i])
            return false;
    }
    return true;
}

struct BootVersion {
    uint16_t pid;
    uint8_t major, minor, patch;
};

inline std::optional<BootVersion> ReferenceBootVersion(const std::optional<Bytes>& reply)
{
    if (!reply)
        return std::nullopt;
    const auto body = BootBody(*reply);
    // Two data bytes of product id, then three of version.
    uint8_t bytes[5];
    for (size_t i = 0; i < 5; ++i) {
        const auto byte = BootDataByte(body, i);
        if (!byte)
            return std::nullopt;
        bytes[i] = *byte;
    }
    return BootVersion{static_cast<uint16_t>(bytes[0] << 8 | bytes[1]), bytes[2], bytes[3],
                       bytes[4]};
}

// --- packed dialect: F0 00 00 1A 02 07 02 <N> <N packed bytes> ... ---

// The raw bytes of a received message of `received` bytes, raw byte by raw
// byte: raw byte r is data byte r % 7 of group r / 7, which starts with its
// top-bits byte at 8 + 8 * (r / 7). Nothing when the count byte is missing
// or not a data byte, when the packed bytes and one byte behind them have
// not all arrived, or when a packed byte is not a data byte.
inline std::optional<Bytes> ReferenceUnpack(std::span<const uint8_t> message)
{
    if (message.size() < 8)
        return std::nullopt;
    const size_t count = message[7];
    if (count >= 0x80 || message.size() < 8 + count + 1)
        return std::nullopt;
    const auto packed = message.subspan(8, count);
    if (std::any_of(packed.begin(), packed.end(), [](uint8_t b) { return b >= 0x80; }))
        return std::nullopt;
    Bytes raw;
    for (size_t r = 0;; ++r) {
        const size_t group = r / 7;
        const size_t position = r % 7;
        const size_t dataAt = 8 * group + 1 + position;
        if (dataAt >= count)
            break;
        const bool high = ((packed[8 * group] << position) & 0x40) != 0;
        raw.push_back(static_cast<uint8_t>(packed[dataAt] | (high ? 0x80 : 0)));
    }
    return raw;
}

}  // namespace velk::fuzz
