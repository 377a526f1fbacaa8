// Micro-benchmarks of the engine's inner loops: the CRC, the keystream, the
// framing of both dialects and the receive path. Each reports bytes per
// second (the input it consumes, or the message it builds).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/Midi.h"
#include "Common/Update/PackedProtocol.h"
#include "Common/Update/QR7Dialect.h"
#include "Common/Update/StandardDialect.h"
#include "support/Clock.h"

namespace velk {
namespace {

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    uint32_t x = 0x12345678u;
    for (uint8_t& byte : bytes) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

void BytesProcessed(benchmark::State& state, size_t perIteration)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(perIteration));
}

void BM_Crc16(benchmark::State& state)
{
    const auto data = Pattern(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc16(data.data(), data.size()));
    BytesProcessed(state, data.size());
}
BENCHMARK(BM_Crc16)->Arg(528)->Arg(4096);

// As the upload feeds it: one 256-byte block at a time.
void BM_Crc16AddWords(benchmark::State& state)
{
    const auto block = Pattern(kBootBlockSize);
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = Crc16AddWords(crc, block.data(), block.size());
        benchmark::DoNotOptimize(crc);
    }
    BytesProcessed(state, block.size());
}
BENCHMARK(BM_Crc16AddWords);

// As the upload applies it: every byte of a 256-byte block.
void BM_ApplyKeystream(benchmark::State& state)
{
    auto block = Pattern(kBootBlockSize);
    Keystream keystream;
    for (auto _ : state) {
        for (uint8_t& byte : block)
            byte = keystream.Apply(byte);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    BytesProcessed(state, block.size());
}
BENCHMARK(BM_ApplyKeystream);

// A Write message: 256 data bytes make 528 message bytes.
void BM_BuildBootMessage(benchmark::State& state)
{
    const auto block = Pattern(kBootBlockSize);
    std::vector<uint8_t> message(kBootMessageCapacity);
    size_t size = 0;
    for (auto _ : state) {
        size = BuildBootMessage(BootloaderCommand::Write, 0x1234, block.data(), block.size(),
                                message.data(), message.size());
        benchmark::DoNotOptimize(message.data());
    }
    if (size != 528)
        state.SkipWithError("the Write message is not 528 bytes");
    BytesProcessed(state, size);
}
BENCHMARK(BM_BuildBootMessage);

// The packed Write message: 0x04, 0x40 and 64 data bytes make 86 bytes.
std::vector<uint8_t> PackedWriteRaw()
{
    auto raw = Pattern(2 + 64);
    raw[0] = static_cast<uint8_t>(QR7Command::Write);
    raw[1] = 0x40;
    return raw;
}

void BM_BuildPackedMessage(benchmark::State& state)
{
    const auto raw = PackedWriteRaw();
    std::vector<uint8_t> message(kPackedMessageCapacity);
    size_t size = 0;
    for (auto _ : state) {
        size = BuildPackedMessage(raw.data(), raw.size(), message.data(), message.size());
        benchmark::DoNotOptimize(message.data());
    }
    if (size != 86)
        state.SkipWithError("the packed Write message is not 86 bytes");
    BytesProcessed(state, size);
}
BENCHMARK(BM_BuildPackedMessage);

void BM_UnpackMessage(benchmark::State& state)
{
    const auto raw = PackedWriteRaw();
    std::vector<uint8_t> message(kPackedMessageCapacity);
    const size_t size = BuildPackedMessage(raw.data(), raw.size(), message.data(), message.size());
    std::vector<uint8_t> out(kMaxPackedRawBytes);
    std::optional<size_t> count;
    for (auto _ : state) {
        count = UnpackMessage(message.data(), size, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    if (size != 86 || count != raw.size())
        state.SkipWithError("the packed Write message does not unpack");
    BytesProcessed(state, size);
}
BENCHMARK(BM_UnpackMessage);

// The receive path, byte by byte as the MIDI thread feeds it into a
// connection bound to no device: a 532-byte ReadBack reply at a time.
void BM_ProcessMidiByte(benchmark::State& state)
{
    const std::unique_ptr<MidiConnection> link = MidiConnection::Unbound(CurrentClock());
    std::vector<uint8_t> reply(532, 0x05);
    reply.front() = 0xF0;
    reply.back() = 0xF7;
    for (auto _ : state) {
        for (const uint8_t byte : reply)
            link->ProcessMidiByte(byte);
    }
    if (!link->GetRxComplete() || link->RxBytes() != reply)
        state.SkipWithError("the reply was not collected whole");
    BytesProcessed(state, reply.size());
}
BENCHMARK(BM_ProcessMidiByte);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
