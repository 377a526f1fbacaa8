// velk-update-cli: the update in a terminal. See CliApp.h.
#include <iostream>
#include <string>
#include <vector>

#include "cli/CliApp.h"
#include "platform/System.h"

int main(int argc, char** argv)
{
    velk::OnStopSignals(velk::cli::StopSignalled);

    velk::cli::Environment env(std::cout, std::cerr, std::cin);
    env.outIsTerminal = velk::IsTerminal(velk::StandardStream::Output);
    env.inIsTerminal = velk::IsTerminal(velk::StandardStream::Input);
    return velk::cli::Run(std::vector<std::string>(argv + 1, argv + argc), env);
}
