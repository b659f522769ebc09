#pragma once
// What kestro-cli's commands share: the error and JSON output, the links a command line asks
// for, the messages of a device that did not come, and the identity of the device that did.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/CliCommandLine.h"
#include "cli/ConfigSource.h"
#include "cli/DeviceSession.h"
#include "cli/LogoInput.h"
#include "eximage/ExImage.h"
#include "link/HidPlatform.h"

namespace kestro::cli {

using Json = nlohmann::ordered_json;

// "kestro-cli: SUBJECT: REASON" (or without the subject) on standard error.
void PrintError(const std::string& subject, const std::string& reason);
// Prints the error and returns its exit code.
int Report(const CliError& error);
// The JSON document on standard output. Text that is not UTF-8 (a file or process name) comes
// out with U+FFFD in place of each bad byte.
void PrintJson(const Json& j);
// What was done beyond the command itself (a logo converted from a picture), on standard
// error, so standard output keeps only the result. Nothing with -q.
void PrintNotices(const Globals& g, const std::vector<std::string>& notices);

LinkOptions LinksOf(const Globals& g);
std::string Seconds(double s);  // "2.5 s"

void PrintBlocked(const std::vector<BlockedInterface>& blocked);
// The message and exit code of a command whose device did not come within `seconds`.
int Unavailable(DeviceSession& session, DeviceSession::Wait wait, const LinkOptions& o,
                double seconds);

struct Identity {
    std::uint16_t type = 0;
    std::uint16_t hwCode = 0;
    bool boot = false;
    std::string model;
    std::string version;
};
Identity IdentityOf(const CDeviceBase& d);
// The ExImage is for the hand-held alone: false, with the message, for any other device.
bool IsServedDevice(const Identity& id, const std::string& command);

// The ExImage block of a command's settings: a .elg file (`configPath`), or the settings
// options, with the notices of pictures converted on the way. Nothing, with the error printed
// and its exit code in `exitCode`, when a file is bad or the memory cannot be had.
std::unique_ptr<ExImageBlock> BlockOfSettings(const Globals& g, const std::string& configPath,
                                              const SettingsOptions& settings, int& exitCode);

// Runs `step` (an erase, a read) on a thread of its own while this thread watches for a stop
// signal, which it hands to the worker: the step then ends at its next packet or pause, with
// the finish command. Returns the step's result; `stopped` tells whether a stop came.
bool RunStoppable(TransferWorker& worker, const std::function<bool()>& step, bool& stopped);

// How a read of the device's ExImage ended.
struct DeviceRead {
    bool ok = false;
    bool interrupted = false;  // a stop signal came first; nothing was changed in the device
    std::string failure;       // why it failed, for the message
};
// Reads the device's ExImage (41800 bytes at storage address 0) on a thread of its own, so
// that a stop signal ends it at its next packet; the finish command goes out either way.
DeviceRead ReadDeviceImage(TransferWorker& worker, const Identity& id, ExImageBlock& image);

// The device a write, erase, read or verify works on: the links the command line asks for, a
// device present within the wait, and the hand-held that takes an ExImage (`command` names the
// command in a refusal). Null, with the message printed and the exit code in `exitCode`,
// when none came or another kind of device did.
std::unique_ptr<DeviceSession> ServedDevice(const Globals& g, double waitS,
                                            const std::string& command, Identity& id,
                                            int& exitCode);

// The message and exit code of a read of the device's ExImage that did not succeed: 130 with
// `interruptedText` after a stop, 1 with the failure otherwise. With --json, `result` gets
// "ok": false and the error and is printed.
int ReadFailed(const Globals& g, const std::string& command, const DeviceRead& read,
               const std::string& interruptedText, Json& result);

// A logo area of a configuration as config show and config check report it.
struct LogoReport {
    const char* name;  // the JSON key
    LogoKind kind;
    LogoFields fields;
    bool passes;
};
std::vector<LogoReport> Logos(const ExImageConfig& config);

}  // namespace kestro::cli
