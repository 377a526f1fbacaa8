// What the front ends show at the end of each stage: one table from a
// stage's facts to a headline and details, the window's own words, for the
// window and the terminal alike. The terminal drops only what speaks of the
// window's buttons.
#pragma once

#include <optional>
#include <string>

#include "Common/Update/iUpdate.h"

namespace velk {

enum class Wording { Window, Terminal };

struct Outcome {
    // The device line; nothing when it stays as it was.
    std::optional<std::string> headline;
    // The message area.
    std::string details;
    // A failure: the window shows it in red and its second button closes.
    bool failure = false;
    // False for a result the stage never reports: the window changes
    // nothing; the terminal says so.
    bool known = true;
};

Outcome DescribeOutcome(const Facts& facts, Wording wording);

}  // namespace velk
