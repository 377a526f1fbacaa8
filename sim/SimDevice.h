// The common part of the simulated devices: SysEx assembly across packets,
// the record of what arrived, and the fault knobs every dialect shares. A
// dialect (StandardDevice, the QR7 device) decodes each complete message and
// carries out the command; this class decides what of its answer goes out.
//
// Independent of any MIDI backend: DeviceServer feeds packets in and sends
// the replies out through the Reply it passes along.
//
// Threads: Feed is called from one thread at a time (the backend's delivery
// thread); the knobs and the inspection calls may be called from any thread.
// All state is guarded by mutex_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk::sim {

using Bytes = std::vector<uint8_t>;

// What a device made of one complete SysEx message it received.
struct Message {
    Bytes raw{};                       // from its 0xF0 through its 0xF7
    std::optional<uint8_t> command{};  // the command code, when the layout has one
    uint32_t address = 0;              // decoded address (0 when the command has none)
    Bytes data{};                      // decoded data bytes
    bool wellFormed = false;           // the layout fits the command (length, value ranges)
    bool crcOk = false;                // its check field matches its content
    uint32_t atMs = 0;                 // the tick (GetTickMs) when its last byte came in
};

// Faults for one command. Occurrences number that command's valid requests
// (well formed, check right) from 1, lost ones included, counting from the
// device's start or the last ClearFaults().
struct CommandFaults {
    uint32_t silentFirst = 0;            // the first N requests are ignored, as if lost
    std::set<uint32_t> loseRequest{};    // these requests are ignored, as if lost
    std::set<uint32_t> dropReply{};      // carried out, but not answered
    std::set<uint32_t> corruptReply{};   // one bit of one byte of the reply flipped
    std::set<uint32_t> truncateReply{};  // the reply cut short before its 0xF7
    std::optional<uint32_t> delayMs{};   // instead of the device-wide reply delay
    uint32_t silentAfter = 0;            // after answering this occurrence, ignore everything

    // Corruption: the byte at this position (the last one before the 0xF7
    // when the reply is shorter) is XORed with this mask, taken below 0x80.
    size_t corruptPosition = 3;
    uint8_t corruptMask = 0x01;
    // Truncation: the bytes kept before the 0xF7 (at least the 0xF0).
    size_t truncateKeep = 3;
};

// Traffic around the replies that is not an answer to anything: what other
// senders on a shared input, or a chatty device, add. Applied to every
// request the device answers, after the faults and the reply hook.
struct Noise {
    // Sent behind every reply, `foreignDelayMs` after it (another maker's
    // message, a universal request); empty: none.
    Bytes foreign{};
    uint32_t foreignDelayMs = 0;
    // Every this-many-th reply goes out twice, the copy `duplicateDelayMs`
    // behind it; 0: none.
    uint32_t duplicateEvery = 0;
    uint32_t duplicateDelayMs = 0;
    // Every this-many-th reply is followed, `staleDelayMs` behind it, by a
    // copy of the reply before it; 0: none.
    uint32_t staleEvery = 0;
    uint32_t staleDelayMs = 0;
    // A clock tick and a note before every reply, an active sensing byte
    // and a controller change behind it.
    bool channelAndRealtime = false;
};

// One reply as it leaves the device.
struct Emission {
    Bytes bytes{};
    uint32_t delayMs = 0;
};

class SimDevice {
public:
    // Sends `bytes` from the device, `delayMs` from now.
    using Reply = std::function<void(std::span<const uint8_t> bytes, uint32_t delayMs)>;
    // Sees what is about to leave for a request the device carried out (after
    // the knobs, possibly nothing) and may change, drop or add emissions.
    // Called on the feeding thread with the device locked: it must not call
    // the device.
    using ReplyHook = std::function<void(uint8_t command, uint32_t occurrence,
                                         std::vector<Emission>& replies)>;

    SimDevice() = default;
    virtual ~SimDevice() = default;
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // Takes one packet as it came from the host. Bytes outside a SysEx
    // message are ignored; each complete message is recorded, decoded and,
    // when valid and not lost to a fault, carried out. Its replies go to
    // `reply` after the device's lock is released.
    void Feed(std::span<const uint8_t> packet, const Reply& reply);

    // --- knobs (any thread) ---
    void SetFaults(uint8_t command, CommandFaults faults);
    template <class Command>
        requires std::is_enum_v<Command>
    void SetFaults(Command command, CommandFaults faults)
    {
        SetFaults(static_cast<uint8_t>(command), std::move(faults));
    }
    // The delay of every reply whose command sets none.
    void SetReplyDelay(uint32_t delayMs);
    void SetReplyHook(ReplyHook hook);
    void SetNoise(Noise noise);
    // Back to no faults, no noise, no delay, no hook and no requests counted: a
    // silenced device answers again and occurrences start from 1 again.
    // The record of messages stays.
    void ClearFaults();

    // --- inspection (any thread) ---
    std::vector<Message> Messages() const;
    // The messages recorded so far, which are then forgotten (a long-running
    // device keeps its record small this way).
    std::vector<Message> TakeMessages();
    // Valid requests of `command` received since the start or the last
    // ClearFaults(), lost ones included: the occurrence number of the last.
    uint32_t RequestCount(uint8_t command) const;
    template <class Command>
        requires std::is_enum_v<Command>
    uint32_t RequestCount(Command command) const
    {
        return RequestCount(static_cast<uint8_t>(command));
    }
    // True once a silentAfter fault has struck.
    bool Silenced() const;

protected:
    // The dialect. Both run on the feeding thread with mutex_ held.
    // Fills everything but `raw`; a message the device must ignore has
    // wellFormed or crcOk false.
    virtual Message Decode(std::span<const uint8_t> raw) const = 0;
    // Carries out a valid request (the `occurrence`-th of its command) and
    // returns its reply, or nothing when the command gets none.
    virtual std::optional<Bytes> Execute(const Message& request, uint32_t occurrence) = 0;

    // Guards the state of this class and of the dialect (flash, counters,
    // dialect knobs); derived classes take it in their own accessors.
    mutable std::mutex mutex_;

private:
    // A message longer than this is dropped while it is being assembled.
    static constexpr size_t kMaxMessageBytes = 4096;

    void HandleMessage(std::vector<Emission>& out);
    std::vector<Emission> ApplyFaults(const CommandFaults& faults, uint32_t occurrence,
                                      std::optional<Bytes> reply) const;
    void AddNoise(std::vector<Emission>& replies);

    // All guarded by mutex_.
    Bytes partial_;            // the message being assembled, from its 0xF0
    bool assembling_ = false;  // an 0xF0 came and its 0xF7 did not yet
    std::vector<Message> messages_;
    std::map<uint8_t, uint32_t> requestCounts_;
    std::map<uint8_t, CommandFaults> faults_;
    uint32_t replyDelayMs_ = 0;
    ReplyHook hook_;
    bool silenced_ = false;
    Noise noise_;
    uint32_t noisyReplies_ = 0;  // replies the noise has seen
    Bytes previousReply_;        // the last reply sent before this one
};

}  // namespace velk::sim
