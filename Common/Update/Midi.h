// The MIDI transport: discovery of the supported devices among the MIDI
// endpoints (one listing of the platform's a look), the client of an update,
// and one connection per device (the platform's, bound to the device's
// destination and source), the packet and SysEx senders, and the receive
// buffer that collects the device's SysEx reply.
//
// Threads: a MidiClient and a MidiConnection are opened, used and closed on
// one thread at a time (the Updater's worker). A connection's MidiReadProc
// and ProcessMidiByte run on the platform's MIDI thread; the two sides meet
// only in the receive state, guarded by rxMutex. The waits sleep on rxEvent
// until a message completes, a SysEx request is sent, the endpoints change,
// or the deadline passes (in virtual time they step the clock instead).
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Update/Settings.h"
#include "platform/MidiServices.h"

namespace velk {

class Clock;

inline constexpr size_t kRxBufferSize = 2048;
// An endpoint's model name must fit in this many bytes, terminator included.
inline constexpr size_t kModelNameSize = 64;
// SysEx goes out through send_packet in packets of at most this many bytes.
inline constexpr int32_t kMaxPacketBytes = 250;
// The longest SysEx message the transport sends as one platform request.
inline constexpr size_t kMaxSysexBytes = 2048;
// How long SendSysex waits for the platform to report a request sent. The
// longest message (528 bytes) takes about 170 ms on a 31,250 baud link.
inline constexpr uint32_t kSysexSendTimeoutMs = 2000;

// After a reply has not come in time, whatever arrives this long after the
// deadline is dropped before the next request goes out: a late answer cannot
// answer the request that follows.
inline constexpr uint32_t kReplySettleMs = 200;

// The fixed bytes that open the reply a request expects, each compared under
// its mask; a message shorter than `length` bytes never matches.
struct ReplyHeader {
    static constexpr size_t kMaxBytes = 12;
    std::array<uint8_t, kMaxBytes> bytes{};
    std::array<uint8_t, kMaxBytes> mask{};
    size_t length = 0;

    bool Matches(std::span<const uint8_t> message) const;
};

inline constexpr char kMidiClientName[] = "DAVA Vero";
inline constexpr char kMidiOutputPortName[] = "Velk Output";
inline constexpr char kMidiInputPortName[] = "Velk Input";

// Every endpoint the platform lists now (one listing), each model name as
// the transport reads it: nothing when it cannot be read, does not fit in
// kModelNameSize - 1 bytes or holds a NUL; such an endpoint never matches.
std::vector<MidiEndpoint> ReadEndpoints(MidiServices& services);

// One supported device found among the endpoints, as a value: what it is,
// how velk.ini describes it, and which endpoints are its own.
struct FoundDevice {
    std::string model;          // as the endpoint spells it
    // Names this one device for the run, shown to users: its destination's
    // port name, with " #N" behind it where several devices' are alike.
    std::string handle;
    std::string port;           // the destination's port name as the system gives it
    MidiObject destination = 0;
    // The source of the same model in the same place among its kind (the
    // k-th destination of a model goes with the k-th source of that model);
    // 0 when there is none.
    MidiObject source = 0;
    ModelSettings settings;     // the model's section
};

// Every MIDI destination whose model name `settings` lists, in the system's
// order, each with its source.
std::vector<FoundDevice> FindDevices(MidiServices& services, const Settings& settings);

// The devices `choice` names: the one whose handle it is; else those whose
// model name it is (without regard to ASCII case). Empty: all of them.
std::vector<FoundDevice> ChooseDevices(const std::vector<FoundDevice>& devices,
                                       std::string_view choice);

// The profile discovery fills for `device`: its section's values under the
// endpoint's spelling of the model name.
DeviceProfile ProfileOf(const FoundDevice& device);

// The update's MIDI client; disposed (with every connection it still has)
// by the destructor.
class MidiClient {
public:
    // nullptr when the platform creates no client.
    static std::unique_ptr<MidiClient> Open(MidiServices& services);
    ~MidiClient();
    MidiClient(const MidiClient&) = delete;
    MidiClient& operator=(const MidiClient&) = delete;

    MidiServices& services() const { return services_; }
    MidiObject handle() const { return handle_; }

private:
    MidiClient(MidiServices& services, MidiObject handle) : services_(services), handle_(handle) {}
    MidiServices& services_;
    const MidiObject handle_;
};

// The link to one device: created from a discovery result by the update
// that uses it, closed by its destructor (the platform's connection closed,
// the endpoints observer removed). The client outlives it.
class MidiConnection {
public:
    // Checks that the device's destination, then its source, are still
    // there with the device's model name: nullptr (logged as the transport
    // always has) when one is not, with nothing left open. Then opens the
    // platform's connection of `client` to both, its ports named
    // kMidiOutputPortName and kMidiInputPortName; should the platform refuse
    // it (logged with its status), the connection is returned all the same,
    // and its sends fail and are logged. The waits run on `clock`.
    static std::unique_ptr<MidiConnection> Open(MidiServices& services, MidiObject client,
                                                Clock& clock, const FoundDevice& device);
    // A connection bound to no endpoint: it sends nowhere, and receives
    // only what is fed to ProcessMidiByte or MidiReadProc (fuzzing,
    // benchmarks, tests of the receive path).
    static std::unique_ptr<MidiConnection> Unbound(Clock& clock);
    ~MidiConnection();
    MidiConnection(const MidiConnection&) = delete;
    MidiConnection& operator=(const MidiConnection&) = delete;

    const FoundDevice& device() const { return device_; }
    // The clock its waits run on, for the pauses between its exchanges.
    Clock& clock() const { return clock_; }

    // --- sending ---
    // One packet to the destination now; a refused send is logged, not returned.
    void send_packet(const uint8_t* data, int32_t length);
    void SendPacketWithTimeStamp(const uint8_t* data, int32_t length, uint64_t timeStamp);
    // Clears the receive state, then sends the message in packets of at
    // most kMaxPacketBytes, without waiting.
    void SendSysexPackets(const uint8_t* data, int32_t length);
    // Clears the receive state, then sends the message as one platform
    // request and returns once the platform reports it sent (or after
    // kSysexSendTimeoutMs, logged). The data may live on the caller's stack.
    void SendSysex(const uint8_t* data, uint32_t length);

    // --- what counts as a reply ---
    // From the next send on, only a message that opens with `header` answers
    // a request; until the first call every complete message does (and the
    // buffer behaves as ProcessMidiByte describes). With a header set:
    // - a message that does not open with it is dropped (logged);
    // - the first one that does is the reply; any further message until the
    //   next send is dropped;
    // - a byte-for-byte copy of the reply to the request just before is
    //   dropped, unless the request is that one again (a retry gets the
    //   same answer) or that one went unanswered;
    // - once a wait has timed out, everything is dropped until the next
    //   send, which first lets kReplySettleMs pass after the deadline.
    // Dropped messages never reach the receive buffer.
    void ExpectReply(const ReplyHeader& header);
    // Messages dropped so far (not replies to the request they came during).
    uint64_t DroppedMessages();

    // --- receiving (MIDI thread) ---
    static void MidiReadProc(MidiPacketList packets, void* readContext);
    // 0xF0 restarts the buffer; other bytes are dropped while it is empty
    // and appended otherwise (also behind a 0xF7); 0xF7 completes the
    // message. Bytes beyond kRxBufferSize are dropped, so an over-long
    // message never completes.
    void ProcessMidiByte(uint8_t byte);

    // --- removal ---
    // True once the device's destination or source has disappeared (looked
    // at whenever the platform reports a change, and after a wait that ended
    // unanswered; the first look that finds it gone logs the disconnection).
    // A wait then ends at once, unanswered.
    bool DeviceGone();

    // --- waiting ---
    // True once a complete message is in the buffer; false when more than
    // `timeoutMs` pass on the clock first. Changes nothing.
    bool WaitSysexComplete(uint32_t timeoutMs);
    // Waits as WaitSysexComplete, then takes the message: returns it (valid
    // until the next call) with its length in `*length`, and empties the
    // buffer so that later bytes are dropped until the next 0xF0. On timeout
    // returns nullptr and leaves `*length` untouched.
    const uint8_t* ReceiveSysex(uint32_t timeoutMs, int32_t* length);
    // ReceiveSysex as a span: the reply (valid until the next call), or
    // nothing on timeout.
    std::optional<std::span<const uint8_t>> ReceiveReply(uint32_t timeoutMs);

    // --- locked accessors of the receive state ---
    void SetRxComplete(bool complete);
    bool GetRxComplete();
    void SetRxLength(int32_t length);
    void IncRxLength();
    int32_t GetRxLength();
    // A copy of the receive buffer's first GetRxLength() bytes.
    std::vector<uint8_t> RxBytes();
    // Stores `bytes` (cut to kRxBufferSize) as the receive buffer, bypassing
    // ProcessMidiByte, and sets the completion: buffers it would never build,
    // for the decoders' tests.
    void StoreRx(std::span<const uint8_t> bytes, bool complete);

private:
    MidiConnection(MidiServices& services, MidiObject client, Clock& clock, FoundDevice device);
    static void SysexSendDone(MidiSysexSendRequest* request);
    void SendOnePacket(const uint8_t* data, int32_t length, uint64_t timeStamp,
                       const char* name, int32_t logLine);
    // Waits until `done` holds (read under rxMutex), the device is gone or
    // more than `timeoutMs` have passed since `startMs`: true for `done`.
    template <class Done>
    bool WaitFor(uint32_t startMs, uint32_t timeoutMs, Done done);
    // Looks whether the destination and the source are still listed.
    bool LookForDevice();
    // Before a request goes out: the settle time after a timeout, the log of
    // what was dropped, then a clear receive state for `request`.
    void BeginRequest(const uint8_t* request, size_t length);
    // With rxMutex held: takes a complete message in rxStage_ as the reply
    // or drops it.
    void JudgeStaged();
    // Logs the dropped messages noted since the last call (worker thread).
    void LogDropped();

    MidiServices& services_;
    Clock& clock_;
    const FoundDevice device_;
    const MidiObject client_;
    MidiObject connection_ = 0;   // the platform's; 0 when it refused
    MidiObject destination_ = 0;  // the only endpoint anything is sent to
    MidiObject source_ = 0;       // the only endpoint anything is received from
    uint64_t endpointsObserver_ = 0;

    // rxMutex and rxEvent, shared with the SysEx request in flight.
    // rxEvent is notified (after rxMutex is released) when a 0xF7 is
    // stored, when a SysEx request completes and when the endpoints change.
    struct Signal {
        std::mutex rxMutex;
        std::condition_variable rxEvent;
    };
    // The SysEx request and its data. The platform may complete a request
    // after SendSysex gave up on it: one still in flight when the connection
    // closes is left to the platform, not freed under it.
    struct SysexSlot {
        MidiSysexSendRequest request;
        uint8_t data[kMaxSysexBytes] = {};
        std::shared_ptr<Signal> signal;
        bool started = false;
    };
    const std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
    std::mutex& rxMutex_ = signal_->rxMutex;
    std::condition_variable& rxEvent_ = signal_->rxEvent;
    std::unique_ptr<SysexSlot> sysex_;

    // Written by the MIDI thread, under rxMutex: the message being collected
    // or the last one completed, from its 0xF0 through its 0xF7.
    uint8_t rxBuffer_[kRxBufferSize] = {};
    int32_t rxLength_ = 0;          // bytes in rxBuffer; rxMutex
    bool rxComplete_ = false;       // a 0xF7 was stored; rxMutex
    bool endpointsChanged_ = false;  // set by the endpoints observer; rxMutex

    // The reply filter, under rxMutex; see ExpectReply.
    std::optional<ReplyHeader> expected_;
    bool replyHeld_ = false;         // the request's reply has come
    bool settling_ = false;          // its wait timed out: drop everything
    uint8_t rxStage_[kRxBufferSize] = {};  // a message being assembled
    int32_t stageLength_ = 0;
    bool staging_ = false;           // between an 0xF0 and its end
    std::vector<uint8_t> request_;           // the last request sent
    std::vector<uint8_t> lastReply_;         // the last reply taken
    bool copyGuard_ = false;  // the request before was answered, and this one differs
    struct DropNote {
        const char* why = "";
        int32_t length = 0;
        uint8_t head[10] = {};
    };
    static constexpr size_t kDropNotes = 8;
    DropNote dropNotes_[kDropNotes];
    size_t dropNoteCount_ = 0;       // notes in dropNotes_
    uint64_t droppedUnlogged_ = 0;   // drops since the last log, noted or not
    uint64_t dropped_ = 0;           // all drops

    // Worker thread only.
    std::optional<uint32_t> settleFromMs_;  // the deadline of a wait that timed out
    std::optional<ReplyHeader> timedOutHeader_;  // what that wait expected; rxMutex
    uint8_t rxReply_[kRxBufferSize] = {};  // the reply ReceiveSysex took out
    bool deviceGone_ = false;              // holds once found gone
};

}  // namespace velk
