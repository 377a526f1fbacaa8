#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "platform/DeviceClaim.h"
#include "platform/SystemLock.h"
#include "tests/TestSupport.h"

namespace velk {
namespace {

std::string Contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The lock is made when missing, for its user alone; a second taker learns
// what the holder wrote; a moved lock stays held, and a released one can be
// taken again from the file that stays.
TEST(SystemLock, OneHolderAtATimeAndTheNextOnceItIsReleased)
{
    const test::ResourceFolder folder("velk-system-lock");
    const std::filesystem::path path = folder.path() / "velk-update.lock";

    std::optional<SystemLock> first = SystemLock::Take(path);
    ASSERT_EQ(first->status(), SystemLock::Status::Taken);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(first->Replace("1234\n"));
    ASSERT_TRUE(first->Replace("42\n"));  // the whole file, not its start
    EXPECT_EQ(Contents(path), "42\n");

    SystemLock moved = std::move(*first);
    first.reset();
    SystemLock second = SystemLock::Take(path);
    EXPECT_EQ(second.status(), SystemLock::Status::Held);
    EXPECT_EQ(second.error(), 0);
    EXPECT_EQ(second.Read(31), "42\n");
    EXPECT_FALSE(second.Replace("7\n"));
    EXPECT_EQ(Contents(path), "42\n");

    moved = SystemLock::Take(folder.path() / "other.lock");  // releases the first file
    const SystemLock third = SystemLock::Take(path);
    EXPECT_EQ(third.status(), SystemLock::Status::Taken);
    EXPECT_EQ(third.Read(31), "42\n");
}

// Nothing at the path but a regular file of the user's own is used: a link
// or a pipe planted in a shared folder neither redirects the lock nor stalls
// the taker, and what a link points at is left as it was.
TEST(SystemLock, RefusesWhatIsNotAFileOfTheUsersOwn)
{
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& folder)> plant;  // at folder/"lock"
        SystemLock::Status status;
        int error;
    };
    const Case cases[] = {
        {"SymbolicLinkToAFile",
         [](const std::filesystem::path& folder) {
             std::ofstream(folder / "target") << "keep";
             std::filesystem::create_symlink(folder / "target", folder / "lock");
         },
         SystemLock::Status::OpenFailed, ELOOP},
        {"DanglingSymbolicLink",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_symlink(folder / "target", folder / "lock");
         },
         SystemLock::Status::OpenFailed, ELOOP},
        {"Folder",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directory(folder / "lock");
         },
         SystemLock::Status::OpenFailed, EISDIR},
        {"NamedPipe",
         [](const std::filesystem::path& folder) {
             ASSERT_EQ(::mkfifo((folder / "lock").c_str(), 0600), 0);
         },
         SystemLock::Status::NotOwn, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ResourceFolder folder("velk-system-lock");
        c.plant(folder.path());
        const std::optional<std::string> target =
            std::filesystem::exists(folder.path() / "target")
                ? std::optional(Contents(folder.path() / "target"))
                : std::nullopt;

        SystemLock lock = SystemLock::Take(folder.path() / "lock");
        EXPECT_EQ(lock.status(), c.status);
        EXPECT_EQ(lock.error(), c.error);
        EXPECT_FALSE(lock.Replace("1\n"));
        EXPECT_EQ(lock.Read(31), "");
        if (target)
            EXPECT_EQ(Contents(folder.path() / "target"), *target);
        else
            EXPECT_FALSE(std::filesystem::exists(folder.path() / "target"));
    }
}

TEST(SystemLock, RefusesAFileOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user; run as root to test this";
    const test::ResourceFolder folder("velk-system-lock");
    const std::filesystem::path path = folder.path() / "velk-update.lock";
    std::ofstream(path) << "1\n";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);

    SystemLock lock = SystemLock::Take(path);
    EXPECT_EQ(lock.status(), SystemLock::Status::NotOwn);
    EXPECT_FALSE(lock.Replace("2\n"));
    EXPECT_EQ(Contents(path), "1\n");
}

// A device's claim is one process's at a time, whoever asks; a refused
// taker learns the holder's process and user; the claim goes with its
// process, however that ends, and leaves nothing that keeps the device.
TEST(DeviceClaim, OneHolderOnTheMachineAndNoneOnceItsProcessIsGone)
{
    const std::string key = "velk-test-" + std::to_string(::getpid()) + ":Velk VX1:in 128:0";
    {
        DeviceClaim first = DeviceClaim::Take(key);
        ASSERT_EQ(first.status(), DeviceClaim::Status::Taken) << std::strerror(first.error());
        const DeviceClaim second = DeviceClaim::Take(key);
        ASSERT_EQ(second.status(), DeviceClaim::Status::Held);
        ASSERT_TRUE(second.holder());
        EXPECT_EQ(second.holder()->pid, ::getpid());
        EXPECT_EQ(second.holder()->uid, ::getuid());
        EXPECT_EQ(DeviceClaim::Take(key + " #2").status(), DeviceClaim::Status::Taken);
    }
    EXPECT_EQ(DeviceClaim::Take(key).status(), DeviceClaim::Status::Taken);

    // Held by another process, of another user where the test may make one;
    // killed, it leaves the device free.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0)
            ::_exit(1);
        const DeviceClaim claim = DeviceClaim::Take(key);
        const char taken = claim.status() == DeviceClaim::Status::Taken ? 1 : 0;
        (void)!::write(ready[1], &taken, 1);
        ::pause();
        ::_exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, 1);
    const DeviceClaim refused = DeviceClaim::Take(key);
    EXPECT_EQ(refused.status(), DeviceClaim::Status::Held);
    ASSERT_TRUE(refused.holder());
    EXPECT_EQ(refused.holder()->pid, holder);
    EXPECT_EQ(refused.holder()->uid, ::geteuid() == 0 ? 65534u : ::getuid());
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(DeviceClaim::Take(key).status(), DeviceClaim::Status::Taken);
}

}  // namespace
}  // namespace velk
