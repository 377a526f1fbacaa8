#include "support/Ini.h"

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velk {
namespace {

constexpr int kLineSize = 512;     // one read: at most 511 bytes and the NUL
constexpr size_t kNameSize = 128;  // 127 bytes of a header name or key line, and the NUL

bool IsStop(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x80;
}

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const char* a, const char* b)
{
    return SameIniName(a, b);
}

// Copies `length` bytes of `text`, cut to capacity - 1, and a NUL.
void CopyCut(char* dest, size_t capacity, const char* text, size_t length)
{
    if (capacity == 0)
        return;
    if (length > capacity - 1)
        length = capacity - 1;
    std::memcpy(dest, text, length);
    dest[length] = '\0';
}

// Calls `onKeyLine(key, value, valueLength)` for every key line of
// `section`, in file order (`key` is NUL-terminated, `value` is not).
template <class OnKeyLine>
void ScanSection(const char* section, const char* path, OnKeyLine onKeyLine)
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return;

    char current[kNameSize] = "";
    char line[kLineSize];
    // fgets stops at end of file and on a read error alike.
    while (std::fgets(line, kLineSize, file) != nullptr) {
        if (IsStop(line[0]) || line[0] == ' ')
            continue;

        if (line[0] == '[') {
            size_t n = 0;
            while (n < kNameSize - 1 && line[1 + n] != ']' && !IsStop(line[1 + n])) {
                current[n] = line[1 + n];
                ++n;
            }
            current[n] = '\0';
            continue;
        }

        if (!SameName(current, section))
            continue;

        // A key line counts in its first 127 bytes only, as if it ended there.
        line[kNameSize - 1] = '\0';
        size_t eq = 0;
        while (line[eq] != '=' && !IsStop(line[eq]))
            ++eq;
        if (line[eq] != '=')
            continue;
        line[eq] = '\0';
        const char* value = line + eq + 1;
        size_t length = 0;
        while (!IsStop(value[length]))
            ++length;
        onKeyLine(static_cast<const char*>(line), value, length);
    }
    std::fclose(file);
}

}  // namespace

void ReadIniString(const char* section, const char* key, const char* defaultValue,
                   char* result, size_t capacity, const char* path)
{
    CopyCut(result, capacity, defaultValue, std::strlen(defaultValue));
    ScanSection(section, path, [&](const char* lineKey, const char* value, size_t length) {
        if (SameName(lineKey, key))
            CopyCut(result, capacity, value, length);
    });
}

std::vector<std::string> ReadIniKeys(const char* section, const char* path)
{
    std::vector<std::string> keys;
    ScanSection(section, path, [&](const char* key, const char*, size_t) {
        for (const std::string& known : keys)
            if (SameName(known.c_str(), key))
                return;
        keys.emplace_back(key);
    });
    return keys;
}

int32_t ReadIniInt(const char* section, const char* key, int32_t defaultValue,
                   const char* path)
{
    char defaultText[256];
    std::snprintf(defaultText, sizeof defaultText, "%d", defaultValue);
    char text[256];
    ReadIniString(section, key, defaultText, text, sizeof text, path);

    // strtoll reads as atoi does but saturates instead of overflowing.
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool SameIniName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

}  // namespace velk
