// Orders version texts the way people read them: runs of decimal digits
// compare by their numeric value, other characters by their code, and a
// text that is a prefix of the other orders first. So "1.10.0" is newer than
// "1.9.2", "1.2" orders before "1.2.0", and "01" equals "1".
#pragma once

#include <string_view>

namespace velk {

// Negative when a orders before b, 0 when they are equal, positive after.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace velk
