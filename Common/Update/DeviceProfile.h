// The device profile that discovery fills from the settings file.
#pragma once

#include <cstdint>

namespace velk {

// Fixed-capacity NUL-terminated texts. deviceName comes first, so the
// record's address reads as the device's model name.
struct DeviceProfile {
    char deviceName[256];        // MIDI model name of the matched destination
    char appTitle[256];          // "title"; one value selects the QR7 dialect
    char binFileName[256];       // "binfile": the image's file name
    char versionString[32];      // "version": the version the image holds
    uint16_t PID;                // "pid": USB product id, hexadecimal
    char minDriverVersion[16];   // "mindriver": oldest acceptable driver
    char bundleID[256];          // "bundleid": the driver's identifier
};

}  // namespace velk
