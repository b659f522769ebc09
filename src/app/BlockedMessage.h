#pragma once
// The message the dialog shows for a device that is plugged in but cannot be opened: where it
// is, why, and what the user can do about it, in the core's words.

#include <QString>

#include "link/HidPlatform.h"

namespace kestro::app {

QString BlockedInterfaceMessage(const BlockedInterface& blocked);

}  // namespace kestro::app
