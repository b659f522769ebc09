#include "app/BlockedMessage.h"

namespace kestro::app {

QString BlockedInterfaceMessage(const BlockedInterface& blocked) {
    // The same words as every other program of Kestro (kestro-cli prints them too).
    return QString::fromStdString(BlockedInterfaceAdvice(blocked));
}

}  // namespace kestro::app
