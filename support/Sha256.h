// SHA-256 of a byte stream: fed in pieces of any size, finished once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velk {

class Sha256 {
public:
    Sha256();
    void Add(std::span<const uint8_t> bytes);
    // The digest of everything added; the object is spent afterwards.
    std::array<uint8_t, 32> Finish();
    // Finish() as 64 lower-case hexadecimal digits.
    std::string FinishHex();

private:
    void Compress(const uint8_t* block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> pending_{};
    size_t pendingBytes_ = 0;
    uint64_t totalBytes_ = 0;
};

}  // namespace velk
