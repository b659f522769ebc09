#pragma once
// The Linux arrival source. With udev running (/run/udev/control exists) a libudev monitor of
// the hidraw subsystem: udev's events, sent once udev has set up the node and its
// permissions. Without udev but with the kernel's own device folder (/dev a devtmpfs, as in a
// small system without udev) the kernel's events straight from its netlink socket, sent once
// the node exists (the programs linked statically, without libudev, have only this one). Otherwise
// (a container whose /dev the kernel does not fill, no netlink socket) no monitor can be had and
// the timed search runs instead.

#include <cstddef>
#include <memory>
#include <string>

#include "link/HidArrivals.h"

namespace kestro {

// The monitor for the hidraw nodes of `directory`, or the timed search when none can be had
// (or `directory` is not /dev, or the environment refuses the monitor).
std::unique_ptr<IHidArrivals> OpenUdevHidArrivals(const std::string& directory);

// Whether a kernel device event (the fields of one netlink message, each ended by a zero byte)
// adds or removes a hidraw node.
bool IsHidrawArrivalOrRemoval(const char* message, std::size_t length);

// Whether the mount table text (the format of /proc/self/mountinfo) mounts a devtmpfs on `dir`.
bool MountsDevtmpfsOn(const std::string& mountInfo, const std::string& dir);

}  // namespace kestro
