// velk-update-cli: the update in a terminal. See CliApp.h.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>

#include "cli/CliApp.h"

namespace {

std::atomic<bool> gUpdating{false};
std::atomic<int> gInterrupts{0};

// Async-signal-safe: write(), _exit() and lock-free atomics only. During
// erase and upload the first Ctrl-C warns and the second asks the update to
// stop before its next block (never inside an exchange with the device);
// the run then ends with 130. Otherwise Ctrl-C stops at once.
void OnInterrupt(int)
{
    const int count = ++gInterrupts;
    if (gUpdating && count == 1) {
        static const char kWarning[] =
            "\nStopping now leaves the device in its bootloader without firmware; running the "
            "update again recovers it. Press Ctrl-C again to stop anyway.\n";
        (void)!write(STDERR_FILENO, kWarning, sizeof kWarning - 1);
        return;
    }
    if (gUpdating) {
        static const char kStopping[] = "\nStopping after the block being written...\n";
        (void)!write(STDERR_FILENO, kStopping, sizeof kStopping - 1);
        velk::cli::RequestStop();
        return;
    }
    static const char kStopped[] = "\nStopped.\n";
    (void)!write(STDERR_FILENO, kStopped, sizeof kStopped - 1);
    _exit(velk::cli::kExitInterrupted);
}

}  // namespace

int main(int argc, char** argv)
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    velk::cli::Environment env(std::cout, std::cerr, std::cin);
    env.outIsTerminal = isatty(STDOUT_FILENO) != 0;
    env.inIsTerminal = isatty(STDIN_FILENO) != 0;
    env.onUpdating = [](bool updating) { gUpdating = updating; };
    return velk::cli::Run(std::vector<std::string>(argv + 1, argv + argc), env);
}
