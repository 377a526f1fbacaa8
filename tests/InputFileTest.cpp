#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/InputFile.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

// A file written while it is being read is not taken for what was opened:
// the reader learns it changed, whatever bytes it got.
TEST(InputFile, AFileWrittenWhileItIsReadIsReportedChanged)
{
    struct Case {
        const char* name;
        const char* written;  // appended after the first chunk; nullptr: nothing
        InputFile::ReadStatus status;
    };
    const Case cases[] = {
        {"Untouched", nullptr, InputFile::ReadStatus::Complete},
        {"Appended", "more", InputFile::ReadStatus::Changed},
        {"RewrittenInPlace", "", InputFile::ReadStatus::Changed},
    };
    const test::ResourceFolder folder("velk-input-file");
    const std::string path = (folder.path() / "image.bin").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write("image.bin", std::string(200000, 'x'));
        // An hour old: a rewrite's time stamp differs from it, however coarse the clock.
        std::filesystem::last_write_time(
            path, std::filesystem::last_write_time(path) - std::chrono::hours(1));
        InputFile file = InputFile::Open(path);
        ASSERT_EQ(file.status(), InputFile::Status::Opened);
        EXPECT_EQ(file.size(), 200000);

        std::string read;
        bool once = false;
        const InputFile::ReadStatus status = file.ReadAll([&](std::span<const uint8_t> chunk) {
            read.append(chunk.begin(), chunk.end());
            if (c.written && !once) {
                once = true;
                if (*c.written)
                    std::ofstream(path, std::ios::app) << c.written;
                else
                    std::ofstream(path, std::ios::trunc) << std::string(200000, 'y');
            }
        });

        EXPECT_EQ(status, c.status);
        if (c.status == InputFile::ReadStatus::Complete) {
            EXPECT_EQ(read, std::string(200000, 'x'));
        }
    }
}

}  // namespace
}  // namespace velk
