// velk-update-cli: the update in a terminal. See CliApp.h.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "cli/CliApp.h"
#include "platform/System.h"

namespace {

std::atomic<bool> gUpdating{false};
std::atomic<int> gInterrupts{0};

// Runs in a signal handler: WriteToStandardError, std::_Exit and lock-free
// atomics only. During erase and upload the first Ctrl-C warns and the
// second asks the update to stop before its next block (never inside an
// exchange with the device); the run then ends with 130. Otherwise Ctrl-C
// stops at once.
void OnCtrlC()
{
    using namespace std::string_view_literals;
    const int count = ++gInterrupts;
    if (gUpdating && count == 1) {
        velk::WriteToStandardError(
            "\nStopping now leaves the device in its bootloader without firmware; running the "
            "update again recovers it. Press Ctrl-C again to stop anyway.\n"sv);
        return;
    }
    if (gUpdating) {
        velk::WriteToStandardError("\nStopping after the block being written...\n"sv);
        velk::cli::RequestStop();
        return;
    }
    velk::WriteToStandardError("\nStopped.\n"sv);
    std::_Exit(velk::cli::kExitInterrupted);
}

}  // namespace

int main(int argc, char** argv)
{
    velk::OnInterrupt(OnCtrlC);

    velk::cli::Environment env(std::cout, std::cerr, std::cin);
    env.outIsTerminal = velk::IsTerminal(velk::StandardStream::Output);
    env.inIsTerminal = velk::IsTerminal(velk::StandardStream::Input);
    env.onUpdating = [](bool updating) { gUpdating = updating; };
    return velk::cli::Run(std::vector<std::string>(argv + 1, argv + argc), env);
}
