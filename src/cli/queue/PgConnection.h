#pragma once
// A PostgreSQL connection through libpq, owned: the connection and every result are freed by
// their destructors. Statements go out with their values as parameters (never spliced into
// the SQL text); bytea values go out and come back as binary. Only the queue's files include
// this header, and only in builds that have libpq (KESTRO_HAVE_QUEUE).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace kestro::cli::queue {

// Why a connection could not be made, as kestro-cli tells it apart.
enum class ConnectFailure {
    None,
    Unreachable,  // no server at that address, or it does not answer
    Refused,      // the server refused the login (password, user, pg_hba)
    NoDatabase,   // the server has no such database
    BadAddress,   // the connection string or URL cannot be parsed
};

// One parameter: text, binary bytes, or NULL.
struct PgParam {
    std::optional<std::string> value;
    bool binary = false;

    PgParam() = default;
    PgParam(std::string v) : value(std::move(v)) {}
    PgParam(const char* v) : value(std::string(v)) {}
    PgParam(std::int64_t v) : value(std::to_string(v)) {}
    PgParam(int v) : value(std::to_string(v)) {}
    PgParam(double v);
    static PgParam Null() { return PgParam(); }
    static PgParam Bytes(const std::uint8_t* data, std::size_t length);
};

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* r) : m_result(r) {}
    ~PgResult();
    PgResult(PgResult&& other) noexcept : m_result(other.m_result) { other.m_result = nullptr; }
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    bool Ok() const;
    // The SQLSTATE code of a failed statement ("42P01": no such table), empty if none.
    std::string State() const;
    std::string Error() const;
    int Rows() const;
    bool IsNull(int row, int column) const;
    std::string Text(int row, int column) const;
    std::int64_t Int(int row, int column) const;
    double Real(int row, int column) const;
    // A bytea column of a statement run with binary results.
    std::vector<std::uint8_t> Bytes(int row, int column) const;
    int Affected() const;

private:
    pg_result* m_result = nullptr;
};

class PgConnection {
public:
    PgConnection() = default;
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects to `address` (a libpq connection string or postgresql:// URL; PG* variables and
    // ~/.pgpass as libpq reads them). The attempt gives up after 5 s unless the address says
    // otherwise. False with the failure and libpq's reason (it never holds the password).
    bool Connect(const std::string& address, ConnectFailure& failure, std::string& why);
    bool Connected() const;
    void Close();

    // Runs one statement with parameters ($1, $2, ...); `binaryResult` returns every column in
    // binary (for bytea).
    PgResult Exec(const std::string& sql, const std::vector<PgParam>& params = {},
                  bool binaryResult = false);
    // Runs several statements without parameters (the schema's fixed text, never row data).
    PgResult ExecScript(const std::string& sql);
    // The connection's last error, for a statement that failed without a result.
    std::string Error() const;

private:
    pg_conn* m_conn = nullptr;
    std::string m_lastError;
};

// The address with its password left out, to show to a person: "database D on HOST:PORT as
// USER" from the parts the address names (libpq's own parse), or "the default database" when
// it names none. Never holds the password, even from an address that cannot be parsed.
std::string DescribeAddress(const std::string& address);

}  // namespace kestro::cli::queue
