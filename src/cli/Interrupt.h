#pragma once
// Ctrl+C and SIGTERM: the handlers only raise a flag; the command that runs looks at it between
// its steps and ends in order (a running write stops at its next packet).

namespace kestro::cli {

// Installs the handlers of SIGINT and SIGTERM (without SA_RESTART).
void InstallInterruptHandlers();

// Whether SIGINT or SIGTERM arrived.
bool Interrupted();

}  // namespace kestro::cli
