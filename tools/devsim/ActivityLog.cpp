/*
 * Turns device events into printed lines. OnEvent sorts each command event into a phase with
 * PhaseOf and prints a phase line when that phase begins; erases and refusals get a line every
 * time. It then adds a timing line and, with verbose, a packet line, while connection, bad-frame
 * and timing events print directly. m_phase keeps the last phase across calls and is reset on
 * connect and disconnect. One mutex serializes OnEvent and Line, so lines written from different
 * threads never mix, and all identity and block-size text is read from the model when the event is
 * handled.
 */
#include "devsim/ActivityLog.h"

#include <cstdio>

namespace kestro::devsim {

namespace {

// Zero-padded uppercase hex with a 0x prefix, e.g. Hex(0x1F, 6) gives "0x00001F"; a 32-bit value
// needs at most 11 characters, so 16 is enough.
std::string Hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// The "?" after the switch is reached only for a value outside the enum.
const char* ReplyText(ReplyKind kind) {
    switch (kind) {
        case ReplyKind::Ack:
            return "ack";
        case ReplyKind::Data:
            return "data";
        case ReplyKind::Rejected:
            return "refused";
        case ReplyKind::Silent:
            return "no answer";
    }
    return "?";
}

}  // namespace

ActivityLog::ActivityLog(const DeviceModel& model, std::ostream& out, bool verbose)
    : m_model(model), m_out(out), m_verbose(verbose) {}

// A refusal outranks the command name, and an unanswered command belongs to no phase, so it
// neither prints a phase line nor changes m_phase.
ActivityLog::Phase ActivityLog::PhaseOf(const DeviceEvent& e) {
    if (e.reply == ReplyKind::Rejected) {
        return Phase::Refused;
    }
    if (e.reply == ReplyKind::Silent) {
        return Phase::None;
    }
    switch (e.name) {
        case CommandName::Identity:
        case CommandName::Info:
            return Phase::Identify;
        case CommandName::LeaveBoot:
            return Phase::LeaveBoot;
        case CommandName::Finish:
            return Phase::Finish;
        case CommandName::EraseBlock:
            return Phase::Erase;
        case CommandName::WriteChunk:
            return Phase::Write;
        case CommandName::ReadChunk:
            return Phase::Read;
        default:
            return Phase::None;  // status reads, address settings, control reads
    }
}

std::string MsText(std::int64_t microseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(microseconds) / 1000.0);
    return text;
}

std::string DescribeIdentity(const DeviceOptions& o, bool inBootLoader) {
    std::string text =
        "type " + std::to_string(o.type) + ", hardware code " + std::to_string(o.hwCode) + ", ";
    if (inBootLoader) {
        return text + "boot loader " + std::to_string(o.bootMajor) + "." +
               std::to_string(o.bootMinor);
    }
    return text + "application " + std::to_string(o.appMajor) + "." + std::to_string(o.appMinor) +
           "." + std::to_string(o.appPatch);
}

std::string ActivityLog::IdentityText() const {
    return DescribeIdentity(m_model.Options(), m_model.InBootLoader());
}

// Phase::None gives an empty string; OnEvent never asks for it, since None never makes a new line.
std::string ActivityLog::PhaseLine(Phase phase, const DeviceEvent& e) const {
    const std::uint32_t block = m_model.Options().eraseBlockSize;
    switch (phase) {
        case Phase::Identify:
            return "identify: " + IdentityText();
        case Phase::LeaveBoot:
            return "leave boot: now " + IdentityText();
        case Phase::Erase: {
            // Rounds the address down to its erase block: with block 4096 and address 0x1234, the
            // line reads 0x001000..0x001FFF; a block size of 0 skips the modulo and uses start 0.
            const std::uint32_t start = block ? e.storageAddress - e.storageAddress % block : 0;
            return "erase block " + Hex(start, 6) + ".." + Hex(start + block - 1, 6);
        }
        case Phase::Write:
            return "write chunks from " + Hex(e.storageAddress, 6);
        case Phase::Read:
            return "read chunks from " + Hex(e.storageAddress, 6);
        case Phase::Finish:
            return "finish";
        case Phase::Refused:
            return std::string("refused: ") + CommandNameText(e.name) + " (" +
                   (e.command.write ? "write" : "read") + " code " +
                   std::to_string(e.command.command) + ", " + std::to_string(e.command.length) +
                   " bytes)";
        case Phase::None:
            break;
    }
    return {};
}

std::string ActivityLog::PacketLine(const DeviceEvent& e) const {
    std::string line = std::string("  ") + (e.command.write ? "write" : "read") + " code " +
                       std::to_string(e.command.command) + " len " +
                       std::to_string(e.command.length) + " @" + Hex(e.storageAddress, 6) + ": " +
                       CommandNameText(e.name) + " -> " + ReplyText(e.reply);
    return line;
}

// Taken under the mutex, so a Line call from another thread cannot land inside this event's lines.
void ActivityLog::OnEvent(const DeviceEvent& e) {
    std::lock_guard lock(m_mutex);
    switch (e.kind) {
        case DeviceEvent::Kind::Connected:
            // Resetting the phase makes the first command after a reconnect print its phase line
            // again.
            m_phase = Phase::None;
            Write("connected: " + e.detail);
            return;
        case DeviceEvent::Kind::Disconnected:
            m_phase = Phase::None;
            Write("disconnected: " + e.detail);
            return;
        case DeviceEvent::Kind::BadFrame:
            Write("bad frame: " + e.detail);
            return;
        case DeviceEvent::Kind::Timing:
            Write(std::string("timing: reply to the ") + (e.command.write ? "write" : "read") +
                  " code " + std::to_string(e.command.command) + " read " + MsText(e.earlyGapUs) +
                  " after its request, before the " + MsText(e.neededUs) + " the device needs");
            return;
        case DeviceEvent::Kind::Command:
            break;
    }
    const Phase phase = PhaseOf(e);
    // Every erase and every refusal gets its own line; other phases one line when they begin.
    const bool newLine = phase == Phase::Erase || phase == Phase::Refused ||
                         (phase != Phase::None && phase != m_phase);
    if (newLine) {
        Write(PhaseLine(phase, e));
    }
    // Only a non-negative earlyGapUs is reported; this line is added even for a refused command,
    // marked "(refused)".
    if (e.earlyGapUs >= 0) {
        Write(std::string("timing: ") + CommandNameText(e.name) + " " + MsText(e.earlyGapUs) +
              " after the " + (e.afterErase ? "erase" : "chunk write") + ", before the " +
              MsText(e.neededUs) + " the device needs" +
              (e.reply == ReplyKind::Rejected ? " (refused)" : ""));
    }
    // Refusals never become the current phase: after write, refused write, write, only the first
    // write prints "write chunks from".
    if (phase != Phase::None && phase != Phase::Refused) {
        m_phase = phase;
    }
    if (m_verbose) {
        Write(PacketLine(e));
    }
}

void ActivityLog::Line(const std::string& text) {
    std::lock_guard lock(m_mutex);
    Write(text);
}

// std::endl flushes each line, so a program reading the output through a pipe sees it at once.
void ActivityLog::Write(const std::string& line) {
    m_out << line << std::endl;
}

}  // namespace kestro::devsim
