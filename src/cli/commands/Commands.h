#pragma once
// kestro-cli's commands, one file each: every one prints its result (or its error) and returns
// the exit code (ExitCodes.h).

#include <string>

#include "cli/CliCommandLine.h"
#include "cli/ConfigSource.h"

namespace kestro::cli {

int CmdDevices(const Globals& g);
int CmdInfo(const Globals& g, double waitS);
int CmdWrite(const Globals& g, double waitS, const std::string& configPath,
             const SettingsOptions& settings);
int CmdErase(const Globals& g, double waitS);
int CmdRead(const Globals& g, double waitS, const std::string& out, const std::string& configOut);
int CmdVerify(const Globals& g, double waitS, const std::string& configPath,
              const SettingsOptions& settings);
int CmdStation(const Globals& g, const StationArgs& a);
int CmdConfigNew(const Globals& g, const SettingsOptions& settings, const std::string& out);
int CmdConfigShow(const Globals& g, const std::string& path);
int CmdConfigCheck(const Globals& g, const std::string& path);
int CmdConfigBlock(const Globals& g, const std::string& path, const std::string& out);
int CmdLogoConvert(const Globals& g, const LogoConvertArgs& a);
// The shared queue (commands/Queue*.cpp; commands/QueueNone.cpp in a build without libpq).
int CmdQueueInit(const Globals& g, const QueueArgs& a);
int CmdQueueLoad(const Globals& g, const QueueArgs& a);
int CmdQueueStatus(const Globals& g, const QueueArgs& a);
int CmdQueueExport(const Globals& g, const QueueArgs& a);
int CmdQueueRequeue(const Globals& g, const QueueArgs& a);

}  // namespace kestro::cli
