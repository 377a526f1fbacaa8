// The bootloader dialects a Velk device may speak. A model's dialect comes
// from its settings section's title and is chosen once, at discovery; the
// Updater's steps then run over its description (Dialect).
//
// Adding a dialect: a DialectKind, its title in DialectOfTitle, a class
// beside StandardDialect and QR7Dialect, and its line in MakeDialect.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "Common/Update/iUpdate.h"

namespace velk {

class MidiConnection;

enum class DialectKind : uint8_t {
    Standard,  // nibble-encoded messages with a CRC-16, 256-byte blocks
    QR7,       // packed messages with an XOR check, 64-byte blocks
};

// The title that selects the QR7 dialect; any other title is standard.
inline constexpr char kQR7Title[] = "Velk:QR7 Firmware Update";

constexpr DialectKind DialectOfTitle(std::string_view title)
{
    return title == kQR7Title ? DialectKind::QR7 : DialectKind::Standard;
}

// Every dialect, in the order the programs go through them.
inline constexpr DialectKind kDialectKinds[] = {DialectKind::Standard, DialectKind::QR7};

// "standard" or "qr7", as the programs' options spell them.
constexpr std::string_view DialectName(DialectKind dialect)
{
    return dialect == DialectKind::QR7 ? "qr7" : "standard";
}

// The dialect DialectName spells `name`; none for any other name.
constexpr std::optional<DialectKind> DialectNamed(std::string_view name)
{
    for (const DialectKind dialect : kDialectKinds)
        if (DialectName(dialect) == name)
            return dialect;
    return std::nullopt;
}

// Every request waits this long for its reply and is tried this often, with
// this pause before each retry of a block.
inline constexpr uint32_t kReplyTimeoutMs = 2000;
inline constexpr int kAttempts = 5;
inline constexpr int32_t kRetryPauseMs = 100;

struct DeviceVersion {
    uint8_t major = 0, minor = 0, patch = 0;
    std::optional<uint16_t> productId;  // when the dialect reports one
};

// What a dialect's closing steps report through.
class UploadReports {
public:
    virtual void phase(Phase phase, const char* text) = 0;
    virtual void progress(double progress) = 0;
    // When verification after writing is on: reads every written block back
    // again (and writes one that differs again). False when one stays
    // wrong; the dialect then ends with 3 and sends no reset.
    virtual bool verifyWritten() = 0;

protected:
    ~UploadReports() = default;
};

// One dialect: its sizes and timings, and each exchange of an update as a
// single attempt. The Updater counts attempts, pauses before retries and
// reports; a dialect talks to the device over the transport. An instance
// serves one connection or one upload (it holds the upload's keystream and
// checksum). Worker thread only.
class Dialect {
public:
    // `link`: the connection the exchanges use; none for a dialect asked
    // only for its sizes.
    explicit Dialect(MidiConnection* link = nullptr) : link_(link) {}
    virtual ~Dialect() = default;

    virtual DialectKind kind() const = 0;
    // The bytes an image may hold; beyond them only 0xFF padding.
    virtual int64_t flashBytes() const = 0;
    virtual size_t blockBytes() const = 0;
    // Writing stops after the block at this address.
    virtual int32_t lastBlockAddress() const = 0;
    // True when the device checks the whole image before its reset. A
    // dialect without that check verifies after writing unless told not to.
    virtual bool checksWholeImage() const = 0;
    // How long the device is given to restart after its reset.
    virtual int resetWaitMs() const = 0;
    // The progress (0 to 90) with `written` bytes written of an image of
    // `imageBytes`.
    virtual double writeProgress(int32_t written, int64_t imageBytes) const = 0;

    // --- one attempt each ---
    virtual bool enterBootloader() = 0;
    virtual std::optional<DeviceVersion> queryVersion() = 0;
    virtual bool erase() = 0;
    // Turns an image block into what is written; once per block, in order.
    virtual void prepareBlock(uint8_t* block) = 0;
    // Writes the block at `address` and reads it back: true when it matches.
    virtual bool writeBlock(uint32_t address, const uint8_t* block) = 0;
    // Addresses the block at `address` and reads it back without writing:
    // true when it holds `block` (as prepareBlock made it).
    virtual bool readBackBlock(uint32_t address, const uint8_t* block) = 0;

    // After the last block: the dialect's closing exchanges, then the reset.
    // `written` counts on through any steps that stand for the unwritten
    // flash. Returns 0, or the update's failure code (no reset sent then).
    virtual int32_t finish(UploadReports& reports, std::atomic<int32_t>& written) = 0;

protected:
    MidiConnection* const link_;
};

std::unique_ptr<Dialect> MakeDialect(DialectKind kind, MidiConnection* link = nullptr);

}  // namespace velk
