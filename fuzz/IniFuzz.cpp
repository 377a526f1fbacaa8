// Fuzz target: the settings reader over an arbitrary file. The input is the
// whole file. Each input is looked up with a few fixed sections and keys and
// with the first header and key the file itself holds, at capacities from 0
// to beyond a line, into heap buffers of exactly that size. Every result
// must be NUL-terminated inside its buffer, hold no stop byte, and be the
// longest result cut to capacity - 1; a lookup in other letter case must
// give the same value.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "support/Ini.h"

namespace {

using velk::fuzz::Fail;
using velk::fuzz::Require;

constexpr char kDefault[] = "fallback value";

// The file under test: a memory file, rewritten for every input and opened
// by its /proc path like any other file.
class MemoryFile {
public:
    MemoryFile()
    {
        fd_ = memfd_create("velk-ini-fuzz", 0);
        if (fd_ < 0)
            Fail("memfd_create failed");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    void Write(const uint8_t* data, size_t size)
    {
        if (ftruncate(fd_, 0) != 0)
            Fail("ftruncate failed");
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0)
                Fail("pwrite failed");
            done += static_cast<size_t>(n);
        }
    }
    const char* path() const { return path_.c_str(); }

private:
    int fd_ = -1;
    std::string path_;
};

bool IsStop(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x80;
}

// Reads into an exact-size heap buffer and checks the result's form.
std::string Read(const std::string& section, const std::string& key, size_t capacity,
                 const char* path)
{
    char* buffer = new char[capacity];
    std::memset(buffer, 'x', capacity);
    velk::ReadIniString(section.c_str(), key.c_str(), kDefault, buffer, capacity, path);
    std::string value;
    if (capacity > 0) {
        Require(std::memchr(buffer, '\0', capacity) != nullptr, "result not NUL-terminated");
        value = buffer;
    }
    delete[] buffer;
    for (const char c : value)
        Require(!IsStop(c), "result holds a stop byte");
    return value;
}

void Check(const std::string& section, const std::string& key, const char* path)
{
    // Longer than any line the reader takes: never cut.
    const std::string whole = Read(section, key, 600, path);
    Require(whole.size() <= 511, "value longer than a line");
    for (const size_t capacity : {size_t{0}, size_t{1}, size_t{2}, size_t{9}, size_t{128}}) {
        const std::string cut = Read(section, key, capacity, path);
        Require(cut == whole.substr(0, capacity == 0 ? 0 : capacity - 1),
                "a smaller capacity does not cut the same value");
    }
    // Valid C strings only: names end at their first NUL, as the caller's do.
    std::string upper = section.c_str();
    std::string lower = key.c_str();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::strlen(section.c_str()) == section.size() && std::strlen(key.c_str()) == key.size())
        Require(Read(upper, lower, 600, path) == whole, "letter case changes the value");
    (void)velk::ReadIniInt(section.c_str(), key.c_str(), 7, path);
}

// The first header's name and the first key behind it, as a writer meant
// them (up to ']' or '=' or the line's end), however long.
void FirstSectionAndKey(const uint8_t* data, size_t size, std::string& section,
                        std::string& key)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    bool inSection = false;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!inSection && !line.empty() && line[0] == '[') {
            section = line.substr(1, line.find(']') == std::string::npos ? std::string::npos
                                                                         : line.find(']') - 1);
            inSection = true;
        } else if (inSection && line.find('=') != std::string::npos) {
            key = line.substr(0, line.find('='));
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velk::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static MemoryFile file;
    file.Write(data, size);

    Check("midi", "Velk VX1", file.path());
    Check("vx1", "pid", file.path());
    Check("QR7", "Title", file.path());
    Check("", "a", file.path());

    std::string section;
    std::string key;
    FirstSectionAndKey(data, size, section, key);
    Check(section, key, file.path());
    return 0;
}
