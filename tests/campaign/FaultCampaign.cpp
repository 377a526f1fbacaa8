// The fault campaign: many whole updates of simulated devices of both
// dialects, in virtual time, each with a random image and a random plan of
// faults on the device's side of the link (lost requests; dropped,
// duplicated, corrupted, truncated and late replies; stray bytes around a
// reply; a device that falls silent). Every run is checked for what an
// update must never do, whatever the link does: report success over a flash
// that does not hold the image, report a code of another stage or another
// cause, report a stage's end other than once, leave the image open, or try
// a step more than five times.
//
// Some runs also carry noise that no update may fail for: another sender's
// SysEx behind every reply, at once or later; copies of replies; copies of
// earlier replies; channel and realtime messages around the replies.
//
//   velk_fault_campaign [--seed N] [--runs N] [--only N] [--verbose]
//                       [--verify | --no-verify]
//
// Each run's plan depends only on the seed and the run's number: `--seed S
// --only R` repeats run R alone, `--verbose` prints every plan and outcome.
// Every violated check is printed with its seed and run; the last line sums
// the campaign up, and the exit status is 1 when a check was violated.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Midi.h"
#include "Common/Update/PackedProtocol.h"
#include "Common/Update/Updater.h"
#include "platform/fake/FakeDriverRegistry.h"
#include "platform/virtual/VirtualMidi.h"
#include "sim/QR7Device.h"
#include "sim/StandardDevice.h"
#include "sim/DeviceServer.h"
#include "support/Clock.h"
#include "support/Log.h"
#include "tests/TestSupport.h"

namespace velk::campaign {
namespace {

using test::Bytes;

constexpr uint64_t kDefaultSeed = 1;
constexpr uint32_t kDefaultRuns = 2000;
// A run that takes longer than this in real time is taken for a hang.
constexpr auto kRunTimeLimit = std::chrono::seconds(60);
constexpr int kAttempts = 5;

// --- random numbers ----------------------------------------------------------

// SplitMix64: the same sequence on every platform and standard library.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [low, high].
    uint64_t Between(uint64_t low, uint64_t high) { return low + Next() % (high - low + 1); }
    bool Percent(uint64_t percent) { return Next() % 100 < percent; }
    template <class T>
    const T& Pick(const std::vector<T>& items)
    {
        return items[Next() % items.size()];
    }

private:
    uint64_t state_;
};

uint64_t RunSeed(uint64_t seed, uint32_t run)
{
    Random mix(seed * 0x100000001B3ull + run);
    return mix.Next();
}

// --- the two dialects -----------------------------------------------------------

struct Dialect {
    DialectKind kind;
    const char* model;
    const char* ini;
    const char* imageFile;
    size_t flashBytes;
    size_t blockBytes;
    sim::FirmwareVersion firmware;
    const char* firmwareText;  // the firmware as connect must report it
    const char* offeredText;   // the image's version, from velk.ini
    uint8_t enter, version, erase, setAddress, write, readBack, checksum, reset;
    uint8_t blockStart;  // the request that carries a block's address
    uint8_t closing;     // what follows the last block's read-back
    std::map<uint8_t, const char*> names;
};

constexpr uint8_t kNone = 0xFF;  // a command the dialect does not have

const Dialect& StandardDialect()
{
    using C = BootloaderCommand;
    auto code = [](C c) { return static_cast<uint8_t>(c); };
    static const Dialect dialect{
        DialectKind::Standard, "Velk VX1",
        "[midi]\nVelk VX1=vx1\n[vx1]\nbinfile=image.bin\nversion=2.4.1\npid=01A1\n",
        "image.bin", sim::StandardDevice::kFlashSize, sim::StandardDevice::kBlockSize,
        sim::FirmwareVersion{2, 3, 4}, "2.3.4", "2.4.1",
        code(C::EnterBootloader), code(C::Version), code(C::Erase), kNone, code(C::Write),
        code(C::ReadBack), code(C::Checksum), code(C::Reset), code(C::Write), code(C::Checksum),
        {{code(C::EnterBootloader), "EnterBootloader"}, {code(C::Version), "Version"},
         {code(C::Erase), "Erase"}, {code(C::Write), "Write"}, {code(C::ReadBack), "ReadBack"},
         {code(C::Checksum), "Checksum"}, {code(C::Reset), "Reset"}}};
    return dialect;
}

const Dialect& QR7Dialect()
{
    using C = QR7Command;
    auto code = [](C c) { return static_cast<uint8_t>(c); };
    static const Dialect dialect{
        DialectKind::QR7, "Velk QR7",
        "[midi]\nVelk QR7=qr7\n[qr7]\ntitle=Velk:QR7 Firmware Update\nbinfile=qr7.bin\n"
        "version=1.6.0\npid=01A7\n",
        "qr7.bin", sim::QR7Device::kFlashSize, sim::QR7Device::kBlockSize,
        sim::FirmwareVersion{1, 10, 3}, "1.10.3", "1.6.0",
        code(C::EnterBootloader), code(C::Version), code(C::Erase), code(C::SetAddress),
        code(C::Write), code(C::ReadBack), kNone, code(C::Reset), code(C::SetAddress),
        code(C::Reset),
        {{code(C::EnterBootloader), "EnterBootloader"}, {code(C::Version), "Version"},
         {code(C::Erase), "Erase"}, {code(C::SetAddress), "SetAddress"},
         {code(C::Write), "Write"}, {code(C::ReadBack), "ReadBack"}, {code(C::Reset), "Reset"}}};
    return dialect;
}

constexpr uint16_t kStandardPid = 0x01A1;

std::string CommandName(const Dialect& dialect, uint8_t command)
{
    const auto found = dialect.names.find(command);
    return found != dialect.names.end() ? found->second : "command " + std::to_string(command);
}

// --- the plan of a run ---------------------------------------------------------

enum class ImageKind {
    Fits,           // at most the flash
    PaddedBeyond,   // longer than the flash, 0xFF beyond it: written
    DataBeyond,     // longer than the flash with data beyond it: refused
};

enum class FaultKind {
    LoseRequest,     // the request never reaches the device
    DropReply,       // carried out, not answered
    CorruptReply,    // one bit of one byte of the reply flipped
    TruncateReply,   // the reply cut short before its 0xF7
    LateReply,       // the reply leaves `delayMs` after the request
    DuplicateReply,  // a copy of the reply follows `delayMs` after it
    StrayBefore,     // stray bytes just before the reply
    StrayAfter,      // stray bytes just after the reply
    Silence,         // after answering this request, the device ignores everything
};

const char* KindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::LoseRequest: return "lose-request";
    case FaultKind::DropReply: return "drop-reply";
    case FaultKind::CorruptReply: return "corrupt-reply";
    case FaultKind::TruncateReply: return "truncate-reply";
    case FaultKind::LateReply: return "late-reply";
    case FaultKind::DuplicateReply: return "duplicate-reply";
    case FaultKind::StrayBefore: return "stray-before";
    case FaultKind::StrayAfter: return "stray-after";
    case FaultKind::Silence: return "silence-after";
    }
    return "?";
}

struct Fault {
    FaultKind kind = FaultKind::DropReply;
    uint8_t command = 0;
    uint32_t occurrence = 1;  // of the command's requests, from 1
    uint32_t repeat = 1;      // consecutive occurrences hit (more than 1: a burst)
    uint32_t delayMs = 0;     // LateReply: the reply's delay; DuplicateReply: the copy's
    size_t position = 0;      // CorruptReply: the byte; TruncateReply: the bytes kept
    uint8_t mask = 0;         // CorruptReply: the bit flipped
    Bytes stray{};            // StrayBefore, StrayAfter

    bool Hits(uint8_t c, uint32_t n) const
    {
        return c == command && n >= occurrence && n < occurrence + repeat;
    }
};

enum class NoiseKind {
    None,
    Foreign,          // another sender's SysEx behind every reply
    Duplicates,       // replies sent twice
    Stale,            // a copy of the previous reply behind replies
    ChannelRealtime,  // notes, controllers, clock and sensing around every reply
};

const char* NoiseName(NoiseKind kind)
{
    switch (kind) {
    case NoiseKind::None: return "none";
    case NoiseKind::Foreign: return "foreign-sysex";
    case NoiseKind::Duplicates: return "duplicates";
    case NoiseKind::Stale: return "stale-replies";
    case NoiseKind::ChannelRealtime: return "channel-realtime";
    }
    return "?";
}

struct Plan {
    uint64_t seed = 0;
    uint32_t run = 0;
    const Dialect* dialect = nullptr;
    size_t imageBytes = 0;
    ImageKind imageKind = ImageKind::Fits;
    uint32_t imageSeed = 0;
    size_t oldFirmwareBytes = 0;  // what the flash holds before the update
    uint32_t clockStartMs = 0;
    std::vector<Fault> faults;
    NoiseKind noiseKind = NoiseKind::None;
    sim::Noise noise;
};

// The blocks an update of an image of `bytes` writes.
size_t BlocksWritten(const Dialect& dialect, size_t bytes)
{
    return std::min(bytes / dialect.blockBytes + 1, dialect.flashBytes / dialect.blockBytes);
}

Bytes MakeImage(const Plan& plan)
{
    const size_t flash = plan.dialect->flashBytes;
    Bytes image = test::PatternImage(std::min(plan.imageBytes, flash), plan.imageSeed);
    image.resize(plan.imageBytes, 0xFF);
    if (plan.imageKind == ImageKind::DataBeyond)
        image[flash + (plan.imageSeed % (plan.imageBytes - flash))] = 0x00;
    return image;
}

Bytes ExpectedFlash(const Plan& plan, const Bytes& image)
{
    if (plan.dialect->kind == DialectKind::Standard)
        return test::ExpectedStandardFlash(image);
    Bytes flash(plan.dialect->flashBytes, 0xFF);
    std::copy_n(image.begin(), std::min(image.size(), flash.size()), flash.begin());
    return flash;
}

size_t DrawImageBytes(Random& random, const Dialect& dialect, ImageKind* kind)
{
    const size_t flash = dialect.flashBytes;
    const size_t block = dialect.blockBytes;
    *kind = ImageKind::Fits;
    const uint64_t draw = random.Between(0, 99);
    if (draw < 3)
        return 0;
    if (draw < 25)  // whole blocks
        return block * random.Between(1, flash / block);
    if (draw < 45) {  // near the end of the flash
        static const std::vector<int64_t> offsets = {-2 * 256 - 1, -257, -256, -255, -65,
                                                     -64, -63, -2, -1, 0};
        return static_cast<size_t>(static_cast<int64_t>(flash) + random.Pick(offsets));
    }
    if (draw < 50) {
        *kind = ImageKind::PaddedBeyond;
        return flash + random.Between(1, 2 * block);
    }
    if (draw < 52) {
        *kind = ImageKind::DataBeyond;
        return flash + random.Between(1, 2 * block);
    }
    return random.Between(1, flash);
}

Bytes DrawStray(Random& random)
{
    switch (random.Between(0, 5)) {
    case 0: return {0xF0};                                         // a lone start
    case 1: return {0xF0, static_cast<uint8_t>(random.Between(0, 0x7F)),
                    static_cast<uint8_t>(random.Between(0, 0x7F))};  // a start never ended
    case 2: return {0xF7};                                         // a lone end
    case 3: return {0x90, 0x3C, 0x40};                             // a note
    case 4: return {static_cast<uint8_t>(random.Percent(50) ? 0xF8 : 0xFE)};  // real time
    default: {                                                     // data bytes
        Bytes bytes(random.Between(1, 4));
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random.Between(0, 0x7F));
        return bytes;
    }
    }
}

Fault DrawFault(Random& random, const Dialect& dialect, size_t blocks, bool silence)
{
    Fault fault;
    if (silence) {
        fault.kind = FaultKind::Silence;
    } else {
        static const std::vector<FaultKind> kinds = {
            FaultKind::LoseRequest,    FaultKind::DropReply,   FaultKind::CorruptReply,
            FaultKind::TruncateReply,  FaultKind::LateReply,   FaultKind::DuplicateReply,
            FaultKind::StrayBefore,    FaultKind::StrayAfter};
        fault.kind = random.Pick(kinds);
    }

    // Half of the faults go to the steps made once, half to the blocks.
    std::vector<uint8_t> once = {dialect.enter, dialect.version, dialect.erase};
    if (dialect.checksum != kNone)
        once.push_back(dialect.checksum);
    std::vector<uint8_t> perBlock = {dialect.write, dialect.readBack};
    if (dialect.setAddress != kNone)
        perBlock.push_back(dialect.setAddress);
    if (random.Percent(50)) {
        fault.command = random.Pick(once);
        fault.occurrence = static_cast<uint32_t>(random.Percent(80) ? random.Between(1, 2)
                                                                   : random.Between(3, 5));
    } else {
        fault.command = random.Pick(perBlock);
        const uint64_t last = blocks + 2;
        switch (random.Between(0, 3)) {
        case 0: fault.occurrence = static_cast<uint32_t>(random.Between(1, 3)); break;
        case 1:
            fault.occurrence = static_cast<uint32_t>(random.Between(last > 4 ? last - 4 : 1, last));
            break;
        default: fault.occurrence = static_cast<uint32_t>(random.Between(1, last)); break;
        }
    }
    // Sometimes the same fault strikes a run of requests, up to every attempt
    // of a step and one more.
    if (fault.kind != FaultKind::Silence && random.Percent(20)) {
        static const std::vector<uint32_t> repeats = {2, 3, kAttempts - 1, kAttempts, kAttempts,
                                                      kAttempts + 1};
        fault.repeat = random.Pick(repeats);
        if (random.Percent(50))
            fault.occurrence = 1;
    }

    switch (fault.kind) {
    case FaultKind::CorruptReply:
        fault.position = random.Between(1, 40);
        fault.mask = static_cast<uint8_t>(1u << random.Between(0, 6));
        break;
    case FaultKind::TruncateReply:
        fault.position = random.Between(1, 40);
        break;
    case FaultKind::LateReply:
        // Just inside and just outside the 2000 ms the host waits.
        fault.delayMs = random.Percent(50) ? 1999 : 2001;
        break;
    case FaultKind::DuplicateReply: {
        static const std::vector<uint32_t> delays = {0, 1, 150, 1999, 2001, 2500};
        fault.delayMs = random.Percent(50) ? random.Pick(delays)
                                           : static_cast<uint32_t>(random.Between(0, 3000));
        break;
    }
    case FaultKind::StrayBefore:
    case FaultKind::StrayAfter:
        fault.stray = DrawStray(random);
        break;
    default:
        break;
    }
    return fault;
}

Plan DrawPlan(uint64_t seed, uint32_t run)
{
    Random random(RunSeed(seed, run));
    Plan plan;
    plan.seed = seed;
    plan.run = run;
    plan.dialect = random.Percent(50) ? &StandardDialect() : &QR7Dialect();
    const Dialect& dialect = *plan.dialect;
    plan.imageBytes = DrawImageBytes(random, dialect, &plan.imageKind);
    plan.imageSeed = static_cast<uint32_t>(random.Between(1, 0xFFFFFF));
    plan.oldFirmwareBytes = random.Percent(75) ? random.Between(1, dialect.flashBytes) : 0;
    // Sometimes the 32-bit tick wraps during the update.
    plan.clockStartMs = random.Percent(10)
                            ? static_cast<uint32_t>(0xFFFFFFFFull - random.Between(0, 200000))
                            : 1000;

    const size_t blocks = BlocksWritten(dialect, plan.imageBytes);
    const uint64_t count = random.Percent(15) ? 0 : random.Between(1, 4);
    for (uint64_t i = 0; i < count; ++i)
        plan.faults.push_back(DrawFault(random, dialect, blocks, false));
    if (random.Percent(10))
        plan.faults.push_back(DrawFault(random, dialect, blocks, true));

    // The noise comes from a stream of its own: the rest of a seed's plans
    // stays as it was.
    Random noisy(RunSeed(seed ^ 0x6E6F697365ull, run));
    static const std::vector<NoiseKind> kinds = {NoiseKind::Foreign, NoiseKind::Duplicates,
                                                 NoiseKind::Stale, NoiseKind::ChannelRealtime};
    if (noisy.Percent(40)) {
        plan.noiseKind = noisy.Pick(kinds);
        // Within the wait for the reply, or past it into the next ones.
        const auto delay = [&noisy] {
            return static_cast<uint32_t>(noisy.Percent(50) ? noisy.Between(0, 2)
                                                           : noisy.Between(0, 2500));
        };
        switch (plan.noiseKind) {
        case NoiseKind::Foreign: {
            static const std::vector<Bytes> foreign = {
                {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},                    // identity request
                {0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7},  // a parameter change
                {0xF0, 0x00, 0x20, 0x33, 0x01, 0x10, 0x20, 0x00, 0xF7},  // a 3-byte maker id
                {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x00, 0x08, 0x13, 0xF7},
            };
            plan.noise.foreign = noisy.Pick(foreign);
            if (noisy.Percent(30)) {  // a long dump
                plan.noise.foreign.assign(noisy.Between(20, 1500), 0x11);
                plan.noise.foreign.front() = 0xF0;
                plan.noise.foreign[1] = 0x41;
                plan.noise.foreign.back() = 0xF7;
            }
            plan.noise.foreignDelayMs = delay();
            break;
        }
        case NoiseKind::Duplicates:
            plan.noise.duplicateEvery = static_cast<uint32_t>(noisy.Between(1, 5));
            plan.noise.duplicateDelayMs = delay();
            break;
        case NoiseKind::Stale:
            plan.noise.staleEvery = static_cast<uint32_t>(noisy.Between(1, 5));
            plan.noise.staleDelayMs = delay();
            break;
        case NoiseKind::ChannelRealtime:
            plan.noise.channelAndRealtime = true;
            break;
        case NoiseKind::None:
            break;
        }
    }
    return plan;
}

std::string Describe(const Plan& plan)
{
    const Dialect& dialect = *plan.dialect;
    std::string text = std::string(DialectName(dialect.kind)) + ", image " + std::to_string(plan.imageBytes) +
                       " bytes";
    if (plan.imageKind == ImageKind::PaddedBeyond)
        text += " (0xFF beyond the flash)";
    if (plan.imageKind == ImageKind::DataBeyond)
        text += " (data beyond the flash)";
    text += ", old firmware " + std::to_string(plan.oldFirmwareBytes) + " bytes, clock from " +
            std::to_string(plan.clockStartMs) + " ms; faults:";
    if (plan.faults.empty())
        text += " none";
    if (plan.noiseKind != NoiseKind::None) {
        text += std::string(" noise ") + NoiseName(plan.noiseKind);
        const uint32_t every = plan.noise.duplicateEvery + plan.noise.staleEvery;
        if (every > 0)
            text += " every " + std::to_string(every);
        const uint32_t delay = plan.noise.foreignDelayMs + plan.noise.duplicateDelayMs +
                               plan.noise.staleDelayMs;
        text += " " + std::to_string(delay) + " ms;";
    }
    for (const Fault& fault : plan.faults) {
        text += std::string(" ") + KindName(fault.kind) + " " + CommandName(dialect, fault.command) +
                " #" + std::to_string(fault.occurrence);
        if (fault.repeat > 1)
            text += "-" + std::to_string(fault.occurrence + fault.repeat - 1);
        if (fault.kind == FaultKind::LateReply || fault.kind == FaultKind::DuplicateReply)
            text += " " + std::to_string(fault.delayMs) + " ms";
        if (fault.kind == FaultKind::CorruptReply) {
            char detail[48];
            std::snprintf(detail, sizeof detail, " byte %zu mask 0x%02X", fault.position,
                          fault.mask);
            text += detail;
        }
        if (fault.kind == FaultKind::TruncateReply)
            text += " keeping " + std::to_string(fault.position);
        if (!fault.stray.empty()) {
            text += " [";
            for (const uint8_t byte : fault.stray) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%02X", byte);
                text += (text.back() == '[' ? "" : " ") + std::string(hex);
            }
            text += "]";
        }
        text += ";";
    }
    return text;
}

// --- running a plan ----------------------------------------------------------------

struct Outcome {
    bool found = false;
    bool midiStarted = false;
    bool connectRan = false;
    bool connected = false;
    bool openAfterConnect = false;
    bool upgradeRan = false;
    bool upgraded = false;
    bool openAfterUpgrade = false;
    std::vector<std::string> events;  // every report, progress as "progress"
    Bytes flash;
    std::vector<sim::Message> messages;
    Bytes image;
};

// Size of a reply up to its first 0xF7.
size_t EndOf(const Bytes& reply)
{
    return static_cast<size_t>(std::find(reply.begin(), reply.end(), 0xF7) - reply.begin());
}

// What the device sends for one request, with the plan's faults applied.
void ApplyFaults(const std::vector<Fault>& faults, uint8_t command, uint32_t occurrence,
                 std::vector<sim::Emission>& replies)
{
    // The reply's own content and timing first, then its copy, then the
    // strays (those behind it while it is still the first emission).
    static const FaultKind order[] = {FaultKind::CorruptReply,  FaultKind::TruncateReply,
                                      FaultKind::LateReply,     FaultKind::DropReply,
                                      FaultKind::DuplicateReply, FaultKind::StrayAfter,
                                      FaultKind::StrayBefore};
    for (const FaultKind kind : order) {
        for (const Fault& fault : faults) {
            if (fault.kind != kind || !fault.Hits(command, occurrence))
                continue;
            const bool hasReply = !replies.empty();
            const uint32_t replyDelay = hasReply ? replies.front().delayMs : 0;
            Bytes* reply = hasReply ? &replies.front().bytes : nullptr;
            switch (kind) {
            case FaultKind::CorruptReply:
                if (reply && EndOf(*reply) >= 2) {
                    const size_t at = std::clamp<size_t>(fault.position, 1, EndOf(*reply) - 1);
                    (*reply)[at] = static_cast<uint8_t>((*reply)[at] ^ fault.mask);
                }
                break;
            case FaultKind::TruncateReply:
                if (reply && EndOf(*reply) >= 2) {
                    reply->resize(std::clamp<size_t>(fault.position, 1, EndOf(*reply) - 1));
                    reply->push_back(0xF7);
                }
                break;
            case FaultKind::LateReply:
                if (hasReply)
                    replies.front().delayMs = fault.delayMs;
                break;
            case FaultKind::DropReply:
                replies.clear();
                break;
            case FaultKind::DuplicateReply:
                if (hasReply)
                    replies.push_back({replies.front().bytes, replyDelay + fault.delayMs});
                break;
            case FaultKind::StrayBefore:
                replies.insert(replies.begin(), sim::Emission{fault.stray, replyDelay});
                break;
            case FaultKind::StrayAfter: {
                // Right behind the reply, ahead of any copy of it.
                const auto at = replies.begin() + (hasReply ? 1 : 0);
                replies.insert(at, sim::Emission{fault.stray, replyDelay});
                break;
            }
            default:
                break;
            }
        }
    }
}

// Writes `bytes` into the device's flash as earlier firmware, by requests
// fed straight to it, then forgets them.
void LoadOldFirmware(const Dialect& dialect, sim::SimDevice& device, const Bytes& old)
{
    auto feed = [&device](const uint8_t* message, size_t size) {
        device.Feed(std::span<const uint8_t>(message, size), sim::SimDevice::Reply{});
    };
    for (size_t at = 0; at < old.size(); at += dialect.blockBytes) {
        Bytes block(dialect.blockBytes, 0xFF);
        std::copy_n(old.begin() + static_cast<std::ptrdiff_t>(at),
                    std::min(dialect.blockBytes, old.size() - at), block.begin());
        if (dialect.kind == DialectKind::Standard) {
            uint8_t message[kBootMessageCapacity];
            feed(message, BuildBootMessage(BootloaderCommand::Write, static_cast<uint32_t>(at),
                                           block.data(), block.size(), message, sizeof message));
            continue;
        }
        const auto address = static_cast<uint32_t>(at);
        const uint8_t setAddress[] = {dialect.setAddress, static_cast<uint8_t>(address >> 24),
                                      static_cast<uint8_t>(address >> 16),
                                      static_cast<uint8_t>(address >> 8),
                                      static_cast<uint8_t>(address)};
        Bytes write(2 + dialect.blockBytes);
        write[0] = dialect.write;
        write[1] = 0x40;
        std::copy(block.begin(), block.end(), write.begin() + 2);
        uint8_t message[kPackedMessageCapacity];
        feed(message, BuildPackedMessage(setAddress, sizeof setAddress, message, sizeof message));
        feed(message, BuildPackedMessage(write.data(), write.size(), message, sizeof message));
    }
    if (dialect.kind == DialectKind::QR7) {
        // The bootloader starts at address 0.
        const uint8_t setAddress[] = {dialect.setAddress, 0, 0, 0, 0};
        uint8_t message[kPackedMessageCapacity];
        feed(message, BuildPackedMessage(setAddress, sizeof setAddress, message, sizeof message));
    }
    device.ClearFaults();
    device.TakeMessages();
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Outcome RunPlan(const Plan& plan, const std::filesystem::path& folder, bool verify,
              bool noVerify)
{
    const Dialect& dialect = *plan.dialect;
    Outcome outcome;
    outcome.image = MakeImage(plan);
    WriteFile(folder / "velk.ini", Bytes(dialect.ini, dialect.ini + std::strlen(dialect.ini)));
    WriteFile(folder / dialect.imageFile, outcome.image);

    std::shared_ptr<sim::SimDevice> device;
    std::function<Bytes()> flash;
    if (dialect.kind == DialectKind::QR7) {
        auto qr7 = std::make_shared<sim::QR7Device>(dialect.firmware);
        flash = [qr7] { return qr7->Flash(); };
        device = qr7;
    } else {
        auto standard = std::make_shared<sim::StandardDevice>(kStandardPid, dialect.firmware);
        flash = [standard] { return standard->Flash(); };
        device = standard;
    }
    LoadOldFirmware(dialect, *device,
                    test::PatternImage(plan.oldFirmwareBytes, plan.imageSeed ^ 0x5A5A5A));

    std::map<uint8_t, sim::CommandFaults> knobs;
    for (const Fault& fault : plan.faults) {
        if (fault.kind == FaultKind::LoseRequest)
            for (uint32_t n = 0; n < fault.repeat; ++n)
                knobs[fault.command].loseRequest.insert(fault.occurrence + n);
        if (fault.kind == FaultKind::Silence)
            knobs[fault.command].silentAfter = fault.occurrence;
    }
    for (auto& [command, knob] : knobs)
        device->SetFaults(command, knob);
    device->SetReplyHook([faults = plan.faults](uint8_t command, uint32_t occurrence,
                                                std::vector<sim::Emission>& replies) {
        ApplyFaults(faults, command, occurrence, replies);
    });
    device->SetNoise(plan.noise);

    VirtualClock clock{plan.clockStartMs};
    {
        ScopedClock installed{clock};
        VirtualMidi midi{VirtualMidi::Delivery::Inline, &clock};
        const auto server = sim::DeviceServer::Publish(midi, dialect.model, device);
        auto recorder = std::make_shared<test::UpdateRecorder>();
        {
            Updater updater(midi, folder, std::make_shared<FakeDriverRegistry>());
            updater.setDelegate(recorder);
            updater.start();
            updater.setVerifyAfterWriting(verify);
            updater.setNoVerify(noVerify);
            outcome.found = updater.findVelk();
            if (outcome.found)
                outcome.midiStarted = updater.startMidiIO();
            if (outcome.midiStarted) {
                outcome.connectRan = true;
                outcome.connected = updater.connect();
                outcome.openAfterConnect = updater.isImageOpen();
            }
            if (outcome.connected) {
                outcome.upgradeRan = true;
                outcome.upgraded = updater.upgrade();
                outcome.openAfterUpgrade = updater.isImageOpen();
            }
        }
        outcome.events = recorder->Events();
    }
    outcome.flash = flash();
    outcome.messages = device->Messages();
    return outcome;
}

// --- checking a run ------------------------------------------------------------------

// A stage's final report: its code and the text after the code.
struct StageReport {
    int32_t code = -1;
    std::string rest;
};

std::optional<StageReport> ParseReport(const std::string& event, std::string_view prefix)
{
    if (event.rfind(prefix, 0) != 0)
        return std::nullopt;
    StageReport report;
    const std::string tail = event.substr(prefix.size());
    const size_t space = tail.find(' ');
    report.code = std::atoi(tail.substr(0, space).c_str());
    report.rest = space == std::string::npos ? "" : tail.substr(space + 1);
    return report;
}

struct Verdict {
    std::vector<std::string> violations;
    int32_t code = 0;  // the run's result: 0, or the code of the stage that failed
    bool silentCorruption = false;
    // A corrupted version reply taken at its word: a wrong version shown, or
    // a refusal for a product id the corruption changed. Replies carry no
    // check the host examines, so this is counted, not failed: it never
    // writes a wrong flash.
    bool misreadReply = false;
    // A wrong flash after a fault pair the packed dialect cannot tell from a
    // good exchange (see BeyondTheProtocol), with verification turned off:
    // counted apart, not failed.
    bool protocolLimit = false;
};

// True for a QR7 plan that both loses an address request and sends a late
// copy of an address acknowledgement. The acknowledgement carries no
// address, so a stale copy arriving while the engine waits for the lost
// request's answer is indistinguishable from the answer: the next write then
// lands on the previous block, whose read-back matches.
bool BeyondTheProtocol(const Plan& plan);

// Where verification after writing began in `messages`; the end when it
// never began. Standard: at the first read-back that follows a read-back.
// QR7: at the first address 0 after a later block's address, or else (an
// image of one block) at the first address that a read-back follows without
// a write, counting the attempts at that address before it.
size_t VerificationStart(const Dialect& d, const std::vector<sim::Message>& messages)
{
    if (d.kind == DialectKind::Standard) {
        for (size_t i = 1; i < messages.size(); ++i)
            if (messages[i].command == d.readBack && messages[i - 1].command == d.readBack)
                return i;
        return messages.size();
    }
    bool pastFirstBlock = false;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].command != d.setAddress)
            continue;
        if (messages[i].address > 0)
            pastFirstBlock = true;
        else if (pastFirstBlock)
            return i;
    }
    for (size_t i = 1; i < messages.size(); ++i) {
        if (messages[i].command != d.readBack || messages[i - 1].command != d.setAddress)
            continue;
        size_t start = i - 1;
        while (start > 0 && messages[start - 1].command == d.setAddress &&
               messages[start - 1].address == messages[i - 1].address)
            --start;
        return start;
    }
    return messages.size();
}

// The requests the device received, checked step by step: the order of the
// steps, the blocks in order, at most five attempts of each step. With
// verification, from its start on: only read-backs and writes of blocks,
// then the finish.
void CheckRequests(const Plan& plan, const Outcome& outcome, int32_t code, Verdict& verdict,
                   bool verify)
{
    const Dialect& d = *plan.dialect;
    auto fail = [&verdict](const std::string& text) { verdict.violations.push_back(text); };
    std::map<uint8_t, uint32_t> counts;
    std::map<uint32_t, uint32_t> attempts;  // block address -> attempts
    std::optional<uint32_t> block;          // the block being written
    uint8_t previous = kNone;
    bool orderBroken = false;
    const size_t verificationStart =
        verify ? VerificationStart(d, outcome.messages) : outcome.messages.size();
    for (size_t i = verificationStart; i < outcome.messages.size(); ++i) {
        const sim::Message& message = outcome.messages[i];
        if (!message.command || !message.wellFormed || !message.crcOk) {
            fail("the host sent a message the device cannot read");
            continue;
        }
        ++counts[*message.command];
        for (const uint8_t c : {d.enter, d.version, d.erase})
            if (*message.command == c)
                fail(CommandName(d, c) + " sent while verifying");
    }
    for (size_t i = 0; i < verificationStart; ++i) {
        const sim::Message& message = outcome.messages[i];
        if (!message.command || !message.wellFormed || !message.crcOk) {
            fail("the host sent a message the device cannot read");
            continue;
        }
        const uint8_t c = *message.command;
        ++counts[c];
        // The requests that may follow `previous`.
        std::vector<uint8_t> next;
        if (previous == kNone)
            next = {d.enter};
        else if (previous == d.enter)
            next = {d.enter, d.version};
        else if (previous == d.version)
            next = {d.version, d.erase};
        else if (previous == d.erase)
            next = {d.erase, d.blockStart};
        else if (previous == d.setAddress)
            next = {d.setAddress, d.write};
        else if (previous == d.write)
            next = {d.readBack};
        else if (previous == d.readBack)
            next = {d.blockStart, d.closing};
        else if (previous == d.checksum)
            next = {d.reset};
        if (std::find(next.begin(), next.end(), c) == next.end() && !orderBroken) {
            orderBroken = true;
            fail(CommandName(d, c) + " sent after " +
                 (previous == kNone ? std::string("nothing") : CommandName(d, previous)));
        }
        previous = c;

        // A block attempt starts with the request that carries its address.
        const bool startsAttempt = c == d.blockStart;
        if (startsAttempt) {
            const uint32_t address = message.address;
            const bool retry = block && address == *block;
            const bool nextBlock = block ? address == *block + d.blockBytes : address == 0;
            if (!retry && !nextBlock && !orderBroken) {
                orderBroken = true;
                fail("block " + std::to_string(address) + " written after block " +
                     (block ? std::to_string(*block) : std::string("none")));
            }
            block = address;
            if (++attempts[address] == kAttempts + 1)
                fail("block " + std::to_string(address) + " tried more than 5 times");
        }
        if (d.kind == DialectKind::Standard && c == d.readBack && block && message.address != *block)
            fail("ReadBack of " + std::to_string(message.address) + " after Write of " +
                 std::to_string(*block));
    }

    auto count = [&counts](uint8_t c) { return c == kNone ? 0u : counts[c]; };
    for (const uint8_t c : {d.enter, d.version, d.erase})
        if (count(c) > kAttempts)
            fail(CommandName(d, c) + " sent " + std::to_string(count(c)) + " times");
    // A failed step was tried exactly five times, and nothing came after it.
    auto exactly = [&](uint8_t c, uint32_t expected) {
        if (count(c) != expected)
            fail("result " + std::to_string(code) + " with " + CommandName(d, c) + " sent " +
                 std::to_string(count(c)) + " times, not " + std::to_string(expected));
    };
    const bool blocksDone = code == 0 || code == 4;
    if (code == 7) {
        exactly(d.enter, kAttempts);
        exactly(d.version, 0);
    }
    if (code == 8)
        exactly(d.version, kAttempts);
    if (code >= 6 && code <= 9)
        exactly(d.erase, 0);  // nothing is erased without a connection
    if (code == 5) {
        exactly(d.erase, kAttempts);
        exactly(d.write, 0);
    }
    if (code == 3 && verificationStart == outcome.messages.size() &&
        (!block || attempts[*block] != kAttempts))
        fail("result 3 with the last block tried " +
             std::to_string(block ? attempts[*block] : 0) + " times, not 5");
    if (d.checksum != kNone)
        exactly(d.checksum, blocksDone ? 1 : 0);
    exactly(d.reset, code == 0 ? 1 : 0);
    if (code == 0) {
        const size_t blocks = BlocksWritten(d, outcome.image.size());
        if (attempts.size() != blocks)
            fail("success after writing " + std::to_string(attempts.size()) + " blocks, not " +
                 std::to_string(blocks));
    }
}

bool BeyondTheProtocol(const Plan& plan)
{
    const uint8_t setAddress = static_cast<uint8_t>(QR7Command::SetAddress);
    bool lost = false, copied = false;
    for (const Fault& fault : plan.faults) {
        lost = lost || (fault.kind == FaultKind::LoseRequest && fault.command == setAddress);
        copied = copied || (fault.kind == FaultKind::DuplicateReply && fault.command == setAddress &&
                            fault.delayMs > 0);
        // A late reply is a late copy of the answer the next address request gets.
        copied = copied || (fault.kind == FaultKind::LateReply && fault.command == setAddress);
    }
    copied = copied || (plan.noise.duplicateEvery > 0 && plan.noise.duplicateDelayMs > 0) ||
             plan.noise.staleEvery > 0;
    return plan.dialect->kind == DialectKind::QR7 && lost && copied;
}

// True when the plan leaves every step at least one attempt untouched: each
// fault spoils at most one attempt, and the one step without retries
// (the standard checksum) is spared.
bool Recoverable(const Plan& plan)
{
    if (plan.faults.size() >= static_cast<size_t>(kAttempts))
        return false;
    for (const Fault& fault : plan.faults)
        if (fault.kind == FaultKind::Silence || fault.repeat > 1 ||
            fault.command == plan.dialect->checksum)
            return false;
    return true;
}

Verdict CheckRun(const Plan& plan, const Outcome& outcome, bool verify)
{
    const Dialect& d = *plan.dialect;
    Verdict verdict;
    auto fail = [&verdict](const std::string& text) { verdict.violations.push_back(text); };

    // The stage reports: one per stage that ran, the update's last; none after.
    std::vector<StageReport> search, connected, finished;
    bool afterFinished = false;
    bool beforeConnected = true;
    for (const std::string& event : outcome.events) {
        if (afterFinished)
            fail("report after the update's end: " + event);
        if (auto r = ParseReport(event, "search: ")) {
            search.push_back(*r);
        } else if (auto c = ParseReport(event, "connected: ")) {
            connected.push_back(*c);
            beforeConnected = false;
        } else if (auto f = ParseReport(event, "finished: ")) {
            finished.push_back(*f);
            afterFinished = true;
        } else if (beforeConnected) {
            fail("update report before the connection: " + event);
        }
    }
    auto once = [&](const std::vector<StageReport>& reports, bool ran, const char* stage) {
        if (reports.size() != (ran ? 1u : 0u))
            fail(std::string(stage) + " reported " + std::to_string(reports.size()) +
                 " times, ran " + (ran ? "once" : "never"));
    };
    once(search, true, "search");
    once(connected, outcome.connectRan, "connect");
    once(finished, outcome.upgradeRan, "update");
    if (search.empty() || (outcome.connectRan && connected.empty()) ||
        (outcome.upgradeRan && finished.empty())) {
        verdict.code = -1;
        return verdict;
    }

    // The codes: each stage's own, for the cause that is there.
    const int32_t searchCode = search.front().code;
    if (searchCode != 0) {
        fail("search result " + std::to_string(searchCode) + " with the one device present");
        verdict.code = searchCode;
        return verdict;
    }
    if (!outcome.midiStarted) {
        fail("MIDI ports of the found device did not open");
        verdict.code = -1;
        return verdict;
    }
    const StageReport& connect = connected.front();
    // Nothing may be erased to write an empty image, nor an image whose data
    // do not fit the flash.
    const bool mustRefuse = plan.imageBytes == 0 || plan.imageKind == ImageKind::DataBeyond;
    if (connect.code != 0) {
        verdict.code = connect.code;
        if (connect.code < 6 || connect.code > 9)
            fail("connect reported " + std::to_string(connect.code) + ", a code of another stage");
        if (connect.code == 6 && !mustRefuse)
            fail("connect reported 6 for a readable image of " +
                 std::to_string(plan.imageBytes) + " bytes that fits the flash");
        if (connect.code == 9)
            verdict.misreadReply = true;
        if (connect.rest != "(none) (none)")
            fail("failed connect reported versions: " + connect.rest);
        if (outcome.connected)
            fail("connect returned true with result " + std::to_string(connect.code));
        if (outcome.openAfterConnect)
            fail("image open after connect failed with " + std::to_string(connect.code));
        if (connect.code == 6 && !outcome.messages.empty())
            fail("requests sent although the image was refused");
        if (mustRefuse && connect.code != 6)
            fail("connect reported " + std::to_string(connect.code) + " for an image of " +
                 std::to_string(plan.imageBytes) + " bytes it must refuse, not 6");
    } else {
        const std::string versions = std::string(d.firmwareText) + " " + d.offeredText;
        if (connect.rest != versions)
            verdict.misreadReply = true;
        if (!outcome.connected)
            fail("connect returned false with result 0");
        if (mustRefuse)
            fail("connect accepted an image it must refuse (empty, or data beyond the flash)");
    }

    if (outcome.upgradeRan) {
        const StageReport& update = finished.front();
        verdict.code = update.code;
        const bool own = update.code == 0 || update.code == 3 || update.code == 5 ||
                         (update.code == 4 && d.checksum != kNone);
        if (!own)
            fail("update reported " + std::to_string(update.code) +
                 ", not a code of this dialect's update");
        if ((update.code == 0) != (update.rest == "Upload complete"))
            fail("update reported " + std::to_string(update.code) + " with \"" + update.rest +
                 "\"");
        if (outcome.upgraded != (update.code == 0))
            fail("upgrade returned " + std::string(outcome.upgraded ? "true" : "false") +
                 " with result " + std::to_string(update.code));
        if (outcome.openAfterUpgrade)
            fail("image open after the update ended with " + std::to_string(update.code));
        if (update.code == 0 && outcome.flash != ExpectedFlash(plan, outcome.image) &&
            BeyondTheProtocol(plan) && !verify) {
            verdict.protocolLimit = true;
        } else if (update.code == 0 && outcome.flash != ExpectedFlash(plan, outcome.image)) {
            verdict.silentCorruption = true;
            size_t first = 0;
            const Bytes expected = ExpectedFlash(plan, outcome.image);
            while (first < expected.size() && outcome.flash[first] == expected[first])
                ++first;
            fail("SILENT CORRUPTION: success reported, flash differs from byte " +
                 std::to_string(first) + " (block " + std::to_string(first / d.blockBytes) +
                 ")");
        }
    }

    CheckRequests(plan, outcome, verdict.code, verdict, verify);

    // Faults that leave every step an attempt untouched are overcome.
    if (verdict.violations.empty() && verdict.code != 0 && Recoverable(plan) &&
        !(verdict.code == 6 && mustRefuse) && !verdict.misreadReply)
        fail("failed with " + std::to_string(verdict.code) +
             " though every step had an attempt without a fault");
    return verdict;
}

// --- the campaign -------------------------------------------------------------------

// What a crash or a hang prints: the run it happened in.
char gCurrentRun[128] = "campaign: before the first run\n";

extern "C" void OnFatalSignal(int signal)
{
    const ssize_t written = ::write(STDERR_FILENO, gCurrentRun, std::strlen(gCurrentRun));
    (void)written;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Ends the process when one run takes more than kRunTimeLimit.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              while (!stop_) {
                  const uint64_t seen = runs_;
                  if (changed_.wait_for(lock, kRunTimeLimit, [&] { return stop_ || runs_ != seen; }))
                      continue;
                  std::fprintf(stderr, "HANG: %s", gCurrentRun);
                  std::fflush(stderr);
                  std::_Exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Tick()
    {
        {
            std::lock_guard lock(mutex_);
            ++runs_;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t runs_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

struct Options {
    uint64_t seed = kDefaultSeed;
    uint32_t runs = kDefaultRuns;
    std::optional<uint32_t> only;
    bool verbose = false;
    // Every run with verification after writing; then every wrong flash
    // reported as success counts as a silent corruption. By default only
    // the QR7 runs verify (their dialect's default); --no-verify turns that off.
    bool verify = false;
    bool noVerify = false;
};

bool ParseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](uint64_t* value) {
            if (i + 1 >= argc)
                return false;
            char* end = nullptr;
            *value = std::strtoull(argv[++i], &end, 0);
            return end != nullptr && *end == '\0';
        };
        uint64_t value = 0;
        if (arg == "--seed" && number(&value)) {
            options->seed = value;
        } else if (arg == "--runs" && number(&value)) {
            options->runs = static_cast<uint32_t>(value);
        } else if (arg == "--only" && number(&value)) {
            options->only = static_cast<uint32_t>(value);
        } else if (arg == "--verbose") {
            options->verbose = true;
        } else if (arg == "--verify" && !options->noVerify) {
            options->verify = true;
        } else if (arg == "--no-verify" && !options->verify) {
            options->noVerify = true;
        } else {
            std::fprintf(stderr,
                         "usage: velk_fault_campaign [--seed N] [--runs N] [--only N] "
                         "[--verbose] [--verify | --no-verify]\n");
            return false;
        }
    }
    return true;
}

int Main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, &options))
        return 64;
    std::signal(SIGSEGV, OnFatalSignal);
    std::signal(SIGABRT, OnFatalSignal);
    std::signal(SIGFPE, OnFatalSignal);
    std::signal(SIGBUS, OnFatalSignal);

    // The engine's diagnostics and progress lines are not the campaign's output.
    SetLogSink([](std::string_view) {});
    SetOutputSink([](std::string_view) {});
    const test::ResourceFolder resources("velk-fault-campaign");
    const std::filesystem::path& folder = resources.path();

    Watchdog watchdog;
    uint32_t runs = 0, successes = 0, corruptions = 0, misreads = 0, limits = 0, violatedRuns = 0;
    uint32_t noisyRuns = 0, noisySuccesses = 0;
    std::map<int32_t, uint32_t> failures;
    const uint32_t first = options.only.value_or(0);
    const uint32_t last = options.only ? *options.only + 1 : options.runs;
    for (uint32_t run = first; run < last; ++run) {
        std::snprintf(gCurrentRun, sizeof gCurrentRun, "campaign: seed %llu run %u\n",
                      static_cast<unsigned long long>(options.seed), run);
        watchdog.Tick();
        const Plan plan = DrawPlan(options.seed, run);
        const Outcome outcome = RunPlan(plan, folder, options.verify, options.noVerify);
        // What the updater does by default: the QR7, without a whole-image
        // check, verifies.
        const bool verified =
            options.verify || (plan.dialect->kind == DialectKind::QR7 && !options.noVerify);
        const Verdict verdict = CheckRun(plan, outcome, verified);
        if (plan.noiseKind != NoiseKind::None) {
            ++noisyRuns;
            if (verdict.code == 0)
                ++noisySuccesses;
        }

        ++runs;
        if (verdict.code == 0)
            ++successes;
        else
            ++failures[verdict.code];
        if (verdict.silentCorruption)
            ++corruptions;
        if (verdict.misreadReply)
            ++misreads;
        if (verdict.protocolLimit)
            ++limits;
        if (options.verbose || !verdict.violations.empty())
            std::printf("seed %llu run %u: %s -> result %d\n",
                        static_cast<unsigned long long>(options.seed), run,
                        Describe(plan).c_str(), verdict.code);
        if (!verdict.violations.empty())
            ++violatedRuns;
        for (const std::string& violation : verdict.violations)
            std::printf("VIOLATION seed %llu run %u: %s\n",
                        static_cast<unsigned long long>(options.seed), run, violation.c_str());
    }

    if (violatedRuns > 0)
        std::printf("campaign: checks violated in %u of %u runs\n", violatedRuns, runs);
    std::string summary;
    for (const auto& [code, count] : failures)
        summary += " " + std::to_string(code) + ":" + std::to_string(count);
    std::printf("campaign: seed %llu runs %u%s successes %u failures%s misread-replies %u "
                "beyond-the-protocol %u silent-corruptions %u noisy-runs %u (%u succeeded)\n",
                static_cast<unsigned long long>(options.seed), runs,
                options.verify ? " verified" : options.noVerify ? " unverified" : "", successes,
                summary.c_str(), misreads, limits, corruptions, noisyRuns, noisySuccesses);
    std::fflush(stdout);
    return violatedRuns == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velk::campaign

int main(int argc, char** argv)
{
    return velk::campaign::Main(argc, argv);
}
