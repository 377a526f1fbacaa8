// The bootloader dialects a Velk device may speak. A model's dialect comes
// from its settings section's title and is chosen once, at discovery.
#pragma once

#include <cstdint>
#include <string_view>

namespace velk {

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

// "standard" or "qr7", as the programs' options spell them.
constexpr std::string_view DialectName(DialectKind dialect)
{
    return dialect == DialectKind::QR7 ? "qr7" : "standard";
}

}  // namespace velk
