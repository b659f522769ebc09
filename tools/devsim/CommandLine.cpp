/*
 * Parses kestro-devsim's arguments against one table of flags, the same table that produces the
 * help text, so each row is both accepted and listed. A row holds the name, an optional alias, a
 * value label, help, and an apply function that writes into a DevSimConfig and returns an error
 * text or empty. ParseCommandLine finds each argument's row, takes its value after '=' or from the
 * next argument, and stops at the first error. After all flags it runs ValidateOptions over the
 * device options. Numeric flags go through Number and ParseNumber, which hold each value to its
 * flag's range.
 */
#include "devsim/CommandLine.h"

#include <charconv>
#include <functional>
#include <optional>

namespace kestro::devsim {

namespace {

// A whole decimal or 0x-hexadecimal number from `min` to `max`; nothing else.
std::optional<std::uint64_t> ParseNumber(const std::string& text, std::uint64_t min,
                                         std::uint64_t max) {
    std::string digits = text;
    int base = 10;
    // The prefix needs at least one digit after it: "0x" alone stays decimal, from_chars reads
    // only the "0", and the leftover "x" fails it.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    std::uint64_t multiplier = 1;
    // The K suffix applies only to decimal: "64K" gives 65536, while in "0x10K" the K is no hex
    // digit and the parse fails.
    if (base == 10 && !digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
        multiplier = 1024;
        digits.pop_back();
    }
    // A bare "K" leaves nothing to parse and is refused here.
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    // from_chars takes no sign, spaces or prefix for an unsigned value, and ptr != end refuses
    // trailing characters such as "12a"; too large a number for 64 bits sets ec.
    auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    // Checking before multiplying keeps the product from overflowing: with max 0x1000000, "16384K"
    // passes as 16777216 but "16385K" is refused here.
    if (value > max / multiplier) {
        return std::nullopt;
    }
    value *= multiplier;
    // The minimum is checked after scaling, so "0K" is 0 and fails a range that starts at 1.
    if (value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// "X.Y.Z" (count 3) or "X.Y" (count 2), each part 0..255.
bool ParseVersion(const std::string& text, std::size_t count, std::uint8_t* parts) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t dot = text.find('.', start);
        const bool last = i + 1 == count;
        if (last != (dot == std::string::npos)) {
            return false;
        }
        const std::string part = text.substr(start, last ? std::string::npos : dot - start);
        // Only plain digits, so ParseNumber's 0x and K forms are refused here; the empty part in
        // "1..2" fails too.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        auto v = ParseNumber(part, 0, 255);
        if (!v) {
            return false;
        }
        parts[i] = static_cast<std::uint8_t>(*v);
        start = dot + 1;
    }
    return true;
}

// One row of the flag table; a null value makes the flag a switch that refuses "=value", and the
// order of the rows is the order of --help.
struct Flag {
    const char* name;
    const char* alias;  // short form, or nullptr
    const char* value;  // name of the value in the help text, nullptr for a switch
    const char* help;
    // Applies the value (empty for a switch); returns an error text or empty.
    std::function<std::string(DevSimConfig&, const std::string&)> apply;
};

std::string RangeError(std::uint64_t min, std::uint64_t max) {
    return "expects a number from " + std::to_string(min) + " to " + std::to_string(max);
}

// A flag that stores a number of a given range.
template <typename Setter>
std::function<std::string(DevSimConfig&, const std::string&)> Number(std::uint64_t min,
                                                                     std::uint64_t max,
                                                                     Setter set) {
    // The range is captured, so the error names it; "--type 300" becomes "--type expects a number
    // from 0 to 255, not '300'".
    return [min, max, set](DevSimConfig& c, const std::string& v) -> std::string {
        auto n = ParseNumber(v, min, max);
        if (!n) {
            return RangeError(min, max);
        }
        set(c, *n);
        return {};
    };
}

const std::vector<Flag>& Flags() {
    using C = DevSimConfig;
    using U = std::uint64_t;
    // Built on the first call and returned by reference afterwards, so parsing and the help text
    // walk the same rows.
    static const std::vector<Flag> flags = {
        {"--port", nullptr, "N", "TCP port on 127.0.0.1 (default 8987; 0 = any free port)",
         Number(0, 65535, [](C& c, U n) { c.port = static_cast<std::uint16_t>(n); })},
        {"--storage", nullptr, "FILE",
         "load the storage from FILE at start and save it there at exit (created erased when "
         "missing)",
         [](C& c, const std::string& v) -> std::string {
             // "--storage=" supplies an empty value, which is refused here.
             if (v.empty()) {
                 return "expects a file name";
             }
             c.storageFile = v;
             return {};
         }},
        {"--strict", nullptr, nullptr,
         "leave frames with a wrong address, check byte or header unanswered",
         [](C& c, const std::string&) -> std::string {
             c.options.strict = true;
             return {};
         }},
        {"--check-timing", nullptr, nullptr,
         "count (and report) a chunk write or status read that comes before the chunk pause "
         "or erase time is over",
         [](C& c, const std::string&) -> std::string {
             c.options.checkTiming = true;
             return {};
         }},
        {"--verbose", "-v", nullptr, "print every packet",
         [](C& c, const std::string&) -> std::string {
             c.verbose = true;
             return {};
         }},
        {"--help", "-h", nullptr, "print this help",
         [](C& c, const std::string&) -> std::string {
             c.help = true;
             return {};
         }},
        // The device.
        {"--type", nullptr, "N", "device type (default 3)",
         Number(0, 255, [](C& c, U n) { c.options.type = static_cast<std::uint8_t>(n); })},
        {"--hw-code", nullptr, "N", "hardware code 0..4095 (default 2)",
         Number(0, 4095, [](C& c, U n) { c.options.hwCode = static_cast<std::uint16_t>(n); })},
        {"--class-byte", nullptr, "N", "identity class byte (default 0)",
         Number(0, 255, [](C& c, U n) { c.options.classByte = static_cast<std::uint8_t>(n); })},
        {"--mode", nullptr, "N", "mode reported by the application, 0..63 (default 1)",
         Number(0, 63, [](C& c, U n) { c.options.mode = static_cast<std::uint8_t>(n); })},
        {"--boot-mode", nullptr, "N", "mode reported by the boot loader, 0..63 (default 0)",
         Number(0, 63, [](C& c, U n) { c.options.bootMode = static_cast<std::uint8_t>(n); })},
        {"--app-version", nullptr, "X.Y.Z", "application version, X 0..30 (default 1.2.3)",
         [](C& c, const std::string& v) -> std::string {
             std::uint8_t p[3];
             // ParseVersion allows each part 0..255; the major part is further held to 30 before
             // any field is set, so a bad version leaves the old one in place.
             if (!ParseVersion(v, 3, p) || p[0] > 30) {
                 return "expects X.Y.Z with X from 0 to 30 and Y, Z from 0 to 255";
             }
             c.options.appMajor = p[0];
             c.options.appMinor = p[1];
             c.options.appPatch = p[2];
             return {};
         }},
        {"--boot-loader", nullptr, nullptr, "start in the boot loader",
         [](C& c, const std::string&) -> std::string {
             c.options.startInBootLoader = true;
             return {};
         }},
        {"--boot-version", nullptr, "X.Y", "boot loader version (default 1.5)",
         [](C& c, const std::string& v) -> std::string {
             std::uint8_t p[2];
             if (!ParseVersion(v, 2, p)) {
                 return "expects X.Y with X, Y from 0 to 255";
             }
             c.options.bootMajor = p[0];
             c.options.bootMinor = p[1];
             return {};
         }},
        {"--leave-boot", nullptr, "WHEN",
         "when a leave-boot request starts the application: 'at-once' (default), 'never', or "
         "a number N (the N-th request)",
         [](C& c, const std::string& v) -> std::string {
             // The words are checked first; a number must be 1 or more, so "0" is refused with the
             // same message as any other text.
             if (v == "at-once") {
                 c.options.leaveBoot = LeaveBootMode::AtOnce;
             } else if (v == "never") {
                 c.options.leaveBoot = LeaveBootMode::Never;
             } else if (auto n = ParseNumber(v, 1, 1000000)) {
                 c.options.leaveBoot = LeaveBootMode::AfterRequests;
                 c.options.leaveBootAfter = static_cast<std::uint32_t>(*n);
             } else {
                 return "expects 'at-once', 'never' or a number from 1 to 1000000";
             }
             return {};
         }},
        {"--storage-size", nullptr, "N", "storage size in bytes, e.g. 65536 or 64K (default 64K)",
         Number(1, 0x1000000,
                [](C& c, U n) { c.options.storageSize = static_cast<std::uint32_t>(n); })},
        {"--erase-block-size", nullptr, "N", "erase block size in bytes (default 4096)",
         Number(1, 65535,
                [](C& c, U n) { c.options.eraseBlockSize = static_cast<std::uint16_t>(n); })},
        {"--chunk-pause", nullptr, "MS", "status byte 8: pause after each chunk (default 1)",
         Number(0, 255, [](C& c, U n) { c.options.chunkPauseMs = static_cast<std::uint8_t>(n); })},
        {"--erase-time", nullptr, "N", "status byte 9: erase time in 4 ms units (default 5)",
         Number(0, 255, [](C& c, U n) { c.options.eraseTime = static_cast<std::uint8_t>(n); })},
        {"--busy-reads", nullptr, "N",
         "status reads that show busy after each erase or chunk write (default 1)",
         Number(0, 1000000,
                [](C& c, U n) { c.options.busyReads = static_cast<std::uint32_t>(n); })},
        // Faults.
        {"--close-after-writes", nullptr, "N",
         "fault: drop the connection after the N-th chunk write",
         Number(1, 0xFFFFFFFF,
                [](C& c, U n) {
                    c.faults.closeLinkAfterChunkWrites = static_cast<std::uint32_t>(n);
                })},
        {"--flip-byte-at", nullptr, "ADDR", "fault: invert the byte at ADDR in every chunk read",
         Number(0, 0xFFFFFF,
                [](C& c, U n) { c.faults.flipReadByteAt = static_cast<std::uint32_t>(n); })},
        {"--stop-after-frames", nullptr, "N", "fault: answer nothing after N answered frames",
         Number(
             1, 0xFFFFFFFF,
             [](C& c, U n) { c.faults.stopAnsweringAfterFrames = static_cast<std::uint32_t>(n); })},
        {"--reply-delay", nullptr, "MS", "fault: hold every reply back MS milliseconds",
         Number(0, 60000,
                [](C& c, U n) { c.faults.replyDelayMs = static_cast<std::uint32_t>(n); })},
        {"--reply-delay-frames", nullptr, "N",
         "fault: --reply-delay holds back only the replies to the first N commands (TCP)",
         Number(1, 0xFFFFFFFF,
                [](C& c, U n) { c.faults.replyDelayFrames = static_cast<std::uint32_t>(n); })},
        {"--stall-reply", nullptr, "N:MS",
         "fault: hold the reply to the N-th command back MS milliseconds more, once (TCP)",
         [](C& c, const std::string& v) -> std::string {
             // Both halves are needed: without a colon both stay empty and give the same error,
             // and "5:0" fails because MS starts at 1.
             const std::size_t colon = v.find(':');
             const auto n = colon == std::string::npos
                                ? std::nullopt
                                : ParseNumber(v.substr(0, colon), 1, 0xFFFFFFFF);
             const auto ms = colon == std::string::npos
                                 ? std::nullopt
                                 : ParseNumber(v.substr(colon + 1), 1, 60000);
             if (!n || !ms) {
                 return "expects N:MS with N from 1 and MS from 1 to 60000";
             }
             c.faults.stallReplyAtFrame = static_cast<std::uint32_t>(*n);
             c.faults.stallReplyMs = static_cast<std::uint32_t>(*ms);
             return {};
         }},
        {"--refuse-early", nullptr, nullptr,
         "fault: with --check-timing, also refuse a command that comes too soon",
         [](C& c, const std::string&) -> std::string {
             c.faults.refuseEarly = true;
             return {};
         }},
        {"--wrong-start-mark", nullptr, nullptr, "fault: replies begin FF FE FC",
         [](C& c, const std::string&) -> std::string {
             c.faults.wrongStartMark = true;
             return {};
         }},
        {"--stuck-in-boot", nullptr, nullptr, "fault: always report the boot loader",
         [](C& c, const std::string&) -> std::string {
             c.faults.stuckInBootLoader = true;
             return {};
         }},
        {"--ready-bit-clear", nullptr, nullptr, "fault: the status's ready bit is clear",
         [](C& c, const std::string&) -> std::string {
             c.faults.readyBitClear = true;
             return {};
         }},
        {"--erase-block-size-zero", nullptr, nullptr, "fault: the status reports block size 0",
         [](C& c, const std::string&) -> std::string {
             c.faults.eraseBlockSizeZero = true;
             return {};
         }},
    };
    return flags;
}

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
    ParseResult result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        bool hasValue = false;
        // Only arguments beginning with "--" are split at '='; "-v=1" is looked up whole and
        // reported as unknown.
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                hasValue = true;
            }
        }
        const Flag* flag = nullptr;
        // The first row whose name or alias matches wins.
        for (const Flag& f : Flags()) {
            if (arg == f.name || (f.alias != nullptr && arg == f.alias)) {
                flag = &f;
                break;
            }
        }
        if (flag == nullptr) {
            // The message quotes the argument as given, including any "=value".
            result.error = "unknown argument '" + args[i] + "'";
            return result;
        }
        if (flag->value == nullptr) {
            if (hasValue) {
                result.error = std::string(flag->name) + " takes no value";
                return result;
            }
        } else if (!hasValue) {
            // A value-taking flag at the end has nothing to read; otherwise the next argument is
            // taken even if it looks like a flag, so "--type --verbose" reports a range error for
            // '--verbose'.
            if (i + 1 >= args.size()) {
                result.error = std::string(flag->name) + " needs a value (" + flag->value + ")";
                return result;
            }
            value = args[++i];
        }
        // The apply functions assign, so a flag given twice keeps its last value.
        std::string error = flag->apply(result.config, value);
        if (!error.empty()) {
            result.error = std::string(flag->name) + " " + error + ", not '" + value + "'";
            return result;
        }
    }
    // Runs once after every flag is applied, so it sees the final options; its text becomes the
    // error as it stands.
    std::string invalid = ValidateOptions(result.config.options);
    if (!invalid.empty()) {
        result.error = invalid;
        return result;
    }
    result.ok = true;
    return result;
}

std::string UsageText() {
    // The blank line that ends this heading is where kestro-devsim-uhid's Usage cuts the text,
    // keeping only the flag lines after it.
    std::string text =
        "Usage: kestro-devsim [options]\n"
        "The emulated Kestro device: a TCP bridge on 127.0.0.1 that answers like the hand-held.\n"
        "Numbers may be decimal or 0x-hexadecimal. Ctrl+C or SIGTERM ends it and saves "
        "--storage.\n\n";
    for (const Flag& f : Flags()) {
        std::string left = "  ";
        if (f.alias != nullptr) {
            left += std::string(f.alias) + ", ";
        }
        left += f.name;
        if (f.value != nullptr) {
            left += std::string(" ") + f.value;
        }
        // The flag column is padded to 28 characters; a longer one puts its help on the next line,
        // indented by 28 spaces.
        if (left.size() < 28) {
            left.resize(28, ' ');
        } else {
            left += "\n" + std::string(28, ' ');
        }
        text += left + f.help + "\n";
    }
    return text;
}

}  // namespace kestro::devsim
