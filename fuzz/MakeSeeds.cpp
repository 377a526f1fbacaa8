// Writes the fuzz targets' seed inputs into SOURCE/fuzz/corpus/<target>/:
// real requests built with the engine's builders, the simulated devices'
// real replies to them, and the shipped velk.ini, each in its target's input
// layout. Run by hand after a change of a layout:
//     build-fuzz/fuzz/fuzz_make_seeds .
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Common/Update/BootProtocol.h"
#include "Common/Update/PackedProtocol.h"
#include "sim/QR7Device.h"
#include "sim/StandardCrc.h"
#include "sim/StandardDevice.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using velk::BootloaderCommand;
using velk::QR7Command;

// Set once in main to SOURCE/fuzz/corpus before any seed is written; every Write puts its file
// under it.
fs::path gCorpus;

// Creates the target's folder when it is missing and replaces any earlier seed of the same name,
// so running again rewrites the corpus in place.
void Write(const std::string& target, const std::string& name, const Bytes& bytes)
{
    const fs::path dir = gCorpus / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The buffer starts at the builder's full capacity and is then cut to the length it reports, so
// the request holds only the built message; a report of 0 leaves it empty.
Bytes Boot(BootloaderCommand command, uint32_t address = 0, const Bytes& data = {})
{
    Bytes message(velk::kBootMessageCapacity);
    message.resize(velk::BuildBootMessage(command, address, data.data(), data.size(),
                                          message.data(), message.size()));
    return message;
}

Bytes Packed(const Bytes& raw)
{
    Bytes message(velk::kPackedMessageCapacity);
    message.resize(
        velk::BuildPackedMessage(raw.data(), raw.size(), message.data(), message.size()));
    return message;
}

// The device's replies to `request`, joined.
Bytes Ask(velk::sim::SimDevice& device, const Bytes& request)
{
    // Appends each reply in the order the device emits it and ignores the second value of each;
    // the device keeps its state between calls, so the order of Ask calls decides what later
    // replies hold.
    Bytes replies;
    device.Feed(request, [&](std::span<const uint8_t> bytes, uint32_t) {
        replies.insert(replies.end(), bytes.begin(), bytes.end());
    });
    return replies;
}

// Byte i is seed + 37 * i, wrapping at 256: with seed 0x80, byte 1 is 0xA5 and byte 7 is 0x83, so
// consecutive bytes differ and a shifted or dropped byte shows.
Bytes Block(size_t size, uint8_t seed)
{
    Bytes block(size);
    for (size_t i = 0; i < size; ++i)
        block[i] = static_cast<uint8_t>(seed + i * 37);
    return block;
}

// The standard image checksum of an erased flash, which the device accepts.
uint32_t ErasedChecksum()
{
    return velk::sim::ImageChecksum({}, velk::sim::StandardDevice::kFlashSize);
}

// --- records of the sim target ---
Bytes BootRecord(BootloaderCommand command, uint32_t address, const Bytes& data = {})
{
    // Layout: tag 1, the command, the address most significant byte first (0x200 gives 00 00 02
    // 00), then 0x00 and 0xFF, then the data.
    Bytes record{1, static_cast<uint8_t>(command), static_cast<uint8_t>(address >> 24),
                 static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                 static_cast<uint8_t>(address), 0x00, 0xFF};
    record.insert(record.end(), data.begin(), data.end());
    return record;
}

Bytes PackedRecord(const Bytes& raw, uint8_t cut = 0xFF)
{
    // Layout: tag 2, the raw length in one byte, the cut byte (0xFF unless given), then the raw
    // bytes.
    Bytes record{2, static_cast<uint8_t>(raw.size()), cut};
    record.insert(record.end(), raw.begin(), raw.end());
    return record;
}

void IniSeeds(const fs::path& source)
{
    // A missing or unreadable velk.ini gives an empty seed rather than an error.
    std::ifstream shipped(source / "resources" / "velk.ini", std::ios::binary);
    Write("ini", "velk.ini", Bytes(std::istreambuf_iterator<char>(shipped), {}));
    // Covers a key before any header, a 200-byte value, a 150-byte header, a key with spaces, an
    // unclosed header, a CRLF line ending, an integer beyond 32 bits, a key of only a space and a
    // last line with no newline.
    const std::string edge = "first=1\n[vx1]\ntitle=" + std::string(200, 't') + "\n[" +
                             std::string(150, 'S') + "]\nkey with spaces=v\n[VX1\nPID=0002\r\n" +
                             "pid=-99999999999\n =ignored\n[midi]\nVelk VX1=vx1";
    Write("ini", "edges.ini", Bytes(edge.begin(), edge.end()));
}

void ReceiveSeeds(velk::sim::StandardDevice& standard, velk::sim::QR7Device& qr7)
{
    // flags (first decoder in bits 3-5), cut, repeat, length, then the stream.
    auto seed = [](const std::string& name, uint8_t flags, uint8_t cut, uint8_t repeat,
                   uint8_t length, const Bytes& stream) {
        Write("receive", name, Concat({{flags, cut, repeat, length}, stream}));
    };
    const Bytes version = Ask(standard, Boot(BootloaderCommand::Version));
    const Bytes ack = Ask(standard, Boot(BootloaderCommand::EnterBootloader));
    // The Erase reply is dropped; it is sent so that the read-back that follows sees the flash
    // after an erase.
    Ask(standard, Boot(BootloaderCommand::Erase));
    const Bytes readBack = Ask(standard, Boot(BootloaderCommand::ReadBack, 0x100));
    // Two channel-message bytes (0x90 0x40) come ahead of the version reply in the stream.
    seed("boot-version", 1 << 3 | 1, 0x47, 0, 0, Concat({{0x90, 0x40}, version}));
    seed("boot-readback", 0 << 3 | 2, 0xBF, 0, 128, readBack);
    // A stray F7 00 between the two acks.
    seed("boot-acks", 0 << 3, 0x03, 0x08, 0, Concat({ack, {0xF7, 0x00}, ack}));
    // 1 + 8 * 299 bytes of one message, more than the buffer holds: without
    // an end, and with one that completes it early (the bytes behind it are
    // kept too), decoded only every 32 deliveries.
    seed("overflow", 0x41, 0x3F, 0x07, 1, Concat({{0xF0}, Bytes(299, 0x05)}));
    seed("overflow-ended", 0x41, 0x3F, 0xFF, 1, Concat({{0xF0}, Bytes(298, 0x05), {0xF7}}));

    // This reply is dropped; the request is sent for the state it leaves the device in before the
    // version request.
    Ask(qr7, Packed({0x01}));
    const Bytes qrVersion = Ask(qr7, Packed({0x07}));
    const Bytes qrAck = Ask(qr7, Packed({0x03}));
    Ask(qr7, Packed({0x02, 0x00, 0x00, 0x10, 0x00}));
    Bytes write{0x04, 0x40};
    const Bytes block = Block(64, 0x80);
    write.insert(write.end(), block.begin(), block.end());
    // The write's reply is dropped; it makes the read-back below return this block.
    Ask(qr7, Packed(write));
    const Bytes qrReadBack = Ask(qr7, Packed({0x05, 0x40}));
    seed("packed-version", 3 << 3 | 1, 0x1F, 0, 0, qrVersion);
    seed("packed-ack", 2 << 3, 0x05, 0, 0, qrAck);
    seed("packed-verify", 4 << 3 | 2, 0xFF, 0, 64, qrReadBack);
}

void PackedSeeds(velk::sim::StandardDevice& standard, velk::sim::QR7Device& qr7)
{
    // capacity, received (2), raw length, command, address (4), build
    // capacity (2), check length, then the bytes.
    auto seed = [](const std::string& name, uint8_t capacity, const Bytes& bytes,
                   uint8_t rawLength, uint8_t length) {
        // After capacity come the reply length in two bytes, high first (a 300-byte reply gives 01
        // 2C), the raw length, command 0x03, address 0x00010000 and build capacity 0x0400 = 1024,
        // which the target's % 1100 keeps as it is.
        const auto received = static_cast<uint16_t>(bytes.size());
        Write("packed", name,
              Concat({{capacity, static_cast<uint8_t>(received >> 8),
                       static_cast<uint8_t>(received), rawLength, 0x03, 0x00, 0x01, 0x00, 0x00,
                       0x04, 0x00, length},
                      bytes}));
    };
    seed("qr7-version", 111, Ask(qr7, Packed({0x07})), 5, 0);
    Bytes write{0x04, 0x40};
    const Bytes block = Block(64, 0x11);
    write.insert(write.end(), block.begin(), block.end());
    seed("qr7-write-request", 66, Packed(write), 66, 64);
    // Sent after the request seed is made and before the read-back, so the read-back returns this
    // block.
    Ask(qr7, Packed(write));
    seed("qr7-readback", 66, Ask(qr7, Packed({0x05, 0x40})), 66, 64);
    // Capacity 0 gives the unpacker no room for any output.
    seed("boot-version", 0, Ask(standard, Boot(BootloaderCommand::Version)), 0, 5);
}

void SimSeeds()
{
    const Bytes block = Block(256, 0x5A);
    // A whole update in order: enter, version, erase, checksum, write at 0x200, read back, reset.
    Write("sim", "standard-update",
          Concat({BootRecord(BootloaderCommand::EnterBootloader, 0),
                  BootRecord(BootloaderCommand::Version, 0),
                  BootRecord(BootloaderCommand::Erase, 0),
                  BootRecord(BootloaderCommand::Checksum, ErasedChecksum()),
                  BootRecord(BootloaderCommand::Write, 0x200, block),
                  BootRecord(BootloaderCommand::ReadBack, 0x200),
                  BootRecord(BootloaderCommand::Reset, 0)}));

    Bytes write{0x04, 0x40};
    const Bytes qrBlock = Block(64, 0x33);
    write.insert(write.end(), qrBlock.begin(), qrBlock.end());
    Write("sim", "qr7-update",
          Concat({PackedRecord({0x01}), PackedRecord({0x07}), PackedRecord({0x03}),
                  PackedRecord({0x02, 0x00, 0x07, 0x00, 0x00}), PackedRecord(write, 0x07),
                  PackedRecord({0x05, 0x40}), PackedRecord({0x06})}));

    // Faults on both devices, then the requests they strike.
    const Bytes standardFaults{3, 0, 0x08, 1, 0x00, 0x02, 0x01, 0x04, 0x81, 3, 2, 0x40, 1};
    const Bytes qrFaults{3, 1, 0x05, 0, 0x04, 0x00, 0x01, 0x02, 0x00, 0, 4, 0x7F, 2};
    const Bytes wrongAck{4, 0x02, 0x01, 0x7F, 0x27};
    Write("sim", "faults",
          Concat({standardFaults, qrFaults, wrongAck, BootRecord(BootloaderCommand::Version, 0),
                  BootRecord(BootloaderCommand::Version, 0),
                  PackedRecord({0x02, 0x00, 0x00, 0x00, 0x40}),
                  PackedRecord({0x05, 0x40}), PackedRecord({0x05, 0x40}), {5},
                  BootRecord(BootloaderCommand::Version, 0)}));

    // A request as raw packets of 5 bytes, with stray bytes around it.
    const Bytes request = Boot(BootloaderCommand::ReadBack, 0x1DF00);
    Write("sim", "raw-packets",
          Concat({{0, static_cast<uint8_t>(request.size() + 3), 4, 0x7F, 0xF7}, request, {0xF0}}));
}

}  // namespace

// Exits with 64, the usage error of sysexits, unless exactly one folder is given.
int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOURCE-DIR\n", argv[0]);
        return 64;
    }
    const fs::path source = argv[1];
    gCorpus = source / "fuzz" / "corpus";
    // Both devices are shared by the seed functions that take them, so each function sees the
    // state the one before left; the calls below must keep their order for the replies written to
    // stay the same.
    velk::sim::StandardDevice standard(0x01A1, {2, 4, 1});
    velk::sim::QR7Device qr7({1, 6, 0});
    IniSeeds(source);
    ReceiveSeeds(standard, qr7);
    PackedSeeds(standard, qr7);
    SimSeeds();
    return 0;
}
