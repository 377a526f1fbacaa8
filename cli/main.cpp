// velk-update-cli: the update in a terminal. See CliApp.h.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/CliApp.h"
#include "platform/System.h"

namespace {

// What follows the message of an error nobody foresaw.
constexpr char kUnexpectedEnd[] =
    ".\nThis is a fault of velk-update-cli. If an update was running, the device may be in "
    "its bootloader: running the update again recovers it.\n";

}  // namespace

int main(int argc, char** argv)
{
    // The handler is installed before Run starts, so a signal at any point of the run reaches
    // StopSignalled.
    velk::OnStopSignals(velk::cli::StopSignalled);

    velk::cli::Environment env(std::cout, std::cerr, std::cin);
    // Only whether each stream is a terminal is decided here; Run uses it to draw a progress bar
    // and to ask a person.
    env.outIsTerminal = velk::IsTerminal(velk::StandardStream::Output);
    env.inIsTerminal = velk::IsTerminal(velk::StandardStream::Input);
    // Any exception that escapes Run ends the program with kExitSoftware and the unexpected-error
    // message, instead of terminating it.
    try {
        return velk::cli::Run(std::vector<std::string>(argv + 1, argv + argc), env);
    } catch (const std::exception& error) {
        std::cerr << "velk-update-cli: unexpected error: " << error.what() << kUnexpectedEnd;
    } catch (...) {
        std::cerr << "velk-update-cli: unexpected error" << kUnexpectedEnd;
    }
    return velk::cli::kExitSoftware;
}
