#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// What the path names may change between the look at it and the open: a
// named pipe that takes the file's place just then is refused as well,
// without waiting for a writer.
TEST(InputFile, APipeThatTakesTheFilesPlaceIsRefusedWithoutWaiting)
{
    const test::ResourceFolder folder("velk-input-file");
    folder.Write("image.bin", std::string("x"));
    const test::UnattendedFifo pipe(folder.path() / "pipe");
    // The path is a link turned from the file to the pipe and back, again
    // and again, while it is opened; it ends on the file.
    const std::filesystem::path path = folder.path() / "link";
    std::filesystem::create_symlink("image.bin", path);
    std::atomic<bool> turned{false};
    std::thread turner([&] {
        const std::filesystem::path next = folder.path() / "next";
        for (int turn = 1; turn <= 20000; ++turn) {
            std::filesystem::create_symlink(turn % 2 ? "pipe" : "image.bin", next);
            std::filesystem::rename(next, path);
        }
        turned = true;
    });
    while (!turned) {
        const InputFile file = InputFile::Open(path.string());
        if (file.status() == InputFile::Status::NotRegular) {
            EXPECT_EQ(file.kind(), FileKind::Fifo);
        } else {
            EXPECT_EQ(file.status(), InputFile::Status::Opened);
        }
    }
    turner.join();
}

}  // namespace
}  // namespace velk
