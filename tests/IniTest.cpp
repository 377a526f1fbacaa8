/*
 * Checks the INI reader (ReadIniString, ReadIniInt, ReadIniKeys and LoadIniFile) against files
 * that the fixture writes into a fresh temporary directory. Each test writes content with Write
 * and then queries it. Table-driven cases go through Check, which rewrites the same file before
 * every query, so no case sees another's text. Together the tests fix the reader's line rules:
 * section and key matching ignores case and the last match wins, nothing is trimmed, there is no
 * comment syntax, only a bounded prefix of each line is parsed, and results are cut to the
 * caller's capacity. Above a size ceiling the file is not read at all and every query gives its
 * default.
 */
#include "support/Ini.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace velk {
namespace {

// Builds a run of count copies of c, used to reach exact file and line lengths.
std::string Repeat(char c, size_t count) { return std::string(count, c); }

// One table row: the file content to write, the query, the default, and what Read must return. The
// section and key pointers may point into strings that outlive the table.
struct StringCase {
    const char* name;
    std::string content;
    const char* section;
    const char* key;
    const char* def;
    std::string expected;
};

class IniTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern =
            (std::filesystem::path(testing::TempDir()) / "velk-ini-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of the pattern in place, which is why it gets the string's
        // writable buffer; a failed creation stops the test before any file is touched.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Only the name is set here: the file exists once Write runs, so a test that never writes
        // reads a missing file.
        path_ = (dir_ / "velk.ini").string();
    }

    void TearDown() override { std::filesystem::remove_all(dir_); }

    void Write(const std::string& content)
    {
        // Binary mode keeps CR and BOM bytes exactly as given, trunc drops the previous case's
        // text, and the temporary stream is closed at the end of the statement, before any read.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    }

    std::string Read(const char* section, const char* key, const char* def)
    {
        char buffer[512];
        ReadIniString(section, key, def, buffer, sizeof buffer, path_.c_str());
        // ReadIniString ends its result with a NUL whenever the capacity is above zero, so the
        // string stops there; 512 bytes hold every expected value in these tables.
        return buffer;
    }

    template <size_t N>
    void Check(const StringCase (&cases)[N])
    {
        for (const auto& c : cases) {
            // Adds the case name to any failure inside the loop, since all the cases share one
            // test.
            SCOPED_TRACE(c.name);
            Write(c.content);
            EXPECT_EQ(Read(c.section, c.key, c.def), c.expected);
        }
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(IniTest, MissingFileYieldsDefaults)
{
    // SetUp created no file, so both readers fall back to the defaults they are given, a negative
    // one included.
    EXPECT_EQ(Read("midi", "pid", "none"), "none");
    EXPECT_EQ(ReadIniInt("midi", "pid", -7, path_.c_str()), -7);
}

// A file of exactly kMaxIniFileBytes is read whole; one byte more and it is
// not read at all, and every query gives its default.
TEST_F(IniTest, AFileUpToTheSizeLimitIsReadAndNoLonger)
{
    struct Case {
        const char* name;
        int64_t bytes;
        bool read;
    };
    const Case cases[] = {
        {"AtTheLimit", kMaxIniFileBytes, true},
        {"OneByteOver", kMaxIniFileBytes + 1, false},
    };
    // The only key sits at the very end, so it is found only when the whole file was read;
    // everything before it is empty lines. These 16 bytes are taken off the padding, so for the
    // limit case the padding is kMaxIniFileBytes minus 16.
    const std::string lastLine = "[midi]\npid=01A1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(Repeat('\n', static_cast<size_t>(c.bytes) - lastLine.size()) + lastLine);
        // Confirms the padding arithmetic, so the boundary tested is exactly the one intended.
        ASSERT_EQ(std::filesystem::file_size(path_), static_cast<uintmax_t>(c.bytes));

        std::string text, problem;
        EXPECT_EQ(LoadIniFile(path_.c_str(), &text, &problem), c.read) << problem;
        EXPECT_EQ(Read("midi", "pid", "none"), c.read ? "01A1" : "none");
        if (c.read) {
            EXPECT_EQ(text.size(), static_cast<size_t>(c.bytes));
        } else {
            // The message gives both the file's size and the limit, which puts kMaxIniFileBytes at
            // 1048576.
            EXPECT_EQ(problem, path_ + " is 1048577 bytes, more than a settings file may have "
                                       "(1048576)");
        }
    }
}

TEST_F(IniTest, SectionsAndKeys)
{
    // A header starts with [ and its name runs to ], CR or the line end, with spaces kept. Lines
    // before any header belong to the empty section, and the BOM bytes make the first line neither
    // a header nor a key line. A key line starts in the first column and its key runs to the first
    // =, with no stop byte such as a tab before it.
    const StringCase cases[] = {
        {"case-blind, last match across repeated headers",
         "[midi]\nDeviceA=sectionA\n[MIDI]\ndevicea=sectionB\n", "midi", "DEVICEA", "-",
         "sectionB"},
        {"match stays within the requested section", "[a]\nk=1\n[b]\nk=2\n", "a", "k", "-", "1"},
        {"lines before the first header: empty section", "k=top\n[s]\nk=s\n", "", "k", "-",
         "top"},
        {"lines before the first header: not in a named section", "k=top\n[s]\n", "s", "k",
         "-", "-"},
        {"[] returns to the empty section", "[s]\n[]\nk=v\n", "", "k", "-", "v"},
        {"header without ]", "[midi\nk=v\n", "midi", "k", "-", "v"},
        {"header name ends at CR", "[midi\r\nk=v\r\n", "midi", "k", "-", "v"},
        {"text after ] ignored", "[midi] x\nk=v\n", "midi", "k", "-", "v"},
        {"spaces belong to the name", "[ midi ]\nk=v\n", "midi", "k", "-", "-"},
        {"spaced name matches exactly", "[ midi ]\nk=v\n", " midi ", "k", "-", "v"},
        {"BOM header ignored: keys stay in empty section", "\xEF\xBB\xBF[midi]\nk=bom\n", "",
         "k", "-", "bom"},
        {"BOM header ignored: named section not entered", "\xEF\xBB\xBF[midi]\nk=bom\n",
         "midi", "k", "-", "-"},
        {"indented line ignored, even for its exact key", "  pid=1234\n", "", "  pid", "-", "-"},
        {"tab-indented line ignored", "\tpid=5\n", "", "pid", "-", "-"},
        {"spaces belong to the key", "pid = 1234\n", "", "pid", "-", "-"},
        {"spaced key matches exactly", "pid = 1234\n", "", "pid ", "-", " 1234"},
        {"line starting with = has the empty key", "=v\n", "", "", "-", "v"},
        {"line without = ignored", "pid\n", "", "pid", "-", "-"},
        {"= after a stop byte does not make a key line", "pid\t=5\n", "", "pid\t", "-", "-"},
        {"no comment syntax", "pid=1\n; pid=2\n# pid=3\n", "", "pid", "-", "1"},
    };
    Check(cases);
}

TEST_F(IniTest, Values)
{
    // A value runs from the first = to the first CR, LF, tab or byte of 0x80 or above, and
    // trailing spaces are kept. An empty value still counts as a match and replaces the default.
    const StringCase cases[] = {
        {"CR ends the value, spaces kept", "title=My Title  \r\n", "", "title", "-",
         "My Title  "},
        {"empty value is not the default", "version=\n", "", "version", "-", ""},
        {"further = belong to the value", "binfile=a=b.bin\n", "", "binfile", "-", "a=b.bin"},
        {"byte >= 0x80 ends the value", "title=Caf\xC3\xA9\n", "", "title", "-", "Caf"},
        {"tab ends the value", "title=a\tb\n", "", "title", "-", "a"},
        {"quotes are ordinary", "name=\"x\"\n", "", "name", "-", "\"x\""},
        {"last line without line feed", "a=1\npid=12AB", "", "pid", "-", "12AB"},
    };
    Check(cases);
}

TEST_F(IniTest, LongLinesBehaveAsCutLines)
{
    // Header names keep at most 127 bytes, so a 200-byte name is found by its 127-byte prefix.
    const std::string longName = Repeat('a', 127);
    const std::string longKey = Repeat('k', 130);
    // Only a line's first 127 bytes, line end included, are parsed. "k=" plus 124 bytes plus LF
    // fits whole; "k=" plus 126 bytes keeps only 125. A line over 511 bytes is split into pieces
    // that are read as lines, so "pid=7" at byte 511 starts a line of its own and, being the later
    // match, wins.
    const StringCase cases[] = {
        // 511 bytes, then "pid=7\n" read as a line of its own.
        {"600-byte line read as two lines", "pid=" + Repeat('x', 507) + "pid=7\n", "", "pid",
         "-", "7"},
        {"header name cut at 127", "[" + Repeat('a', 200) + "]\nk=v\n", longName.c_str(), "k",
         "-", "v"},
        {"header name of 127 is whole", "[" + longName + "]\nk=v\n", longName.c_str(), "k", "-",
         "v"},
        {"value of a long key line cut at 127 bytes", "k=" + Repeat('v', 200) + "\n", "", "k",
         "-", Repeat('v', 125)},
        {"127 bytes with line end are whole", "k=" + Repeat('v', 124) + "\n", "", "k", "-",
         Repeat('v', 124)},
        {"128 bytes lose the last one", "k=" + Repeat('v', 126) + "\n", "", "k", "-",
         Repeat('v', 125)},
        {"= beyond 127 bytes: no key line", longKey + "=v\n", "", longKey.c_str(), "-", "-"},
    };
    Check(cases);
}

TEST_F(IniTest, ResultCutToCapacity)
{
    struct Case {
        const char* name;
        const char* content;
        const char* def;
        size_t capacity;
        std::string image;  // the whole 16-byte buffer afterwards
    };
    // Capacity 4 keeps three bytes and the NUL, capacity 1 keeps only the NUL, and capacity 0
    // leaves the buffer as it was; a default is cut the same way as a value.
    const Case cases[] = {
        {"value cut", "k=abcdefghij\n", "", 4, std::string("abc\0############", 16)},
        {"default cut", "", "abcdefghij", 4, std::string("abc\0############", 16)},
        {"capacity 1", "k=abc\n", "xyz", 1, std::string("\0###############", 16)},
        {"capacity 0 writes nothing", "k=abc\n", "xyz", 0, Repeat('#', 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.content);
        char buffer[16];
        // Filling the buffer with '#' shows exactly which bytes the reader wrote.
        std::memset(buffer, '#', sizeof buffer);
        // The capacity, not the buffer's size, is passed, so every byte past the capacity must
        // stay '#'.
        ReadIniString("", "k", c.def, buffer, c.capacity, path_.c_str());
        EXPECT_EQ(std::string(buffer, sizeof buffer), c.image);
    }
}

TEST_F(IniTest, ReadIntConvertsAsAtoiAndClamps)
{
    struct Case {
        const char* name;
        const char* content;
        int32_t def;
        int32_t expected;
    };
    // Conversion follows atoi: leading white space, an optional sign, then decimal digits up to
    // the first other byte, so "0x10" stops at x and gives 0. A key that is present but has no
    // digits gives 0, not the default. Values beyond 32 bits clamp to INT32_MAX or INT32_MIN.
    const Case cases[] = {
        {"missing key", "other=1\n", 7, 7},
        {"missing key, most negative default", "other=1\n", INT32_MIN, INT32_MIN},
        {"white space, sign, stops at non-digit", "n=  -42x\n", 7, -42},
        {"plus sign", "n=+17\n", 7, 17},
        {"hex prefix reads as 0", "n=0x10\n", 7, 0},
        {"no digits", "n=abc\n", 7, 0},
        {"empty value", "n=\n", 7, 0},
        {"clamped high", "n=99999999999\n", 7, INT32_MAX},
        {"clamped low", "n=-99999999999\n", 7, INT32_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.content);
        EXPECT_EQ(ReadIniInt("", "n", c.def, path_.c_str()), c.expected);
    }
}

TEST_F(IniTest, KeysOfASectionInFileOrderOnceEach)
{
    // Only unindented lines that contain = are keys, so "  Indented" and "no equals" are skipped.
    // [MIDI] reopens the same section regardless of case, and "velk vx1" repeats "Velk VX1" up to
    // case, so that key is listed once, at its first place and spelling. "Empty" is listed despite
    // its empty value.
    Write("Top=0\n[midi]\nVelk VX1=vx1\n  Indented=x\nno equals\n[other]\nOther=1\n"
          "[MIDI]\nvelk vx1=again\nVelk QR7=qr7\nEmpty=\n");
    EXPECT_EQ(ReadIniKeys("midi", path_.c_str()),
              (std::vector<std::string>{"Velk VX1", "Velk QR7", "Empty"}));
    EXPECT_EQ(ReadIniKeys("", path_.c_str()), (std::vector<std::string>{"Top"}));
    EXPECT_TRUE(ReadIniKeys("absent", path_.c_str()).empty());
    // A missing file gives an empty list, not an error.
    EXPECT_TRUE(ReadIniKeys("midi", (dir_ / "missing.ini").c_str()).empty());
}

}  // namespace
}  // namespace velk
