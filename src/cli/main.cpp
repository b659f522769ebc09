#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/CliApp.h"
#include "common/ProgramArguments.h"

int main(int argc, char** argv) {
    // The arguments in UTF-8 (on Windows taken from the wide command line: owner texts beyond
    // the ANSI code page survive).
    std::vector<std::string> args = kestro::ProgramArguments(argc, argv);
    std::vector<char*> utf8Argv{argv[0]};
    for (std::string& a : args) {
        utf8Argv.push_back(a.data());
    }
    utf8Argv.push_back(nullptr);
    // Whatever a command did not catch ends the program with a message and exit 1, never with
    // an abort.
    try {
        return kestro::cli::RunCli(static_cast<int>(args.size() + 1), utf8Argv.data());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestro-cli: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kestro-cli: internal error\n");
    }
    return 1;
}
