#include "cli/CliApp.h"
#include "cli/Interrupt.h"

int main(int argc, char** argv) {
    kestro::cli::InstallInterruptHandlers();
    return kestro::cli::RunCli(argc, argv);
}
