/*
 * Emulates the device's side of the link. Handle takes one command under m_mutex, applies the
 * counted faults, and routes the command by code to the control, storage or data handler. Those
 * handlers update the flash image, boot state, address, busy count and timing marks, and build the
 * reply. Control and storage writes must carry the complement of their op byte. Identity and info
 * data come from a later control read, which answers whichever op was written last. Events reach
 * the observer through Emit only after m_mutex is released, and each getter and setter copies
 * state under that same lock.
 */
#include "devsim/DeviceModel.h"

#include <algorithm>

#include "common/ByteOrder.h"

namespace kestro::devsim {

namespace {

// The constructor and SetOptions clamp the storage to this size, so the three address bytes of a
// set-address command can reach every byte of it.
constexpr std::uint32_t MAX_STORAGE_SIZE = 0x1000000;  // 24-bit addresses

// Worked example: an op byte of 0x5A passes only with 0xA5 as the second payload byte. A one-byte
// payload never passes.
bool ComplementOk(const LinkCommand& c) {
    return c.length >= 2 && c.payload[1] == static_cast<std::uint8_t>(c.payload[0] ^ 0xFF);
}

LinkReply Ack() {
    LinkReply r;
    r.kind = ReplyKind::Ack;
    return r;
}

LinkReply Rejected() {
    LinkReply r;
    r.kind = ReplyKind::Rejected;
    return r;
}

// A read answered with `source`, cut or padded with zero bytes to the length asked for.
template <std::size_t N>
LinkReply DataReply(const std::array<std::uint8_t, N>& source, std::uint8_t length) {
    LinkReply r;
    r.kind = ReplyKind::Data;
    r.length = length;
    // r.length is the length asked for even when N is shorter, so the reply always has the size
    // the host requested.
    std::copy_n(source.begin(), std::min<std::size_t>(N, length), r.payload.begin());
    return r;
}

}  // namespace

// Unknown and any value outside the enum both fall through to "unknown".
const char* CommandNameText(CommandName name) {
    switch (name) {
        case CommandName::Identity:
            return "identity";
        case CommandName::Info:
            return "info";
        case CommandName::LeaveBoot:
            return "leave boot";
        case CommandName::Finish:
            return "finish";
        case CommandName::ControlRead:
            return "control read";
        case CommandName::StorageStatus:
            return "storage status";
        case CommandName::SetAddress:
            return "set address";
        case CommandName::EraseBlock:
            return "erase block";
        case CommandName::WriteChunk:
            return "write chunk";
        case CommandName::ReadChunk:
            return "read chunk";
        case CommandName::Unknown:
            break;
    }
    return "unknown";
}

// Checks run in order and only the first problem found is returned. eraseBlockSize is 16-bit, so
// only its zero case needs a test.
std::string ValidateOptions(const DeviceOptions& o) {
    if (o.hwCode > 4095) {
        return "hardware code must be 0 to 4095";
    }
    if (o.mode > 63 || o.bootMode > 63) {
        return "mode must be 0 to 63";
    }
    if (o.appMajor > 30) {
        return "application major version must be 0 to 30 (31 marks the boot loader)";
    }
    if (o.storageSize == 0 || o.storageSize > MAX_STORAGE_SIZE) {
        return "storage size must be 1 to 16777216 bytes";
    }
    if (o.eraseBlockSize == 0) {
        return "erase block size must be 1 to 65535 bytes";
    }
    if (o.leaveBoot == LeaveBootMode::AfterRequests && o.leaveBootAfter == 0) {
        return "the number of leave-boot requests must be at least 1";
    }
    return {};
}

// Packs the 12-bit hardware code across three bytes: bits 11..10 go to the low bits of byte 2
// under the 6-bit mode, bits 9..2 to byte 3, and bits 1..0 to the top of byte 4 above the 5-bit
// major. With the defaults (hw 2, mode 1, major 1) bytes 2 to 4 are 0x04, 0x00 and 0x81. In the
// boot loader the boot mode, the boot mark and the boot version replace the application values.
std::array<std::uint8_t, IDENTITY_REPLY_LENGTH> EncodeIdentity(const DeviceOptions& o,
                                                               bool inBootLoader) {
    const std::uint16_t hw = o.hwCode & 0x0FFF;
    const std::uint8_t mode = (inBootLoader ? o.bootMode : o.mode) & 0x3F;
    std::array<std::uint8_t, IDENTITY_REPLY_LENGTH> r{};
    r[0] = o.classByte;
    r[1] = o.type;
    r[2] = static_cast<std::uint8_t>((mode << 2) | ((hw >> 10) & 0x03));
    r[3] = static_cast<std::uint8_t>(hw >> 2);
    const std::uint8_t major = inBootLoader ? IDENTITY_BOOT_MARK : (o.appMajor & 0x1F);
    r[4] = static_cast<std::uint8_t>(((hw & 0x03) << 6) | major);
    r[5] = inBootLoader ? o.bootMajor : o.appMinor;
    r[6] = inBootLoader ? o.bootMinor : o.appPatch;
    return r;
}

// The storage size is clamped to 1..MAX_STORAGE_SIZE, so even unvalidated options give a usable,
// fully erased image.
DeviceModel::DeviceModel(const DeviceOptions& options, const DeviceFaults& faults)
    : m_options(options),
      m_faults(faults),
      m_storage(std::clamp<std::uint32_t>(options.storageSize, 1, MAX_STORAGE_SIZE), 0xFF),
      m_inBoot(options.startInBootLoader) {}

// The stuck fault overrides the real boot state. Callers must already hold m_mutex.
bool DeviceModel::BootLocked() const {
    return m_inBoot || m_faults.stuckInBootLoader;
}

// Uses the same test as Handle, so front ends can stay quiet before building a command. Commands
// are counted from the last SetFaults through m_answeredBase.
bool DeviceModel::Silent() const {
    std::lock_guard lock(m_mutex);
    return m_faults.stopAnsweringAfterFrames > 0 &&
           m_counters.answered - m_answeredBase >= m_faults.stopAnsweringAfterFrames;
}

void DeviceModel::SetClock(Clock clock) {
    std::lock_guard lock(m_mutex);
    m_clock = std::move(clock);
}

// Every command bumps frames, but only answered ones bump answered. That way the stop-answering
// fault, once reached, stays in force until SetFaults moves the base.
LinkReply DeviceModel::Handle(const LinkCommand& command) {
    DeviceEvent event;
    event.kind = DeviceEvent::Kind::Command;
    event.command = command;
    Outcome outcome;
    {
        std::lock_guard lock(m_mutex);
        ++m_counters.frames;
        const bool silent =
            m_faults.stopAnsweringAfterFrames > 0 &&
            m_counters.answered - m_answeredBase >= m_faults.stopAnsweringAfterFrames;
        if (silent) {
            outcome.reply.kind = ReplyKind::Silent;
            outcome.address = m_address;
        } else {
            outcome = HandleLocked(command);
            ++m_counters.answered;
            const std::uint64_t nth = m_counters.answered - m_answeredBase;
            // Worked example: with replyDelayFrames 3, answered commands 1 to 3 carry replyDelayMs
            // and later ones carry none. With 0, every reply carries it.
            if (m_faults.replyDelayFrames == 0 || nth <= m_faults.replyDelayFrames) {
                outcome.reply.holdMs = m_faults.replyDelayMs;
            }
            // The stall adds to any reply delay and hits only the answered command whose count
            // equals stallReplyAtFrame exactly.
            if (m_faults.stallReplyAtFrame > 0 && nth == m_faults.stallReplyAtFrame) {
                outcome.reply.holdMs += m_faults.stallReplyMs;
            }
            if (outcome.reply.kind == ReplyKind::Rejected) {
                ++m_counters.rejected;
            }
        }
    }
    // The event is filled and emitted after the lock is released, so an observer can call the
    // getters without deadlocking on m_mutex.
    event.name = outcome.name;
    event.reply = outcome.reply.kind;
    event.storageAddress = outcome.address;
    event.earlyGapUs = outcome.earlyGapUs;
    event.neededUs = outcome.neededUs;
    event.afterErase = outcome.afterErase;
    Emit(event);
    return outcome.reply;
}

// out.address is captured before the handler runs, so a set-address event reports the address that
// was in force before the change.
DeviceModel::Outcome DeviceModel::HandleLocked(const LinkCommand& c) {
    Outcome out;
    out.address = m_address;
    if (c.length == 0 || c.length > MAX_PAYLOAD) {
        out.reply = Rejected();
        return out;
    }
    // Only chunk writes and storage status reads are measured against the pause left by the last
    // chunk write or erase.
    const bool timed =
        c.command == CMDCODE_DATA ? c.write : (c.command == CMDCODE_STORAGE && !c.write);
    if (timed && CheckTimingLocked(out)) {
        // A refused timed command never reaches its handler, so its name is set here.
        out.name = c.command == CMDCODE_DATA ? CommandName::WriteChunk : CommandName::StorageStatus;
        out.reply = Rejected();
        return out;
    }
    switch (c.command) {
        case CMDCODE_CONTROL:
            out.reply = HandleControl(c, out.name);
            break;
        case CMDCODE_STORAGE:
            out.reply = HandleStorage(c, out.name);
            break;
        case CMDCODE_DATA:
            out.reply = HandleData(c, out.name);
            break;
        default:
            out.reply = Rejected();
            break;
    }
    return out;
}

// Worked example: a storage read takes 5000 µs. A control write of the leave-boot op takes 20000
// µs. A data write takes 3000 µs.
std::int64_t ReplyPreparationUs(const LinkCommand& request) {
    if (!request.write) {
        return 5000;
    }
    if (request.command == CMDCODE_CONTROL) {
        switch (request.payload[0]) {
            case OP_IDENTITY:
                return 5000;
            case OP_LEAVE_BOOT:
            case OP_FINISH:
                return 20000;
            default:
                return 3000;
        }
    }
    return 3000;
}

// With timing checks off, nothing is counted and no event is emitted.
void DeviceModel::NoteEarlyReplyRead(const LinkCommand& request, std::int64_t gapUs,
                                     std::int64_t neededUs) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_options.checkTiming) {
            return;
        }
        ++m_counters.timingViolations;
    }
    DeviceEvent e;
    e.kind = DeviceEvent::Kind::Timing;
    e.command = request;
    e.earlyGapUs = gapUs;
    e.neededUs = neededUs;
    Emit(e);
}

// Worked example: with chunkPauseMs 1 the pause is 1000 µs, so a status read 600 µs after a chunk
// write is counted as a violation. It is refused only when refuseEarly is set.
bool DeviceModel::CheckTimingLocked(Outcome& out) {
    if (!m_options.checkTiming || !m_workDoneAt) {
        return false;
    }
    const std::int64_t gapUs =
        std::chrono::duration_cast<std::chrono::microseconds>(m_clock() - *m_workDoneAt).count();
    m_workDoneAt.reset();  // only the first command after the work is measured
    // shortestGapUs starts at -1 and takes the first measured gap. shortestGapNeededUs records the
    // pause that applied to that gap.
    if (m_counters.shortestGapUs < 0 || gapUs < m_counters.shortestGapUs) {
        m_counters.shortestGapUs = gapUs;
        m_counters.shortestGapNeededUs = m_workNeedsUs;
    }
    if (gapUs >= m_workNeedsUs) {
        return false;
    }
    ++m_counters.timingViolations;
    out.earlyGapUs = gapUs;
    out.neededUs = m_workNeedsUs;
    out.afterErase = m_workWasErase;
    return m_faults.refuseEarly;
}

// Reads answer whatever op was written last, so the host must write the identity or info op before
// reading it back.
LinkReply DeviceModel::HandleControl(const LinkCommand& c, CommandName& name) {
    if (!c.write) {
        name = CommandName::ControlRead;
        if (m_lastControlOp == OP_IDENTITY) {
            // The identity reflects the boot state at the time of the read, not of the earlier
            // write.
            return DataReply(EncodeIdentity(m_options, BootLocked()), c.length);
        }
        if (m_lastControlOp == OP_INFO) {
            std::array<std::uint8_t, INFO_REPLY_LENGTH> info{};
            // Info layout: size LE32 in bytes 0-3, erase block LE16 in 4-5, type in 6, hwCode LE16
            // in 7-8, then the application version in 9-11. These are the application values even
            // while in the boot loader.
            PutLe32(&info[0], static_cast<std::uint32_t>(m_storage.size()));
            PutLe16(&info[4], m_options.eraseBlockSize);
            info[6] = m_options.type;
            PutLe16(&info[7], m_options.hwCode);
            info[9] = m_options.appMajor;
            info[10] = m_options.appMinor;
            info[11] = m_options.appPatch;
            return DataReply(info, c.length);
        }
        return Rejected();
    }
    if (!ComplementOk(c)) {
        return Rejected();
    }
    switch (c.payload[0]) {
        case OP_IDENTITY:
            name = CommandName::Identity;
            ++m_counters.identityQueries;
            m_lastControlOp = OP_IDENTITY;
            return Ack();
        case OP_INFO:
            name = CommandName::Info;
            ++m_counters.infoReads;
            m_lastControlOp = OP_INFO;
            return Ack();
        case OP_LEAVE_BOOT:
            name = CommandName::LeaveBoot;
            ++m_counters.leaveBootRequests;
            m_lastControlOp = 0;
            // Requests made outside the boot loader are counted but change nothing. With Never the
            // device never leaves. With AfterRequests, leaveBootAfter 3 leaves on the third
            // request, and the count then restarts from zero.
            if (m_inBoot) {
                ++m_leaveBootSeen;
                if (m_options.leaveBoot == LeaveBootMode::AtOnce ||
                    (m_options.leaveBoot == LeaveBootMode::AfterRequests &&
                     m_leaveBootSeen >= m_options.leaveBootAfter)) {
                    m_inBoot = false;
                    m_leaveBootSeen = 0;
                }
            }
            return Ack();
        case OP_FINISH:
            name = CommandName::Finish;
            ++m_counters.finishes;
            m_lastControlOp = 0;
            return Ack();
        default:
            return Rejected();
    }
}

// Storage writes need the complement byte. Storage reads return the status.
LinkReply DeviceModel::HandleStorage(const LinkCommand& c, CommandName& name) {
    if (!c.write) {
        name = CommandName::StorageStatus;
        ++m_counters.statusReads;
        // The status is built before the busy count drops. With busyReads 1, the first read after
        // a write shows busy and the second does not.
        auto status = StatusLocked();
        if (m_busyLeft > 0) {
            --m_busyLeft;
        }
        return DataReply(status, c.length);
    }
    if (!ComplementOk(c)) {
        return Rejected();
    }
    if (c.payload[0] == OP_SET_ADDRESS) {
        name = CommandName::SetAddress;
        if (c.length < 5) {
            return Rejected();
        }
        // The address is a little-endian 24-bit value taken from payload bytes 2-4. It is not
        // checked against the storage here; erase and data commands check it.
        m_address = static_cast<std::uint32_t>(c.payload[2]) |
                    (static_cast<std::uint32_t>(c.payload[3]) << 8) |
                    (static_cast<std::uint32_t>(c.payload[4]) << 16);
        ++m_counters.addressSets;
        return Ack();
    }
    if (c.payload[0] == OP_ERASE_BLOCK) {
        name = CommandName::EraseBlock;
        if (m_address >= m_storage.size()) {
            return Rejected();
        }
        // Guards the modulo below, since SetOptions and the constructor accept a zero block size.
        const std::size_t block = m_options.eraseBlockSize == 0 ? 1 : m_options.eraseBlockSize;
        // Worked example: with a 4096-byte block, address 5000 erases 4096..8191, cut short at the
        // end of the storage.
        const std::size_t start = m_address - m_address % block;
        const std::size_t end = std::min(m_storage.size(), start + block);
        std::fill(m_storage.begin() + static_cast<std::ptrdiff_t>(start),
                  m_storage.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
        ++m_counters.erases;
        m_busyLeft = m_options.busyReads;
        m_workDoneAt = m_clock();
        // The erase time is counted in 4 ms units: eraseTime 5 needs 20000 µs.
        m_workNeedsUs = static_cast<std::int64_t>(m_options.eraseTime) * 4000;
        m_workWasErase = true;
        return Ack();
    }
    return Rejected();
}

LinkReply DeviceModel::HandleData(const LinkCommand& c, CommandName& name) {
    name = c.write ? CommandName::WriteChunk : CommandName::ReadChunk;
    // The 64-bit sum avoids wraparound. With 65536 bytes of storage, address 65530 and length 8
    // give 65538, which is refused.
    if (static_cast<std::uint64_t>(m_address) + c.length > m_storage.size()) {
        return Rejected();
    }
    if (c.write) {
        for (std::size_t i = 0; i < c.length; ++i) {
            // ANDing means a write can only clear bits, as on flash. Setting a bit back to 1 needs
            // an erase of its block first.
            m_storage[m_address + i] &= c.payload[i];
        }
        ++m_counters.chunkWrites;
        m_busyLeft = m_options.busyReads;
        m_workDoneAt = m_clock();
        m_workNeedsUs = static_cast<std::int64_t>(m_options.chunkPauseMs) * 1000;
        m_workWasErase = false;
        LinkReply r = Ack();
        // The fault fires on the write that brings the count since the last SetFaults up to the
        // limit. After that it fires only once, because m_closeFired stays set until the next
        // SetFaults.
        if (m_faults.closeLinkAfterChunkWrites > 0 && !m_closeFired &&
            m_counters.chunkWrites - m_chunkWritesBase >= m_faults.closeLinkAfterChunkWrites) {
            m_closeFired = true;
            ++m_counters.linkCloses;
            r.closeLink = true;
        }
        return r;
    }
    LinkReply r;
    r.kind = ReplyKind::Data;
    r.length = c.length;
    for (std::size_t i = 0; i < c.length; ++i) {
        std::uint8_t b = m_storage[m_address + i];
        // Every read covering the flipped address inverts that byte; the stored byte itself is
        // unchanged.
        if (m_faults.flipReadByteAt && *m_faults.flipReadByteAt == m_address + i) {
            b = static_cast<std::uint8_t>(~b);
        }
        r.payload[i] = b;
    }
    ++m_counters.chunkReads;
    return r;
}

// Status layout: flags in byte 0, size LE32 in bytes 1-4, erase block LE16 in 6-7, chunk pause in
// 8 and erase time in 9. Bytes not set stay zero.
std::array<std::uint8_t, STORAGE_STATUS_LENGTH> DeviceModel::StatusLocked() const {
    std::array<std::uint8_t, STORAGE_STATUS_LENGTH> s{};
    std::uint8_t flags = 0;
    if (m_busyLeft > 0) {
        flags |= STATUS_BUSY;
    }
    if (!m_faults.readyBitClear) {
        flags |= STATUS_READY;
    }
    s[0] = flags;
    PutLe32(&s[1], static_cast<std::uint32_t>(m_storage.size()));
    PutLe16(&s[6], m_faults.eraseBlockSizeZero ? 0 : m_options.eraseBlockSize);
    s[8] = m_options.chunkPauseMs;
    s[9] = m_options.eraseTime;
    return s;
}

// Connections are counted under the lock, and the event is emitted after it is released.
void DeviceModel::NoteConnected(const std::string& peer) {
    {
        std::lock_guard lock(m_mutex);
        ++m_counters.connections;
    }
    DeviceEvent e;
    e.kind = DeviceEvent::Kind::Connected;
    e.detail = peer;
    Emit(e);
}

// Disconnections are not counted, only reported.
void DeviceModel::NoteDisconnected(const std::string& peer) {
    DeviceEvent e;
    e.kind = DeviceEvent::Kind::Disconnected;
    e.detail = peer;
    Emit(e);
}

void DeviceModel::NoteBadFrame(const std::string& reason) {
    {
        std::lock_guard lock(m_mutex);
        ++m_counters.badFrames;
    }
    DeviceEvent e;
    e.kind = DeviceEvent::Kind::BadFrame;
    e.detail = reason;
    Emit(e);
}

void DeviceModel::SetObserver(Observer observer) {
    std::lock_guard lock(m_observerMutex);
    m_observer = std::move(observer);
}

// The observer is copied under its own mutex and called outside it. Calling SetObserver from
// inside a callback therefore does not deadlock, and it takes effect from the next event.
void DeviceModel::Emit(const DeviceEvent& event) {
    Observer observer;
    {
        std::lock_guard lock(m_observerMutex);
        observer = m_observer;
    }
    if (observer) {
        observer(event);
    }
}

DeviceOptions DeviceModel::Options() const {
    std::lock_guard lock(m_mutex);
    return m_options;
}

// Resizing keeps the existing bytes and erases the new ones. The boot state, address and busy
// count are left as they are.
void DeviceModel::SetOptions(const DeviceOptions& options) {
    std::lock_guard lock(m_mutex);
    m_options = options;
    const std::uint32_t size = std::clamp<std::uint32_t>(options.storageSize, 1, MAX_STORAGE_SIZE);
    m_storage.resize(size, 0xFF);
}

DeviceFaults DeviceModel::Faults() const {
    std::lock_guard lock(m_mutex);
    return m_faults;
}

// Resetting the bases and m_closeFired restarts the counted faults from the command after this
// call.
void DeviceModel::SetFaults(const DeviceFaults& faults) {
    std::lock_guard lock(m_mutex);
    m_faults = faults;
    // Counted faults count from now on.
    m_answeredBase = m_counters.answered;
    m_chunkWritesBase = m_counters.chunkWrites;
    m_closeFired = false;
}

std::vector<std::uint8_t> DeviceModel::Storage() const {
    std::lock_guard lock(m_mutex);
    return m_storage;
}

// A size mismatch leaves the storage untouched and returns false.
bool DeviceModel::LoadStorage(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(m_mutex);
    if (bytes.size() != m_storage.size()) {
        return false;
    }
    m_storage = bytes;
    return true;
}

void DeviceModel::EraseAll() {
    std::lock_guard lock(m_mutex);
    std::fill(m_storage.begin(), m_storage.end(), 0xFF);
}

DeviceCounters DeviceModel::Counters() const {
    std::lock_guard lock(m_mutex);
    return m_counters;
}

bool DeviceModel::InBootLoader() const {
    std::lock_guard lock(m_mutex);
    return BootLocked();
}

std::uint32_t DeviceModel::Address() const {
    std::lock_guard lock(m_mutex);
    return m_address;
}

std::array<std::uint8_t, IDENTITY_REPLY_LENGTH> DeviceModel::Identity() const {
    std::lock_guard lock(m_mutex);
    return EncodeIdentity(m_options, BootLocked());
}

std::array<std::uint8_t, STORAGE_STATUS_LENGTH> DeviceModel::Status() const {
    std::lock_guard lock(m_mutex);
    return StatusLocked();
}

}  // namespace kestro::devsim
