#pragma once
// Runs a program (POSIX) with its standard output thrown away, for the benchmarks that time
// kestro-cli as a process.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kestro::bench {

// The program's exit code, or -1 when it could not be run or did not exit.
inline int RunProgram(const std::vector<std::string>& args) {
    std::fflush(stdout);  // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace kestro::bench
