#pragma once
// The emulated hand-held device: its identity, its boot loader, its flash storage and the
// faults it can be told to show. Every link front end feeds it link commands and sends back
// its replies. All operations are thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devsim/LinkCommand.h"

namespace kestro::devsim {

enum class LeaveBootMode : std::uint8_t {
    AtOnce,         // the first leave-boot request starts the application
    AfterRequests,  // the leaveBootAfter-th leave-boot request starts it
    Never,          // the device stays in its boot loader
};

struct DeviceOptions {
    std::uint8_t type = 3;       // device type index
    std::uint16_t hwCode = 2;    // hardware code, 0..4095
    std::uint8_t classByte = 0;  // identity byte 0
    std::uint8_t mode = 1;       // mode reported by the application, 0..63
    std::uint8_t bootMode = 0;   // mode reported by the boot loader, 0..63
    std::uint8_t appMajor = 1;   // application version, major 0..30
    std::uint8_t appMinor = 2;
    std::uint8_t appPatch = 3;
    bool startInBootLoader = false;  // the device starts in its boot loader
    std::uint8_t bootMajor = 1;      // boot loader version
    std::uint8_t bootMinor = 5;
    LeaveBootMode leaveBoot = LeaveBootMode::AtOnce;
    std::uint32_t leaveBootAfter = 1;  // requests needed with LeaveBootMode::AfterRequests

    std::uint32_t storageSize = 64 * 1024;  // bytes, 1..16 MiB (24-bit addresses)
    std::uint16_t eraseBlockSize = 4096;    // bytes, 1..65535
    std::uint8_t chunkPauseMs = 1;          // status byte 8
    std::uint8_t eraseTime = 5;             // status byte 9, in units of 4 ms
    std::uint32_t busyReads = 1;  // status reads that show busy after each erase or chunk write

    // With strict checking a frame or report with a wrong address, check byte or layout is
    // left unanswered (TCP) or refused with status 3 (HID); without it such a frame is counted
    // as bad and carried out all the same.
    bool strict = false;

    // Timing checks: after a chunk write the device needs its chunk pause, after an erase its
    // erase time, before it takes the next chunk write or status read; and over HID it needs
    // a while to prepare each reply (ReplyPreparationUs) before the host reads it. What comes
    // sooner is counted as a timing violation (DeviceCounters::timingViolations) and reported.
    bool checkTiming = false;
};

struct DeviceFaults {
    // The link is dropped right after the reply to this chunk write (counted from the model's
    // start or the last SetFaults, 1 = the first); the write itself is stored and
    // acknowledged. Fires once. 0 = off.
    std::uint32_t closeLinkAfterChunkWrites = 0;
    // Every chunk read that covers this storage address returns that byte inverted.
    std::optional<std::uint32_t> flipReadByteAt;
    // After this many commands have been answered (counted like the one above) the device
    // answers nothing more (TCP: no reply; HID: every report is refused, the poll too). 0 = off.
    std::uint32_t stopAnsweringAfterFrames = 0;
    // Every reply is held back this long.
    std::uint32_t replyDelayMs = 0;
    // TCP only: replyDelayMs holds back only the replies to the first this many answered
    // commands (counted like the ones above); 0 = all of them.
    std::uint32_t replyDelayFrames = 0;
    // TCP only: the reply to this answered command (counted like the ones above, 1 = the
    // first) is held back stallReplyMs more, once: a bridge that a busy machine stalls. 0 = off.
    std::uint32_t stallReplyAtFrame = 0;
    std::uint32_t stallReplyMs = 0;
    // With the timing checks on: a chunk write or status read that comes too soon is refused
    // as well as counted.
    bool refuseEarly = false;
    // TCP replies begin FF FE FC instead of FF FE FD.
    bool wrongStartMark = false;
    // The device reports its boot loader whatever it is asked.
    bool stuckInBootLoader = false;
    // The ready bit (bit 1 of status byte 0) is clear.
    bool readyBitClear = false;
    // The status reports an erase block size of 0 (the erase itself still uses the real one).
    bool eraseBlockSizeZero = false;

    // HID only: every reply read answers status 1 (busy) this many times before the real one.
    std::uint32_t hidBusyReplies = 0;
    // HID only: every request is answered status 4 (send again) this many times before it is
    // carried out (1: one resend is enough; 2: the host gives up).
    std::uint32_t hidResendRequests = 0;
    // HID only: every reply read answers this status instead (0, 3, 5 or 6..255 are failures).
    std::optional<std::uint8_t> hidStatusOverride;
    // HID only: the answer to the poll (input report 1), big-endian; 0x0100..0x0200 means
    // "present".
    std::uint16_t hidPollAnswer = 0x0100;
};

// What a command did, by name.
enum class CommandName : std::uint8_t {
    Identity,
    Info,
    LeaveBoot,
    Finish,
    ControlRead,  // the read that fetches an identity or info reply
    StorageStatus,
    SetAddress,
    EraseBlock,
    WriteChunk,
    ReadChunk,
    Unknown,
};
const char* CommandNameText(CommandName name);

struct DeviceEvent {
    // Timing: a reply read sooner than the device needs to prepare it (HID; see
    // NoteEarlyReplyRead); `command` is the request, earlyGapUs and neededUs the times.
    enum class Kind : std::uint8_t { Connected, Disconnected, BadFrame, Command, Timing };
    Kind kind = Kind::Command;
    // Command: what was asked, what it did and the reply kind.
    LinkCommand command;
    CommandName name = CommandName::Unknown;
    ReplyKind reply = ReplyKind::Rejected;
    std::uint32_t storageAddress = 0;  // the address set when the command ran
    // A command that came sooner than the device's pause after a chunk write (afterErase
    // false) or an erase: the gap and the pause, in microseconds; gapUs is -1 otherwise.
    std::int64_t earlyGapUs = -1;
    std::int64_t neededUs = 0;
    bool afterErase = false;
    // Connected, Disconnected, BadFrame: a short text (peer, reason).
    std::string detail;
};

struct DeviceCounters {
    std::uint64_t frames = 0;  // commands handled (answered or not)
    std::uint64_t answered = 0;
    std::uint64_t badFrames = 0;
    std::uint64_t rejected = 0;
    std::uint64_t identityQueries = 0;
    std::uint64_t infoReads = 0;
    std::uint64_t leaveBootRequests = 0;
    std::uint64_t finishes = 0;
    std::uint64_t statusReads = 0;
    std::uint64_t addressSets = 0;
    std::uint64_t erases = 0;
    std::uint64_t chunkWrites = 0;
    std::uint64_t chunkReads = 0;
    std::uint64_t connections = 0;  // links opened (TCP connections accepted)
    std::uint64_t linkCloses = 0;   // links dropped by the close-link fault
    // With the timing checks on: commands that came too soon, and the shortest gap seen
    // between a chunk write or erase and the next chunk write or status read, against the
    // pause the device needed then (-1 while none was measured).
    std::uint64_t timingViolations = 0;
    std::int64_t shortestGapUs = -1;
    std::int64_t shortestGapNeededUs = 0;
};

// How long the device takes to prepare the reply to a request over HID, in microseconds: 5 ms
// for the identity and every read, 3 ms for the info request and every storage or data write,
// 20 ms for leave-boot and finish.
std::int64_t ReplyPreparationUs(const LinkCommand& request);

// Checks a set of options; returns an empty text when they can be used, else what is wrong.
std::string ValidateOptions(const DeviceOptions& options);

// The 7-byte identity reply for these options in the given state.
std::array<std::uint8_t, IDENTITY_REPLY_LENGTH> EncodeIdentity(const DeviceOptions& options,
                                                               bool inBootLoader);

class DeviceModel {
public:
    using Observer = std::function<void(const DeviceEvent&)>;

    // Options are used as given; check them with ValidateOptions first. The storage starts
    // erased (all 0xFF).
    explicit DeviceModel(const DeviceOptions& options = {}, const DeviceFaults& faults = {});
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // Carries out one link command and returns the reply. The core of both front ends.
    LinkReply Handle(const LinkCommand& command);

    // True while the stop-answering fault is in force: the front ends then answer nothing.
    bool Silent() const;

    // The HID front end reports a reply read before the device had it ready (counted as a
    // timing violation when the timing checks are on, and passed to the observer).
    void NoteEarlyReplyRead(const LinkCommand& request, std::int64_t gapUs, std::int64_t neededUs);

    // Front ends report links and bad frames here (counted and passed to the observer).
    void NoteConnected(const std::string& peer);
    void NoteDisconnected(const std::string& peer);
    void NoteBadFrame(const std::string& reason);

    // Called for every event, outside the model's lock, on the thread of the front end.
    void SetObserver(Observer observer);

    // The clock the timing checks read (the steady clock unless replaced, by tests that must
    // not depend on how quickly the machine runs them). Set it before the first command.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    void SetClock(Clock clock);

    DeviceOptions Options() const;
    // Changes the options while running; a new storage size cuts or extends the storage
    // (new bytes erased). The boot state is kept.
    void SetOptions(const DeviceOptions& options);
    DeviceFaults Faults() const;
    void SetFaults(const DeviceFaults& faults);

    // A copy of the whole storage.
    std::vector<std::uint8_t> Storage() const;
    // Replaces the storage; false (and nothing changed) unless the size is the storage size.
    bool LoadStorage(const std::vector<std::uint8_t>& bytes);
    // Sets the whole storage to 0xFF.
    void EraseAll();

    DeviceCounters Counters() const;
    bool InBootLoader() const;
    std::uint32_t Address() const;  // the address last set
    // The 7-byte identity and the 11-byte status as the device would answer them now (the
    // status without using up a busy read).
    std::array<std::uint8_t, IDENTITY_REPLY_LENGTH> Identity() const;
    std::array<std::uint8_t, STORAGE_STATUS_LENGTH> Status() const;

private:
    struct Outcome {
        LinkReply reply;
        CommandName name = CommandName::Unknown;
        std::uint32_t address = 0;
        std::int64_t earlyGapUs = -1;
        std::int64_t neededUs = 0;
        bool afterErase = false;
    };
    // Measures the gap since the last chunk write or erase for a chunk write or status read;
    // true when it is too short and the command is to be refused.
    bool CheckTimingLocked(Outcome& out);
    Outcome HandleLocked(const LinkCommand& command);
    LinkReply HandleControl(const LinkCommand& c, CommandName& name);
    LinkReply HandleStorage(const LinkCommand& c, CommandName& name);
    LinkReply HandleData(const LinkCommand& c, CommandName& name);
    std::array<std::uint8_t, STORAGE_STATUS_LENGTH> StatusLocked() const;
    bool BootLocked() const;
    void Emit(const DeviceEvent& event);

    mutable std::mutex m_mutex;
    DeviceOptions m_options;
    DeviceFaults m_faults;
    std::vector<std::uint8_t> m_storage;
    DeviceCounters m_counters;
    bool m_inBoot = false;
    std::uint32_t m_leaveBootSeen = 0;  // leave-boot requests since the boot loader started
    std::uint32_t m_address = 0;
    std::uint32_t m_busyLeft = 0;  // status reads still to show busy
    // The last chunk write or erase not yet followed by a chunk write or status read, and the
    // pause it needs.
    std::optional<std::chrono::steady_clock::time_point> m_workDoneAt;
    Clock m_clock = [] { return std::chrono::steady_clock::now(); };
    std::int64_t m_workNeedsUs = 0;
    bool m_workWasErase = false;
    std::uint8_t m_lastControlOp = 0;  // identity or info: what a control read returns
    bool m_closeFired = false;
    std::uint64_t m_answeredBase = 0;  // counted faults count from the last SetFaults
    std::uint64_t m_chunkWritesBase = 0;

    std::mutex m_observerMutex;
    Observer m_observer;
};

}  // namespace kestro::devsim
