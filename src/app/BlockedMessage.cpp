#include "app/BlockedMessage.h"

namespace kestro::app {

QString BlockedInterfaceMessage(const BlockedInterface& blocked) {
    const QString path = QString::fromStdString(blocked.path);
    const QString why = QString::fromStdString(blocked.Text());
    switch (blocked.reason) {
        case HidBlock::PermissionDenied:
            return QStringLiteral(
                       "The device is plugged in at %1, but Kestro may not open it: %2.\n\n"
                       "Install the kestro package, or put the udev rule 70-kestro.rules into "
                       "/etc/udev/rules.d:\n"
                       "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"16c0\", "
                       "ATTRS{idProduct}==\"06f5\", TAG+=\"uaccess\"\n"
                       "Then unplug the device and plug it in again.")
                .arg(path, why);
        case HidBlock::InUse:
            return QStringLiteral(
                       "The device is plugged in at %1, but Kestro cannot open it: %2.\n\n"
                       "%3 Kestro takes the device as soon as it is free.")
                .arg(path, why,
                     blocked.holder.empty() ? QStringLiteral("Close the program that holds it.")
                                            : QStringLiteral("Close that program."));
        case HidBlock::None:
        case HidBlock::Other:
            break;
    }
    return QStringLiteral(
               "The device is plugged in at %1, but Kestro cannot open it.\n\n"
               "Unplug the device and plug it in again.")
        .arg(path);
}

}  // namespace kestro::app
