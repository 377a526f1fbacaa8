/*
 * Carries out the parts every dialect shares. Feed assembles SysEx messages from packets under
 * mutex_ and hands each complete one to HandleMessage. HandleMessage records the message, counts
 * valid requests, and applies the lose and silence faults. It then calls the dialect's Execute,
 * reshapes the answer through ApplyFaults, the reply hook and AddNoise, and collects the resulting
 * emissions. Feed sends the emissions only after releasing the lock. The setters and ClearFaults
 * change the knob state that HandleMessage reads for each message.
 */
#include "sim/SimDevice.h"

#include <algorithm>
#include <utility>

#include "support/Clock.h"

namespace velk::sim {
namespace {

constexpr uint8_t kSysexStart = 0xF0;
constexpr uint8_t kSysexEnd = 0xF7;

// Position of the reply's first 0xF7 (its size when it has none).
size_t EndOf(const Bytes& reply)
{
    // Corrupt and Truncate measure only up to the first F7. Any stray bytes a reply might carry
    // after it are ignored.
    return static_cast<size_t>(std::find(reply.begin(), reply.end(), kSysexEnd) - reply.begin());
}

void Corrupt(Bytes& reply, size_t position, uint8_t mask)
{
    const size_t end = EndOf(reply);
    // A reply with end below 2 has nothing between the F0 and the F7, so it is left unchanged.
    if (end < 2)
        return;  // no byte between the 0xF0 and the 0xF7
    // The clamp keeps the F0 at index 0 and the F7 at end safe. For example, on a reply whose F7
    // is at 9, position 20 corrupts index 8.
    const size_t at = std::clamp<size_t>(position, 1, end - 1);
    const auto flip = static_cast<uint8_t>(mask & 0x7F);
    // The mask is held below 0x80 so the byte stays a data byte, and a zero mask becomes 0x01 so
    // some bit always flips.
    reply[at] = static_cast<uint8_t>(reply[at] ^ (flip != 0 ? flip : 0x01));
}

void Truncate(Bytes& reply, size_t keep)
{
    const size_t end = EndOf(reply);
    // The F0 is always kept. For example, keep 3 turns F0 00 00 1A ... F7 into F0 00 00 F7.
    reply.resize(std::clamp<size_t>(keep, 1, end));
    reply.push_back(kSysexEnd);
}

}  // namespace

void SimDevice::Feed(std::span<const uint8_t> packet, const Reply& reply)
{
    std::vector<Emission> out;
    {
        std::lock_guard lock(mutex_);
        for (const uint8_t byte : packet) {
            // Every F0 starts a new message and discards any unfinished one.
            if (byte == kSysexStart) {
                partial_.assign(1, byte);
                assembling_ = true;
                continue;
            }
            if (!assembling_)
                continue;
            // Once partial_ holds kMaxMessageBytes bytes, the next byte drops the whole message,
            // and bytes up to the next F0 are ignored.
            if (partial_.size() >= kMaxMessageBytes) {
                assembling_ = false;
                partial_.clear();
                continue;
            }
            partial_.push_back(byte);
            if (byte == kSysexEnd) {
                assembling_ = false;
                HandleMessage(out);
                partial_.clear();
            }
        }
    }
    // The callbacks run outside mutex_, so a Reply that calls back into the device cannot block on
    // the non-recursive std::mutex.
    if (reply) {
        for (const Emission& emission : out)
            reply(emission.bytes, emission.delayMs);
    }
}

// With mutex_ held; partial_ holds a complete message.
void SimDevice::HandleMessage(std::vector<Emission>& out)
{
    Message message = Decode(partial_);
    message.raw = partial_;
    message.atMs = GetTickMs();
    // Every complete message is recorded, including ones that are then ignored.
    messages_.push_back(message);
    if (!message.command || !message.wellFormed || !message.crcOk)
        return;
    const uint8_t command = *message.command;
    // The occurrence is counted before the silence and loss checks, so silenced and lost requests
    // still advance the numbering.
    const uint32_t occurrence = ++requestCounts_[command];
    if (silenced_)
        return;
    const auto found = faults_.find(command);
    // The faults are copied, so the map entry can be replaced later without touching this request.
    const CommandFaults faults = found != faults_.end() ? found->second : CommandFaults{};
    // With silentFirst 2, occurrences 1 and 2 are ignored and 3 is the first one carried out.
    if (occurrence <= faults.silentFirst || faults.loseRequest.contains(occurrence))
        return;

    std::optional<Bytes> reply = Execute(message, occurrence);
    // This is set after Execute, so the silentAfter occurrence itself is still carried out and
    // answered. The default 0 never matches, because occurrences start at 1.
    if (faults.silentAfter == occurrence)
        silenced_ = true;
    std::vector<Emission> replies = ApplyFaults(faults, occurrence, std::move(reply));
    if (hook_)
        hook_(command, occurrence, replies);
    AddNoise(replies);
    for (Emission& emission : replies)
        out.push_back(std::move(emission));
}

std::vector<Emission> SimDevice::ApplyFaults(const CommandFaults& faults, uint32_t occurrence,
                                             std::optional<Bytes> reply) const
{
    // Dropping takes precedence. Otherwise corruption is applied first and truncation second, so a
    // corrupted byte past truncateKeep disappears.
    if (!reply || faults.dropReply.contains(occurrence))
        return {};
    if (faults.corruptReply.contains(occurrence))
        Corrupt(*reply, faults.corruptPosition, faults.corruptMask);
    if (faults.truncateReply.contains(occurrence))
        Truncate(*reply, faults.truncateKeep);
    std::vector<Emission> replies;
    replies.push_back({std::move(*reply), faults.delayMs.value_or(replyDelayMs_)});
    return replies;
}

void SimDevice::AddNoise(std::vector<Emission>& replies)
{
    // The reply is the first whole SysEx message among the emissions (strays
    // a hook added may stand around it).
    const auto found = std::find_if(replies.begin(), replies.end(), [](const Emission& e) {
        // The size test, more than 3 bytes, skips short strays such as the realtime bytes, so the
        // dialect's reply is what is found.
        return e.bytes.size() > 3 && e.bytes.front() == kSysexStart && e.bytes.back() == kSysexEnd;
    });
    if (found == replies.end())
        return;
    const Emission reply = *found;
    // Only replies found by the search are counted, so every-N rules count answered requests, not
    // emissions.
    const uint32_t n = ++noisyReplies_;
    if (noise_.duplicateEvery != 0 && n % noise_.duplicateEvery == 0)
        replies.push_back({reply.bytes, reply.delayMs + noise_.duplicateDelayMs});
    // With staleEvery 2, reply 2 is followed by a copy of reply 1. The first reply has no
    // predecessor and gets no stale copy.
    if (noise_.staleEvery != 0 && n % noise_.staleEvery == 0 && !previousReply_.empty())
        replies.push_back({previousReply_, reply.delayMs + noise_.staleDelayMs});
    if (!noise_.foreign.empty())
        replies.push_back({noise_.foreign, reply.delayMs + noise_.foreignDelayMs});
    if (noise_.channelAndRealtime) {
        // The noise bytes are inserted at the front, so they go out ahead of the reply, using the
        // same delay as the reply.
        replies.insert(replies.begin(), {Bytes{0xF8, 0x90, 0x3C, 0x40}, reply.delayMs});
        replies.push_back({Bytes{0xFE, 0xB0, 0x07, 0x64}, reply.delayMs});
    }
    // This is updated after the stale copy is added, so the next call sees this reply as the
    // previous one.
    previousReply_ = reply.bytes;
}

void SimDevice::SetNoise(Noise noise)
{
    std::lock_guard lock(mutex_);
    noise_ = std::move(noise);
}

void SimDevice::SetFaults(uint8_t command, CommandFaults faults)
{
    std::lock_guard lock(mutex_);
    faults_[command] = std::move(faults);
}

void SimDevice::SetReplyDelay(uint32_t delayMs)
{
    std::lock_guard lock(mutex_);
    replyDelayMs_ = delayMs;
}

void SimDevice::SetReplyHook(ReplyHook hook)
{
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void SimDevice::ClearFaults()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
    replyDelayMs_ = 0;
    hook_ = nullptr;
    silenced_ = false;
    noise_ = {};
    noisyReplies_ = 0;
    previousReply_.clear();
    // Clearing the counts restarts occurrence numbering, which every occurrence-based fault and
    // the wrong-ack knob rely on.
    requestCounts_.clear();
}

std::vector<Message> SimDevice::Messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<Message> SimDevice::TakeMessages()
{
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
}

uint32_t SimDevice::RequestCount(uint8_t command) const
{
    std::lock_guard lock(mutex_);
    const auto found = requestCounts_.find(command);
    // A command never seen reports 0.
    return found != requestCounts_.end() ? found->second : 0;
}

bool SimDevice::Silenced() const
{
    std::lock_guard lock(mutex_);
    return silenced_;
}

}  // namespace velk::sim
