#pragma once
// The one small interface between the HID link and the operating system's HID services:
// list the HID interfaces, open one exclusively, read its identifiers and report lengths,
// set an output report, get an input report, close. The Linux hidraw backend and the
// simulated platform used by the tests both implement it.
//
// Beside those, two questions that let a program say why a device it can see stays out of
// reach: an interface's identifiers read without opening it (PeekAttributes), and the reason
// an open failed (OpenChecked): no permission, or another program holds the interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/HidArrivals.h"

namespace kestro {

using HidHandle = int;
constexpr HidHandle INVALID_HID_HANDLE = -1;

struct HidAttributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// Report byte lengths as the platform's capabilities count them: the report-ID byte included.
struct HidReportLengths {
    std::uint32_t input = 0;
    std::uint32_t output = 0;
};

// Why an interface that exists could not be opened. Only the two reasons a user can act on
// are told apart; every other failure is Other.
enum class HidBlock : std::int32_t {
    None = 0,
    PermissionDenied = 1,  // the open was refused for lack of permission (EACCES, EPERM)
    InUse = 2,             // another opener holds the interface
    Other = 3,
};

struct HidOpenFailure {
    HidBlock reason = HidBlock::None;
    // For InUse, the program that holds the interface when it could be found ("name (pid N)",
    // several joined by ", "); empty when unknown.
    std::string holder;
};

// The words for a reason: "permission denied", "in use by another program" (or "in use by "
// and the holder when it is known), "cannot be opened".
std::string HidBlockText(HidBlock reason, const std::string& holder = {});

// An interface with the device's identifiers that could not be opened, and why.
struct BlockedInterface {
    std::string path;
    HidBlock reason = HidBlock::None;
    std::string holder;  // see HidOpenFailure
    std::string Text() const { return HidBlockText(reason, holder); }
};

// What to tell the user about a blocked interface: where it is, why it cannot be opened and
// what to do, in a few lines of plain text (no trailing newline). One text for every program.
std::string BlockedInterfaceAdvice(const BlockedInterface& blocked);

// The udev rule line that gives the user at the seat access to the device's hidraw nodes.
extern const char* const KESTRO_UDEV_RULE;

// One interface with the device's identifiers as a survey finds it.
struct HidInterfaceState {
    std::string path;
    bool openable = false;
    HidOpenFailure failure;  // reason None when openable
};

class IHidPlatform {
public:
    virtual ~IHidPlatform() = default;

    // The device path of the HID interface at list position `position` (a stable order).
    // False when there is no interface at that position.
    virtual bool InterfacePath(int position, std::string& path) = 0;

    // Opens the interface for reading and writing, exclusively: an interface that another
    // opener holds is refused. INVALID_HID_HANDLE on failure.
    virtual HidHandle Open(const std::string& path) = 0;

    // Open, and on failure the reason in `failure` (reason None on success). The default knows
    // no reasons: a failure is Other.
    virtual HidHandle OpenChecked(const std::string& path, HidOpenFailure& failure);

    // The vendor and product identifiers of the interface at `path`, read without opening it.
    // False when the platform cannot tell (the default) or the interface is not a HID device.
    virtual bool PeekAttributes(const std::string& path, HidAttributes& attributes);

    virtual bool GetAttributes(HidHandle h, HidAttributes& attributes) = 0;
    virtual bool GetReportLengths(HidHandle h, HidReportLengths& lengths) = 0;

    // report[0] is the report ID; `length` bytes are sent.
    virtual bool SetOutputReport(HidHandle h, const std::uint8_t* report, std::size_t length) = 0;

    // On entry report[0] holds the report ID asked for; on success `length` bytes of the
    // report are in `report`.
    virtual bool GetInputReport(HidHandle h, std::uint8_t* report, std::size_t length) = 0;

    virtual void Close(HidHandle h) = 0;

    // A new source of arrival and removal events for this platform's interfaces, made before
    // the first search so that nothing arriving in between is missed. The default is the
    // timed search.
    virtual std::unique_ptr<IHidArrivals> OpenArrivals();
};

// The platform of this machine (Linux hidraw).
IHidPlatform& SystemHidPlatform();

}  // namespace kestro
