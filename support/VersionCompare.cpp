/*
 * Walks both texts in step. Where both start with a digit, CompareNumbers compares the whole digit
 * runs by value and consumes them; otherwise single characters are compared as unsigned bytes.
 * When one text runs out first, it orders before.
 */
#include "support/VersionCompare.h"

namespace velk {
namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Compares the digit runs at the front of a and b by value, at any length,
// and moves both past them.
int CompareNumbers(std::string_view& a, std::string_view& b)
{
    // Leading zeros are stripped only from the returned view, keeping one digit, so "007" compares
    // as "7" and "000" as "0"; the text itself loses the whole run.
    auto take = [](std::string_view& text) {
        size_t end = 0;
        while (end < text.size() && IsDigit(text[end]))
            ++end;
        std::string_view run = text.substr(0, end);
        text.remove_prefix(end);
        while (run.size() > 1 && run.front() == '0')
            run.remove_prefix(1);
        return run;
    };
    const std::string_view x = take(a);
    const std::string_view y = take(b);
    // Without leading zeros a longer run is the larger number, e.g. "10" against "9" gives sizes 2
    // and 1 and so 1. Equal lengths then compare digit by digit.
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    const int order = x.compare(y);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b)
{
    while (!a.empty() && !b.empty()) {
        if (IsDigit(a.front()) && IsDigit(b.front())) {
            if (const int order = CompareNumbers(a, b))
                return order;
            continue;
        }
        const auto x = static_cast<unsigned char>(a.front());
        const auto y = static_cast<unsigned char>(b.front());
        if (x != y)
            return x < y ? -1 : 1;
        a.remove_prefix(1);
        b.remove_prefix(1);
    }
    if (a.empty() && b.empty())
        return 0;
    // One text is exhausted here, e.g. "1" against "1a" leaves "a" in b and gives -1.
    return a.empty() ? -1 : 1;
}

}  // namespace velk
