#include "cli/StationReport.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "cli/ExitCodes.h"
#include "common/FileAccess.h"
#include "common/ProgramArguments.h"

namespace kestro::cli {

namespace {

// The column names of a row's fields, in the order StationRow::fields keeps them.
const char* const FIELD_NAMES[] = {"text", "font", "big_logo", "small_logo"};

// A report line longer than this is no record of a device; it is passed over.
constexpr std::size_t MAX_LINE = 1024 * 1024;

std::string SystemText(int error) {
    return std::system_category().message(error);
}

}  // namespace

StationReport::~StationReport() {
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

bool StationReport::Open(const std::string& name, std::string& why) {
    m_name = name;
#ifdef _WIN32
    m_file = ::_wfopen(PathFromUtf8(name).c_str(), L"a+b");
#else
    m_file = std::fopen(name.c_str(), "a+b");
#endif
    if (m_file == nullptr) {
        why = "cannot be opened for appending: " + SystemText(errno);
        return false;
    }
    // A last line without its newline was cut short (a crash, a full disk): it is ended here,
    // so the next line appended stays a line of its own.
    if (std::fseek(m_file, 0, SEEK_END) == 0 && std::ftell(m_file) > 0 &&
        std::fseek(m_file, -1, SEEK_END) == 0 && std::fgetc(m_file) != '\n') {
        std::fseek(m_file, 0, SEEK_END);
        if (std::fputc('\n', m_file) == EOF || std::fflush(m_file) != 0) {
            why = "cannot be written: " + SystemText(errno);
            return false;
        }
    }
    return true;
}

bool StationReport::Append(const Json& line, std::string& why) {
    std::lock_guard lock(m_lock);
    if (!m_failed.empty()) {
        why = m_failed;
        return false;
    }
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    errno = 0;
    bool ok = std::fseek(m_file, 0, SEEK_END) == 0 &&
              std::fwrite(text.data(), 1, text.size(), m_file) == text.size() &&
              std::fflush(m_file) == 0;
#ifndef _WIN32
    // A file that cannot be synced (a pipe, a device) is no fault of the report.
    if (ok && ::fsync(::fileno(m_file)) != 0 && errno != EINVAL && errno != ENOTSUP) {
        ok = false;
    }
#endif
    if (!ok) {
        m_failed = "cannot be written: " + SystemText(errno != 0 ? errno : EIO);
        std::clearerr(m_file);
        why = m_failed;
    }
    return ok;
}

Json StationReport::FieldsOf(const StationRow& row) {
    Json fields = Json::object();
    for (std::size_t i = 0; i < std::size(FIELD_NAMES) && i < row.fields.size(); ++i) {
        fields[FIELD_NAMES[i]] = row.fields[i];
    }
    return fields;
}

bool StationReport::ReadDone(const std::string& name, const std::vector<StationRow>& rows,
                             std::vector<bool>& done, CliError& error) {
    const std::filesystem::path path = PathFromUtf8(name);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) {
        return true;  // no report yet: nothing done
    }
    ReadOnlyFile file;
    if (!file.Open(path)) {
        error = CliError{EXIT_BAD_FILE, name, "cannot be read for --resume: " + file.Failure()};
        return false;
    }
    std::vector<Json> fieldsOf;
    for (const StationRow& row : rows) {
        fieldsOf.push_back(FieldsOf(row));
    }
    const auto take = [&](const Json& line, int lineNumber) {
        if (!line.is_object() || !line.contains("result") ||
            (line["result"] != "done" && line["result"] != "same")) {
            return true;
        }
        if (line.contains("fields") && line["fields"].is_object()) {
            // The row by its content; a row taken out of the list since is simply not there.
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (!done[i] && fieldsOf[i] == line["fields"]) {
                    done[i] = true;
                    break;
                }
            }
            return true;
        }
        if (!line.contains("row") || !line["row"].is_number_integer()) {
            return true;  // the one set of settings: no row
        }
        // An older line names the row by its line only: the list's row there must be the one
        // the report names.
        const int row = line["row"].get<int>();
        const std::string text = line.contains("text") && line["text"].is_string()
                                     ? line["text"].get<std::string>()
                                     : "";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].line == row && rows[i].settings.text.value_or("") == text) {
                done[i] = true;
                return true;
            }
        }
        error = CliError{EXIT_BAD_FILE, name + ":" + std::to_string(lineNumber),
                         "row " + std::to_string(row) + " (\"" + text +
                             "\") is not at that line of the list; was the list changed since "
                             "the report was begun?"};
        return false;
    };
    std::vector<char> buffer(1024 * 1024);
    std::string line;
    bool tooLong = false;
    int lineNumber = 0;
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = file.Read(buffer.data(), buffer.size());
        total += got;
        for (std::size_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                if (line.size() < MAX_LINE) {
                    line += buffer[i];
                } else {
                    tooLong = true;
                }
                continue;
            }
            ++lineNumber;
            // A line cut short by a crash is no record of a device.
            if (!tooLong && !take(Json::parse(line, nullptr, false), lineNumber)) {
                return false;
            }
            line.clear();
            tooLong = false;
        }
        if (got < buffer.size()) {
            break;
        }
    }
    if (total != file.Size()) {
        error = CliError{EXIT_BAD_FILE, name, "cannot be read for --resume"};
        return false;
    }
    return tooLong || take(Json::parse(line, nullptr, false), lineNumber + 1);
}

}  // namespace kestro::cli
