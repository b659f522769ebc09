#pragma once
// A throw-away PostgreSQL 15 server for one test or bench run: initdb into a scratch folder,
// started with pg_ctl, reached through a Unix socket in that folder and on a free loopback
// port, and stopped (and removed) at the end, also when the test fails. The server refuses to
// run as root: as root its programs run as the postgres user (runuser), otherwise directly.
// Local (socket) logins are trusted; TCP logins need a password (scram-sha-256), so a wrong
// one is refused.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"

namespace kestro::test {

class PgServer {
public:
    static constexpr const char* BIN = "/usr/lib/postgresql/15/bin";
    static constexpr const char* USER = "kestro";
    static constexpr const char* DESK_USER = "desk";
    static constexpr const char* DESK_PASSWORD = "s3cret-desk-pw";

    PgServer() {
        m_root = m_dir.Path() / "pg";
        std::filesystem::create_directory(m_root);
        m_port = FreePort();
        if (::geteuid() == 0) {
            // The postgres user reaches its folder through the scratch folder.
            std::filesystem::permissions(m_dir.Path(), std::filesystem::perms::owner_all |
                                                           std::filesystem::perms::group_exec |
                                                           std::filesystem::perms::others_exec);
            const std::string chown = "chown postgres '" + m_root.string() + "'";
            if (std::system(chown.c_str()) != 0) {
                m_failure = "cannot give the folder to the postgres user";
                return;
            }
        }
        if (Run({std::string(BIN) + "/initdb", "-D", Data(), "-U", USER, "--auth-local=trust",
                 "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync"},
                "initdb") != 0) {
            m_failure = "initdb failed: " + Log("initdb");
            return;
        }
        if (!Start()) {
            return;
        }
        if (Run({std::string(BIN) + "/createdb", "-h", Socket(), "-p", std::to_string(m_port), "-U",
                 USER, "kestro"},
                "createdb") != 0 ||
            Run({std::string(BIN) + "/psql", "-q", "-h", Socket(), "-p", std::to_string(m_port),
                 "-U", USER, "-d", "kestro", "-c",
                 std::string("CREATE ROLE ") + DESK_USER + " LOGIN SUPERUSER PASSWORD '" +
                     DESK_PASSWORD + "'"},
                "psql") != 0) {
            m_failure = "the database cannot be made: " + Log("createdb") + Log("psql");
        }
    }
    ~PgServer() {
        if (m_running) {
            Run({std::string(BIN) + "/pg_ctl", "-D", Data(), "-m", "immediate", "-w", "stop"},
                "stop");
        }
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool Ok() const { return m_failure.empty(); }
    const std::string& Failure() const { return m_failure; }
    int Port() const { return m_port; }
    std::string Socket() const { return m_root.string(); }

    // The address of database `db` over the socket (no password needed).
    std::string Url(const std::string& db = "kestro") const {
        return "postgresql:///" + db + "?host=" + Socket() + "&port=" + std::to_string(m_port) +
               "&user=" + USER;
    }
    // The address over TCP with a password.
    std::string TcpUrl(const std::string& password, const std::string& db = "kestro") const {
        return std::string("postgresql://") + DESK_USER + ":" + password +
               "@127.0.0.1:" + std::to_string(m_port) + "/" + db;
    }

    // Stops the server (fast: connections are closed) and starts it again on the same folder.
    bool Stop() {
        const bool ok =
            Run({std::string(BIN) + "/pg_ctl", "-D", Data(), "-m", "fast", "-w", "stop"}, "stop") ==
            0;
        m_running = !ok;
        return ok;
    }
    bool Start() {
        const std::string options = "-k " + Socket() + " -p " + std::to_string(m_port) +
                                    " -c listen_addresses=127.0.0.1 -c fsync=off "
                                    "-c max_connections=200";
        if (Run({std::string(BIN) + "/pg_ctl", "-D", Data(), "-l", (m_root / "server.log").string(),
                 "-w", "-o", options, "start"},
                "start") != 0) {
            m_failure = "the server does not start: " + Log("start") + ServerLog();
            return false;
        }
        m_running = true;
        return true;
    }
    // Runs an SQL statement through psql; its output.
    std::string Sql(const std::string& sql, const std::string& db = "kestro") {
        Run({std::string(BIN) + "/psql", "-q", "-t", "-A", "-h", Socket(), "-p",
             std::to_string(m_port), "-U", USER, "-d", db, "-c", sql},
            "sql");
        return Log("sql");
    }
    bool CreateDatabase(const std::string& name) {
        return Run({std::string(BIN) + "/createdb", "-h", Socket(), "-p", std::to_string(m_port),
                    "-U", USER, name},
                   "createdb") == 0;
    }
    std::string ServerLog() const { return Read(m_root / "server.log"); }

private:
    std::string Data() const { return (m_root / "data").string(); }

    static int FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
            port = ntohs(a.sin_port);
        }
        ::close(fd);
        return port;
    }

    static std::string Read(const std::filesystem::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string Log(const std::string& name) const { return Read(m_dir.Path() / (name + ".log")); }

    // Runs a server program (as the postgres user when root), its output in NAME.log.
    int Run(std::vector<std::string> args, const std::string& name) const {
        if (::geteuid() == 0) {
            args.insert(args.begin(), {"runuser", "-u", "postgres", "--"});
        }
        const std::string log = (m_dir.Path() / (name + ".log")).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::FILE* out = std::fopen(log.c_str(), "w");
            if (out != nullptr) {
                ::dup2(::fileno(out), 1);
                ::dup2(::fileno(out), 2);
            }
            // The server must not inherit the test's pipes: it outlives this child.
            for (int fd = 3; fd < 1024; ++fd) {
                ::close(fd);
            }
            if (::chdir("/") != 0) {
                ::_exit(126);
            }
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDir m_dir;
    std::filesystem::path m_root;
    int m_port = 0;
    bool m_running = false;
    std::string m_failure;
};

}  // namespace kestro::test
