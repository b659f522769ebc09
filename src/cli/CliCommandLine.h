#pragma once
// kestro-cli's command line: the options and commands, the values they fill, and the parse,
// apart from running anything. RunCli builds one, parses the arguments and runs the command
// chosen; a fuzz target parses any arguments with it.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli/ConfigSource.h"
#include "link/DeviceLinkSocket.h"

namespace CLI {
class App;
}  // namespace CLI

namespace kestro::cli {

constexpr double DEFAULT_WAIT_S = 10.0;

struct Globals {
    std::string link = "auto";
    std::string device;
    int port = CDeviceLinkSocket::SERVER_PORT;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
};

struct StationArgs {
    std::string config;
    SettingsOptions settings;
    std::string text;
    std::string font;
    std::string list;
    std::vector<int> ports;
    int parallel = 0;  // 0: every device at once
    int count = 0;     // 0: until Ctrl+C
    bool once = false;
    std::string report;
    bool resume = false;
    bool skipSame = false;
    bool bell = false;  // a failure rings the terminal's bell
    // The shared queue (station --queue): the database's address, this desk's name (the host
    // name when empty), the lease of a claimed row, the local journal of results not stored
    // yet (a file in the desk's state folder when empty), and whether the run ends once the
    // queue holds no row left to do.
    std::string queue;
    std::string desk;
    double leaseS = 60;
    std::string journal;
    bool untilDone = false;
};

// The queue commands' options (kestro-cli queue ...).
struct QueueArgs {
    std::string db;
    std::string list;
    std::string batch;
    int attempts = 3;
    bool watch = false;
    double every = 2;
    bool failed = false;
    int row = 0;
};

struct LogoConvertArgs {
    std::string input;
    std::string size;  // "big" or "small"
    std::string output;
    std::string fit = "contain";
    std::string background = "white";
    std::string dither = "fs";
};

class CliCommandLine {
public:
    CliCommandLine();
    ~CliCommandLine();
    CliCommandLine(const CliCommandLine&) = delete;
    CliCommandLine& operator=(const CliCommandLine&) = delete;

    // Parses the arguments (argv[0] is the program). True when a command is to be run; false
    // when it is done: --help or --version printed to `out` (exitCode 0), or a usage error
    // printed to `err` (exitCode EXIT_USAGE).
    bool Parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
               int& exitCode);

    // CLI11's parser; only the files that parse or ask it include CLI11 (it weighs heavily on
    // every file that does).
    std::unique_ptr<CLI::App> app;
    Globals g;
    double waitS = DEFAULT_WAIT_S;

    SettingsOptions writeSettings;
    std::string writeText;
    std::string writeFont;
    std::string writeConfig;
    SettingsOptions newSettings;
    std::string newText;
    std::string newFont;
    std::string newOut;
    std::string showFile;
    std::string checkFile;
    std::string blockFile;
    std::string blockOut;
    LogoConvertArgs convertArgs;
    std::string readOut;
    std::string readConfig;
    SettingsOptions verifySettings;
    std::string verifyText;
    std::string verifyFont;
    std::string verifyConfig;
    StationArgs stationArgs;
    QueueArgs queueArgs;

    CLI::App* devices = nullptr;
    CLI::App* info = nullptr;
    CLI::App* write = nullptr;
    CLI::App* erase = nullptr;
    CLI::App* read = nullptr;
    CLI::App* verify = nullptr;
    CLI::App* station = nullptr;
    CLI::App* config = nullptr;
    CLI::App* configNew = nullptr;
    CLI::App* configShow = nullptr;
    CLI::App* configCheck = nullptr;
    CLI::App* configBlock = nullptr;
    CLI::App* logo = nullptr;
    CLI::App* logoConvert = nullptr;
    CLI::App* queue = nullptr;
    CLI::App* queueInit = nullptr;
    CLI::App* queueLoad = nullptr;
    CLI::App* queueStatus = nullptr;
    CLI::App* queueExport = nullptr;
    CLI::App* queueRequeue = nullptr;
};

}  // namespace kestro::cli
