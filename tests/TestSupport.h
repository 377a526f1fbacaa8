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

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogSink previous_;
};

}  // namespace velk::test

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>

#include "Common/Update/Midi.h"
#include "platform/virtual/VirtualMidi.h"
#include "support/Clock.h"

namespace velk::test {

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

// Virtual time, the virtual backend in inline mode, a clean transport and a
// captured log, for deterministic tests of the transport and the Updater.
class VirtualMidiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearMidiTransport();
        SetMidiServices(&midi);
    }
    void TearDown() override
    {
        SetMidiServices(nullptr);
        ClearMidiTransport();
    }

    VirtualClock clock{1000};
    ScopedClock installedClock{clock};
    LogCapture log;
    VirtualMidi midi{VirtualMidi::Delivery::Inline, &clock};
};

}  // namespace velk::test
