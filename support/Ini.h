// Reader of the INI-style settings file. Stateless: every call reads the
// file whole (only a regular file; a pipe, device or directory reads as a
// missing file, and nothing waits on one) and scans it to its end, so any
// thread may call it. The ...In() forms scan text read once by LoadIniFile.
//
// Syntax, byte for byte (no character decoding):
// - A line is what one read of at most 511 bytes yields (a longer physical
//   line is read as several lines).
// - A stop byte is 0x00-0x1F or 0x80-0xFF; a line whose first byte is a stop
//   byte or a space is ignored.
// - "[name" up to the first ']' or stop byte starts a section; lines before
//   the first header belong to the section with the empty name.
// - Any other line is "key=value": the key runs up to the first '=' (spaces
//   belong to it), the value from there up to the first stop byte. A line
//   without '=' before its first stop byte is ignored.
// - Section names and keys compare without regard to ASCII case.
// - No comments, quoting, escapes or continuation lines.
// - The last matching line wins, across repeated headers too.
// - Limits: 127 characters of a header after its '[' and of a key line of
//   the requested section (line end included); capacity - 1 characters of a
//   value or default. Longer text is cut there, as if the line were shorter.
//   A file longer than kMaxIniFileBytes is not read: every query gives its
//   default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// Copies the value of `key` in `section` (or else `defaultValue`) into
// `result`, a buffer of `capacity` bytes; always NUL-terminated when
// capacity > 0. A missing or unreadable file yields the default.
void ReadIniString(const char* section, const char* key, const char* defaultValue,
                   char* result, size_t capacity, const char* path);

// The value read as a decimal integer as atoi does (leading white space, an
// optional sign, digits up to the first other character; none give 0),
// clamped to the 32-bit range; `defaultValue` when the key is absent.
int32_t ReadIniInt(const char* section, const char* key, int32_t defaultValue,
                   const char* path);

// The keys of `section` that have a key line, in file order, each once
// (the spelling of its first line); empty when the file or section is
// missing.
std::vector<std::string> ReadIniKeys(const char* section, const char* path);

// The same over the text of a settings file already read.
void ReadIniStringIn(std::string_view text, const char* section, const char* key,
                     const char* defaultValue, char* result, size_t capacity);
std::vector<std::string> ReadIniKeysIn(std::string_view text, const char* section);

// A settings file is never longer than this.
inline constexpr int64_t kMaxIniFileBytes = 1 << 20;

// Reads the settings file at `path` whole into `*text`. False, with
// `*problem` saying why in words ("PATH is a named pipe (FIFO), not a
// file"), when it is missing, not a regular file, unreadable, longer than
// kMaxIniFileBytes or changed while it was read; `*text` then holds what
// was read before the problem (nothing, if it came before the first byte).
// The path-based readers above scan that much, as a read error ends their
// scan like the end of the file.
bool LoadIniFile(const char* path, std::string* text, std::string* problem);

// True when two names are the same but for ASCII case, as section names
// and keys compare (independent of the locale).
bool SameIniName(std::string_view a, std::string_view b);

}  // namespace velk
