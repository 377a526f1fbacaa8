#include "support/Ini.h"

#include "support/InputFile.h"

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
// `section` in `text`, in order (`key` is NUL-terminated, `value` is not).
template <class OnKeyLine>
void ScanSection(const char* section, std::string_view text, OnKeyLine onKeyLine)
{
    char current[kNameSize] = "";
    char line[kLineSize];
    size_t at = 0;
    while (at < text.size()) {
        // A line as one read of the file gives it: up to and with its line
        // feed, at most kLineSize - 1 bytes; a NUL inside ends its text.
        size_t length = std::min(text.size() - at, static_cast<size_t>(kLineSize - 1));
        const size_t feed = text.substr(at, length).find('\n');
        if (feed != std::string_view::npos)
            length = feed + 1;
        std::memcpy(line, text.data() + at, length);
        line[length] = '\0';
        at += length;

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
        size_t valueLength = 0;
        while (!IsStop(value[valueLength]))
            ++valueLength;
        onKeyLine(static_cast<const char*>(line), value, valueLength);
    }
}

// The file's text; of a file that fails part way, what was read before.
std::string TextOf(const char* path)
{
    std::string text;
    std::string problem;
    LoadIniFile(path, &text, &problem);
    return text;
}

}  // namespace

void ReadIniString(const char* section, const char* key, const char* defaultValue,
                   char* result, size_t capacity, const char* path)
{
    ReadIniStringIn(TextOf(path), section, key, defaultValue, result, capacity);
}

void ReadIniStringIn(std::string_view text, const char* section, const char* key,
                     const char* defaultValue, char* result, size_t capacity)
{
    // The default first: every way out leaves at least it there.
    CopyCut(result, capacity, defaultValue, std::strlen(defaultValue));
    ScanSection(section, text, [&](const char* lineKey, const char* value, size_t length) {
        if (SameName(lineKey, key))
            CopyCut(result, capacity, value, length);
    });
}

std::vector<std::string> ReadIniKeys(const char* section, const char* path)
{
    return ReadIniKeysIn(TextOf(path), section);
}

std::vector<std::string> ReadIniKeysIn(std::string_view text, const char* section)
{
    std::vector<std::string> keys;
    ScanSection(section, text, [&](const char* key, const char*, size_t) {
        for (const std::string& known : keys)
            if (SameName(known.c_str(), key))
                return;
        keys.emplace_back(key);
    });
    return keys;
}

bool LoadIniFile(const char* path, std::string* text, std::string* problem)
{
    text->clear();
    InputFile file = InputFile::Open(path);
    switch (file.status()) {
    case InputFile::Status::Opened:
        break;
    case InputFile::Status::OpenFailed:
        *problem = std::string(path) + " cannot be opened: " +
                   (file.kind() == FileKind::SymlinkLoop ? "it is a symbolic link loop"
                                                         : std::strerror(file.error()));
        return false;
    case InputFile::Status::StatusFailed:
        *problem = std::string(path) + " cannot be opened: " + std::strerror(file.error());
        return false;
    case InputFile::Status::NotRegular:
        *problem = std::string(path) + " is " + FileKindName(file.kind()) + ", not a file";
        return false;
    }
    if (file.size() > kMaxIniFileBytes) {
        *problem = std::string(path) + " is " + std::to_string(file.size()) +
                   " bytes, more than a settings file may have (" +
                   std::to_string(kMaxIniFileBytes) + ")";
        return false;
    }
    bool tooLong = false;
    const InputFile::ReadStatus read = file.ReadAll([&](std::span<const uint8_t> chunk) {
        if (text->size() + chunk.size() > static_cast<size_t>(kMaxIniFileBytes))
            tooLong = true;
        else
            text->append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    });
    if (read == InputFile::ReadStatus::ReadFailed) {
        *problem = std::string(path) + " cannot be read: " + std::strerror(file.error());
    } else if (read == InputFile::ReadStatus::Changed || tooLong) {
        *problem = std::string(path) + " changed while it was read";
    } else {
        return true;
    }
    return false;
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
