#pragma once
// The Linux arrival source: a libudev monitor of the hidraw subsystem. With udev running
// (/run/udev/control exists) it listens to udev's events, sent once udev has set up the node
// and its permissions; without udev but with the kernel's own device folder (/dev a devtmpfs,
// as in a small system without udev) it listens to the kernel's events, sent once the node
// exists. Otherwise (a container whose /dev the kernel does not fill, no netlink socket) no
// monitor can be had and the timed search runs instead.

#include <memory>
#include <string>

#include "link/HidArrivals.h"

namespace kestro {

// The monitor for the hidraw nodes of `directory`, or the timed search when none can be had
// (or `directory` is not /dev, or the environment refuses the monitor).
std::unique_ptr<IHidArrivals> OpenUdevHidArrivals(const std::string& directory);

// Whether the mount table text (the format of /proc/self/mountinfo) mounts a devtmpfs on `dir`.
bool MountsDevtmpfsOn(const std::string& mountInfo, const std::string& dir);

}  // namespace kestro
