// What the front ends show at the end of each stage: one table from a
// stage's facts to a headline and details, the window's own words, for the
// window and the terminal alike. Where the window's words speak of the
// window (its buttons, closing it) the terminal has its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Update/iUpdate.h"

namespace velk {

enum class Wording { Window, Terminal };

// One piece of a text: a fixed format whose %1, %2 ... the facts fill. The
// formats are marked for Qt's translation tools under kOutcomeTextContext,
// so that a front end that translates looks each one up before filling it.
struct TextPiece {
    const char* format = "";
    std::vector<std::string> args;
};
// A text as its pieces, which follow each other without separators.
using OutcomeText = std::vector<TextPiece>;

inline constexpr char kOutcomeTextContext[] = "velk::Outcomes";

// Each %N of `format` (N from 1 to 9) replaced by args[N-1], in one pass: a
// '%' an argument brings is not replaced again. A %N without its argument
// stays as it is.
std::string Fill(std::string_view format, const std::vector<std::string>& args);
// The pieces filled and joined: the text untranslated.
std::string Plain(const OutcomeText& text);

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
    // The same two texts in pieces, for a front end that translates them.
    std::optional<OutcomeText> headlineText;
    OutcomeText detailsText;
};

Outcome DescribeOutcome(const Facts& facts, Wording wording);

}  // namespace velk
