/*
 * Wraps libpq so the queue code sends parameterised statements and reads results without handling
 * raw pointers. PgParam holds a value as text, binary bytes, or NULL, and Exec turns a list of
 * them into the three parallel arrays PQexecParams takes. PgResult owns one PGresult and frees it
 * on destruction or move-assignment. PgConnection closes itself when a statement finds the server
 * gone, keeping libpq's message in m_lastError so Error() still has it; a caller sees Connected()
 * false and may call Connect again. Connect sorts failures into ConnectFailure kinds by the words
 * of libpq's message, and DescribeAddress builds a printable address with the password never read.
 */
#include "cli/queue/PgConnection.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace kestro::cli::queue {

namespace {

// libpq's messages end with a newline and may run over several lines: one line of text.
std::string OneLine(const char* text) {
    // Trailing newlines and spaces are dropped, then newlines and tabs become spaces and runs of
    // spaces collapse: "a\n  b\n" becomes "a b".
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    std::string out;
    for (const char c : s) {
        const char d = c == '\n' || c == '\t' ? ' ' : c;
        if (!(d == ' ' && !out.empty() && out.back() == ' ')) {
            out += d;
        }
    }
    return out;
}

bool Contains(const std::string& text, const char* what) {
    return text.find(what) != std::string::npos;
}

}  // namespace

PgParam::PgParam(double v) {
    char text[64];
    // %.17g gives enough significant digits for the server to read back the same double.
    std::snprintf(text, sizeof text, "%.17g", v);
    value = text;
}

PgParam PgParam::Bytes(const std::uint8_t* data, std::size_t length) {
    PgParam p;
    // Kept as a string of the given length, so zero bytes inside survive; binary makes Exec send
    // format 1 for this parameter.
    p.value = std::string(reinterpret_cast<const char*>(data), length);
    p.binary = true;
    return p;
}

PgResult::~PgResult() {
    if (m_result != nullptr) {
        PQclear(m_result);
    }
}

// The held result is freed before taking the other's; the self-check keeps a self-move from
// freeing the result it keeps.
PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        if (m_result != nullptr) {
            PQclear(m_result);
        }
        m_result = other.m_result;
        other.m_result = nullptr;
    }
    return *this;
}

// Only command-OK and tuples-OK count as success; a default result, as Exec returns without a
// connection, is never Ok.
bool PgResult::Ok() const {
    if (m_result == nullptr) {
        return false;
    }
    const ExecStatusType s = PQresultStatus(m_result);
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string PgResult::State() const {
    const char* s = m_result != nullptr ? PQresultErrorField(m_result, PG_DIAG_SQLSTATE) : nullptr;
    return s != nullptr ? s : "";
}

std::string PgResult::Error() const {
    return m_result != nullptr ? OneLine(PQresultErrorMessage(m_result)) : "";
}

int PgResult::Rows() const {
    return m_result != nullptr ? PQntuples(m_result) : 0;
}

// The row and column must lie within the result, as Rows() and the statement's column list give
// them.
bool PgResult::IsNull(int row, int column) const {
    return PQgetisnull(m_result, row, column) != 0;
}

std::string PgResult::Text(int row, int column) const {
    return std::string(PQgetvalue(m_result, row, column),
                       static_cast<std::size_t>(PQgetlength(m_result, row, column)));
}

// A NULL reads as 0; otherwise the text form is parsed in base 10, so this expects a text-format
// result.
std::int64_t PgResult::Int(int row, int column) const {
    return IsNull(row, column) ? 0 : std::strtoll(PQgetvalue(m_result, row, column), nullptr, 10);
}

double PgResult::Real(int row, int column) const {
    return IsNull(row, column) ? 0 : std::strtod(PQgetvalue(m_result, row, column), nullptr);
}

// The length comes from PQgetlength, not a terminator, so bytea bytes including zeros come back
// whole from a binary result.
std::vector<std::uint8_t> PgResult::Bytes(int row, int column) const {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(m_result, row, column));
    return std::vector<std::uint8_t>(
        data, data + static_cast<std::size_t>(PQgetlength(m_result, row, column)));
}

// PQcmdTuples gives an empty string for statements without a row count; that, like no result,
// reads as 0.
int PgResult::Affected() const {
    const char* n = m_result != nullptr ? PQcmdTuples(m_result) : nullptr;
    return n != nullptr && *n != '\0' ? std::atoi(n) : 0;
}

PgConnection::~PgConnection() {
    Close();
}

void PgConnection::Close() {
    if (m_conn != nullptr) {
        PQfinish(m_conn);
        m_conn = nullptr;
    }
}

bool PgConnection::Connect(const std::string& address, ConnectFailure& failure, std::string& why) {
    // A second Connect drops the earlier connection first.
    Close();
    failure = ConnectFailure::None;
    char* parseError = nullptr;
    // Parsed only to reject an unreadable address early; the parsed options are freed at once.
    PQconninfoOption* parsed = PQconninfoParse(address.c_str(), &parseError);
    if (parsed == nullptr) {
        // libpq's reason quotes the part it could not read, which may be the password: it is
        // not shown.
        PQfreemem(parseError);
        why =
            "cannot be read as a libpq connection string (host=... dbname=...) or a "
            "postgresql:// URL";
        failure = ConnectFailure::BadAddress;
        return false;
    }
    PQconninfoFree(parsed);
    // The address comes last, so what it says wins over these defaults.
    const char* const keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* const values[] = {"5", "kestro-cli", address.c_str(), nullptr};
    m_conn = PQconnectdbParams(keywords, values, 1);
    if (m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK) {
        return true;
    }
    why = m_conn != nullptr ? OneLine(PQerrorMessage(m_conn)) : "out of memory";
    // Login problems are tested first, then a missing database; anything else, including "out of
    // memory", counts as Unreachable.
    if (Contains(why, "password") || Contains(why, "authentication") ||
        Contains(why, "pg_hba.conf") || Contains(why, "role \"")) {
        failure = ConnectFailure::Refused;
    } else if (Contains(why, "database \"") && Contains(why, "does not exist")) {
        failure = ConnectFailure::NoDatabase;
    } else {
        failure = ConnectFailure::Unreachable;
    }
    // A failed attempt leaves no connection object, so Connected() stays false and the next
    // Connect starts fresh.
    Close();
    return false;
}

bool PgConnection::Connected() const {
    return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK;
}

PgResult PgConnection::Exec(const std::string& sql, const std::vector<PgParam>& params,
                            bool binaryResult) {
    if (m_conn == nullptr) {
        return PgResult();
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const PgParam& p : params) {
        // A NULL parameter goes out as a null pointer with length 0, which libpq sends as SQL
        // NULL.
        values.push_back(p.value ? p.value->data() : nullptr);
        lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
        formats.push_back(p.binary ? 1 : 0);
    }
    PgResult r(PQexecParams(m_conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                            values.data(), lengths.data(), formats.data(), binaryResult ? 1 : 0));
    // The result is still returned after a lost connection, so the caller sees the statement fail
    // while the next Reachable check reconnects.
    if (PQstatus(m_conn) != CONNECTION_OK) {
        // The server went away: the next use connects again.
        m_lastError = OneLine(PQerrorMessage(m_conn));
        Close();
    }
    return r;
}

PgResult PgConnection::ExecScript(const std::string& sql) {
    if (m_conn == nullptr) {
        return PgResult();
    }
    PgResult r(PQexec(m_conn, sql.c_str()));
    if (PQstatus(m_conn) != CONNECTION_OK) {
        m_lastError = OneLine(PQerrorMessage(m_conn));
        Close();
    }
    return r;
}

// Prefers the live connection's message, then the one saved when a statement lost the server, then
// "not connected".
std::string PgConnection::Error() const {
    if (m_conn != nullptr) {
        return OneLine(PQerrorMessage(m_conn));
    }
    return m_lastError.empty() ? "not connected" : m_lastError;
}

// The parse error is freed unread, since it may quote the password. Each part comes from the
// address, or else from the matching PG* variable. "host=db port=5433 dbname=q user=w" gives:
// database "q" on db port 5433 as w.
std::string DescribeAddress(const std::string& address) {
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(address.c_str(), &parseError);
    PQfreemem(parseError);
    if (options == nullptr) {
        return "the database address given (it cannot be parsed)";
    }
    std::map<std::string, std::string> parts;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val != nullptr && *o->val != '\0') {
            parts[o->keyword] = o->val;
        }
    }
    PQconninfoFree(options);
    const auto part = [&parts](const char* key, const char* variable) -> std::string {
        if (parts.count(key) != 0) {
            return parts[key];
        }
        const char* v = std::getenv(variable);
        return v != nullptr ? v : "";
    };
    std::string text = "database ";
    const std::string db = part("dbname", "PGDATABASE");
    text += db.empty() ? "(the default)" : "\"" + db + "\"";
    const std::string host = part("host", "PGHOST");
    const std::string port = part("port", "PGPORT");
    text += " on " + (host.empty() ? std::string("the local server") : host) +
            (port.empty() ? "" : " port " + port);
    const std::string user = part("user", "PGUSER");
    if (!user.empty()) {
        text += " as " + user;
    }
    return text;
}

}  // namespace kestro::cli::queue
