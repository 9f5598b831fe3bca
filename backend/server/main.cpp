// zelkin-backend: the local stand-in for the hosted backend, for development
// and tests. See --help.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <libpq-fe.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster.hpp"
#include "jwt.hpp"
#include "pool.hpp"
#include "server.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zelkin::backend;

// Run at every start by prepare_database inside one transaction, before the upload key is stored
// and before any migration.
extern const char* const kBootstrapSql;

#ifndef ZELKIN_PUBLISHABLE_KEY
// Used unless the build defines its own; env prints it and the server config carries it.
#define ZELKIN_PUBLISHABLE_KEY "sb_publishable_zelkin_local_development"
#endif
#ifndef ZELKIN_MIGRATIONS_DIR
// Empty means no migrations folder, and usage then shows "none".
#define ZELKIN_MIGRATIONS_DIR ""
#endif

namespace {

constexpr int kDefaultPort = 54321;
// Threads of the main database pool.
constexpr int kWorkers = 4;
// Password hashes (of about a tenth of a second of CPU each) and error reports take turns on
// one worker of their own: reports never wait for them, and a flood of them cannot take the CPU.
constexpr int kSlowWorkers = 1;

// Root's home is closed to the unprivileged user PostgreSQL runs as, so root keeps its data elsewhere.
std::string default_data_dir() {
    // Root keeps its data under /var/lib, and any other user keeps it under the user data folder
    // GLib reports.
    if (geteuid() == 0) return "/var/lib/zelkin-backend";
    return std::string(g_get_user_data_dir()) + "/zelkin-backend";
}

// The connections every client together may hold: as asked, but always leaving the
// process files for its database connections, data and the accepts in flight, since a
// server that runs out of descriptors stops accepting for good. The soft limit is
// raised to the hard one first.
unsigned connection_total(unsigned asked) {
    constexpr rlim_t kReserved = 512;
    struct rlimit limit {};
    // Without a readable limit, the asked count is used as it is.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return asked;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If raising fails, the current soft limit stays in force.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return asked;
    // Keeps 512 descriptors back when the limit is above 1024, otherwise half: a limit of 4096
    // allows 3584 connections, 1024 allows 512 and 100 allows 50.
    const rlim_t room = limit.rlim_cur > 2 * kReserved ? limit.rlim_cur - kReserved : limit.rlim_cur / 2;
    // Never more than asked, and at least one even when the room works out to zero.
    return static_cast<unsigned>(std::min<rlim_t>(asked, std::max<rlim_t>(room, 1)));
}

void usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: zelkin-backend [--data DIR] [--port PORT] [--migrations DIR] [--connections-per-client N] [--connections N]\n"
                 "       zelkin-backend env [--data DIR] [--port PORT]\n"
                 "\n"
                 "Runs a local stand-in for the hosted backend on 127.0.0.1: remote procedures\n"
                 "(/rest/v1/rpc), accounts (/auth/v1), realtime broadcast (/realtime/v1), storage\n"
                 "(/storage/v1) and an error-report sink (/api/<project>/envelope/). It keeps its own\n"
                 "PostgreSQL cluster in the data folder and applies the migrations it has not applied.\n"
                 "\n"
                 "  env               print SUPABASE_URL, SUPABASE_PUBLISHABLE_KEY and SUPABASE_SERVICE_KEY\n"
                 "                    as shell assignments and exit\n"
                 "  --data DIR        data folder (default: %s)\n"
                 "  --port PORT       port on 127.0.0.1 (default: %d)\n"
                 "  --migrations DIR  SQL migrations applied in name order (default: %s)\n"
                 "  --connections-per-client N\n"
                 "                    connections one client address may hold open at once; more are\n"
                 "                    refused with 429 (default: %u)\n"
                 "  --connections N   connections all clients together may hold open at once; more are\n"
                 "                    closed unanswered (default: %u, and always below the open-file limit)\n"
                 "  --help            show this text\n",
                 default_data_dir().c_str(), kDefaultPort, ZELKIN_MIGRATIONS_DIR[0] ? ZELKIN_MIGRATIONS_DIR : "none",
                 kDefaultConnectionsPerClient, kDefaultConnections);
}

struct Options {
    bool env = false;
    std::string data_dir;
    int port = kDefaultPort;
    std::string migrations = ZELKIN_MIGRATIONS_DIR;
    unsigned connections_per_client = kDefaultConnectionsPerClient;
    unsigned connections = kDefaultConnections;
};

std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    o.data_dir = default_data_dir();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Accepts both --name=value and --name value; the second form consumes the next argument.
        auto value = [&](const char* name) -> std::optional<std::string> {
            const std::string prefix = std::string(name) + "=";
            if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zelkin-backend: %s needs a value\n", name);
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        // Help ends the process from inside the parser with status 0.
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (a == "env" && i == 1) {
            o.env = true;
        } else if (a == "--data" || a.rfind("--data=", 0) == 0) {
            auto v = value("--data");
            // An empty data path, as in --data=, is refused.
            if (!v || v->empty()) return std::nullopt;
            o.data_dir = *v;
        } else if (a == "--port" || a.rfind("--port=", 0) == 0) {
            auto v = value("--port");
            if (!v) return std::nullopt;
            char* end = nullptr;
            const long p = std::strtol(v->c_str(), &end, 10);
            // end left on a character means trailing text, as in "80x".
            if (v->empty() || *end || p < 1 || p > 65535) {
                std::fprintf(stderr, "zelkin-backend: --port takes a number from 1 to 65535\n");
                return std::nullopt;
            }
            o.port = static_cast<int>(p);
        } else if (a == "--migrations" || a.rfind("--migrations=", 0) == 0) {
            auto v = value("--migrations");
            if (!v) return std::nullopt;
            o.migrations = *v;
        } else if (a == "--connections-per-client" || a.rfind("--connections-per-client=", 0) == 0 || a == "--connections" ||
                   a.rfind("--connections=", 0) == 0) {
            // --connections is a prefix of --connections-per-client, so only the longer name is
            // tested.
            const bool per_client = a.rfind("--connections-per-client", 0) == 0;
            const char* name = per_client ? "--connections-per-client" : "--connections";
            auto v = value(name);
            if (!v) return std::nullopt;
            char* end = nullptr;
            // errno is cleared so that an out-of-range value, which strtol reports through ERANGE,
            // is refused.
            errno = 0;
            const long n = std::strtol(v->c_str(), &end, 10);
            if (v->empty() || *end || errno || n < 1 || n > 100000) {
                std::fprintf(stderr, "zelkin-backend: %s takes a number from 1 to 100000\n", name);
                return std::nullopt;
            }
            (per_client ? o.connections_per_client : o.connections) = static_cast<unsigned>(n);
        } else {
            std::fprintf(stderr, "zelkin-backend: unknown argument \"%s\" (see --help)\n", a.c_str());
            return std::nullopt;
        }
    }
    std::error_code ec;
    // Made absolute and normalised so every path built from it is the same whatever the working
    // folder; if that fails, the path stays as given.
    const fs::path abs = fs::absolute(o.data_dir, ec);
    if (!ec) o.data_dir = abs.lexically_normal().string();
    while (o.data_dir.size() > 1 && o.data_dir.back() == '/') o.data_dir.pop_back();
    return o;
}

struct Secrets {
    std::string jwt_secret;
    std::string service_key;
};

std::string random_text(size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // Base64 maps each 3 bytes to 4 characters, so 48 random bytes give 64 characters, 24 give 32
    // and 6 give 8.
    std::string t = base64url_encode(raw);
    // Keys stay within letters, digits and underscores, like the hosted ones.
    std::replace(t.begin(), t.end(), '-', '_');
    return t;
}

// The per-folder secrets: created once (0600), never printed but through `env`.
std::optional<Secrets> load_secrets(const std::string& dir, std::string& error) {
    const fs::path file = fs::path(dir) / "secrets.json";
    // At most two passes: read the file, or else create it and read back whatever file then
    // exists.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::ifstream in(file);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            const auto j = json::parse(ss.str(), nullptr, false);
            if (!j.is_object() || !j.contains("jwt_secret") || !j["jwt_secret"].is_string() || !j.contains("service_key") ||
                !j["service_key"].is_string() || j["jwt_secret"].get<std::string>().size() < 32) {
                error = "The data folder looks damaged: " + file.string() +
                        " is unreadable. Move the folder away to start afresh.";
                return std::nullopt;
            }
            return Secrets{j["jwt_secret"], j["service_key"]};
        }
        const json fresh = {{"jwt_secret", random_text(48)}, {"service_key", "sb_secret_" + random_text(24)}};
        const fs::path tmp = fs::path(dir) / (".secrets-" + random_text(6));
        // O_EXCL and a random name keep two starts from sharing one temporary file, and 0600
        // limits the secrets to their owner.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "Cannot write " + file.string() + ": " + g_strerror(errno);
            return std::nullopt;
        }
        const std::string text = fresh.dump(2) + "\n";
        // The file is synced before it is linked under the final name, and a short write or failed
        // sync counts as failure.
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
        ::close(fd);
        // link() keeps the first writer's secrets when two starts race.
        if (ok) (void)::link(tmp.c_str(), file.c_str());
        ::unlink(tmp.c_str());
        // On success the loop goes round to read the file, which after a lost race holds the other
        // start's secrets.
        if (!ok) {
            error = "Cannot write " + file.string();
            return std::nullopt;
        }
    }
    // Reached only when the file is still unreadable after it was written.
    error = "Cannot read " + file.string();
    return std::nullopt;
}

int line_of(const std::string& text, const char* position) {
    if (!position) return 0;
    const long pos = std::atol(position);
    // The count stops at the end of the text when the position lies past it.
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + std::min<long>(pos, static_cast<long>(text.size())), '\n'));
}

std::string pg_error(PGresult* res, PGconn* conn, const std::string& sql) {
    std::string msg = res ? PQresultErrorMessage(res) : PQerrorMessage(conn);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    if (res) {
        if (const int line = line_of(sql, PQresultErrorField(res, PG_DIAG_STATEMENT_POSITION)))
            msg += " (line " + std::to_string(line) + ")";
    }
    return msg;
}

// Bootstrap, the secret for the database, then every migration not yet applied, each in
// its own transaction together with its record.
std::optional<std::string> prepare_database(PGconn* conn, const std::string& migrations_dir, const Secrets& secrets) {
    // Both command and row-returning statuses count as success for a script.
    auto exec = [&](const std::string& sql) -> std::optional<std::string> {
        auto res = take_result(PQexec(conn, sql.c_str()));
        if (PQresultStatus(res.get()) != PGRES_COMMAND_OK && PQresultStatus(res.get()) != PGRES_TUPLES_OK)
            return pg_error(res.get(), conn, sql);
        return std::nullopt;
    };
    // Lowers the notice level so the scripts report only warnings and worse.
    PQclear(PQexec(conn, "set client_min_messages = warning"));
    if (auto err = exec(std::string("begin;\n") + kBootstrapSql + "\ncommit;")) {
        // Rolls back so the connection is not left inside a failed transaction.
        PQclear(PQexec(conn, "rollback"));
        return "The start-up SQL failed: " + *err;
    }
    {
        // The database signs upload tokens with a key of their own; the JWT secret never
        // enters a table.
        const std::string upload_key = upload_token_key(secrets.jwt_secret);
        const char* params[] = {upload_key.c_str()};
        // One statement removes any stored jwt_secret row and writes or overwrites
        // upload_token_key, so every start stores the key of the current secret.
        auto res = take_result(PQexecParams(conn,
                                          "with gone as (delete from private.settings where key = 'jwt_secret') "
                                          "insert into private.settings (key, value) values ('upload_token_key', $1) "
                                          "on conflict (key) do update set value = excluded.value",
                                          1, nullptr, params, nullptr, nullptr, 0));
        if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return "Cannot store the upload token key: " + pg_error(res.get(), conn, "");
    }
    if (migrations_dir.empty()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(migrations_dir, ec)) {
        // A missing folder gives only a warning, and the server runs with what the bootstrap made.
        std::fprintf(stderr, "zelkin-backend: no migrations folder at %s; serving without migrations\n", migrations_dir.c_str());
        return std::nullopt;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(migrations_dir, ec))
        if (e.is_regular_file() && e.path().extension() == ".sql") files.push_back(e.path());
    // Ordered by file name alone, so name prefixes such as 001_ and 002_ set the order.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    auto applied = take_result(PQexec(conn, "select name from zelkin_local.applied_migrations"));
    std::vector<std::string> done;
    for (int i = 0; i < PQntuples(applied.get()); ++i) done.push_back(PQgetvalue(applied.get(), i, 0));
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        // Skips each file whose name is already recorded; a renamed file would run again.
        if (std::find(done.begin(), done.end(), name) != done.end()) continue;
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string sql = ss.str();
        PQclear(PQexec(conn, "begin"));
        // PQexec runs a file of many statements in one call. An empty file gives
        // PGRES_EMPTY_QUERY, which counts as done.
        auto res = take_result(PQexec(conn, sql.c_str()));
        const auto status = PQresultStatus(res.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
            const std::string err = pg_error(res.get(), conn, sql);
            PQclear(PQexec(conn, "rollback"));
            return "Migration " + name + " failed: " + err;
        }
        const char* params[] = {name.c_str()};
        // The record is written inside the migration's own transaction, so a file counts as
        // applied only when its changes commit with it.
        auto rec = take_result(PQexecParams(conn, "insert into zelkin_local.applied_migrations (name) values ($1)", 1, nullptr,
                                          params, nullptr, nullptr, 0));
        auto commit = take_result(PQexec(conn, "commit"));
        // Both results are checked, because after a failed insert the transaction is aborted and
        // the commit does not apply the migration.
        if (PQresultStatus(rec.get()) != PGRES_COMMAND_OK || PQresultStatus(commit.get()) != PGRES_COMMAND_OK)
            return "Migration " + name + " could not be committed: " + pg_error(commit.get(), conn, sql);
        std::fprintf(stderr, "zelkin-backend: applied migration %s\n", name.c_str());
    }
    return std::nullopt;
}

// Prints the message and gives exit status 1; argument errors exit with 2 instead.
int fail(const std::string& message) {
    std::fprintf(stderr, "zelkin-backend: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_args(argc, argv);
    if (!options) return 2;
    // libsodium starts before load_secrets draws random bytes.
    if (sodium_init() < 0) return fail("libsodium could not start");

    std::error_code ec;
    // An existing path that is not a folder is refused before anything is created.
    if (fs::exists(options->data_dir, ec) && !fs::is_directory(options->data_dir, ec))
        return fail("The data folder " + options->data_dir + " is not a folder.");
    fs::create_directories(options->data_dir, ec);
    if (ec) return fail("Cannot create the data folder " + options->data_dir + ": " + ec.message());
    // Only an empty folder, as when just created, is closed to other users; an existing folder
    // keeps its mode.
    if (fs::is_empty(options->data_dir, ec)) chmod(options->data_dir.c_str(), 0700);

    std::string error;
    auto secrets = load_secrets(options->data_dir, error);
    if (!secrets) return fail(error);
    const std::string base_url = "http://127.0.0.1:" + std::to_string(options->port);

    // env answers before the lock is taken, so it also works while a server runs on the same
    // folder.
    if (options->env) {
        std::printf("SUPABASE_URL=%s\nSUPABASE_PUBLISHABLE_KEY=%s\nSUPABASE_SERVICE_KEY=%s\n", base_url.c_str(),
                    ZELKIN_PUBLISHABLE_KEY, secrets->service_key.c_str());
        return 0;
    }

    const std::string lock_path = options->data_dir + "/backend.lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A non-blocking exclusive flock held on lock_fd until the end keeps a second server off the
    // same folder. It is released when the descriptor closes or the process exits.
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
        return fail("Another zelkin-backend is using the data folder " + options->data_dir + ".");

    std::string bindir;
    if (auto err = Cluster::find_bindir(bindir)) return fail(*err);

    Cluster cluster(bindir, options->data_dir);
    {
        // Both pools connect as authenticator and as postgres; the slow pool gets a single worker.
        DbPool pool(cluster.conninfo("authenticator"), cluster.conninfo("postgres"));
        DbPool slow_pool(cluster.conninfo("authenticator"), cluster.conninfo("postgres"));
        ServerConfig config{options->data_dir, base_url, ZELKIN_PUBLISHABLE_KEY, secrets->service_key, secrets->jwt_secret,
                            upload_token_key(secrets->jwt_secret), ZELKIN_ERROR_REPORT_PROJECT, ZELKIN_ERROR_REPORT_KEY,
                            options->connections_per_client, connection_total(options->connections)};
        Server server(config, pool, slow_pool);
        // Listen first so a taken port is reported before the cluster starts; requests wait
        // in the backlog until the loop runs.
        if (auto err = server.listen(options->port); !err.empty()) return fail(err);

        if (auto err = cluster.start()) return fail(*err);
        // A separate administrative connection, used only to prepare the database and closed
        // before serving.
        PGconn* admin = PQconnectdb(cluster.conninfo("postgres").c_str());
        if (PQstatus(admin) != CONNECTION_OK) {
            const std::string why = PQerrorMessage(admin);
            PQfinish(admin);
            // The cluster is stopped on each failure after it started, so no PostgreSQL is left
            // running.
            cluster.stop();
            return fail("Cannot connect to the cluster: " + why);
        }
        if (auto err = prepare_database(admin, options->migrations, *secrets)) {
            PQfinish(admin);
            cluster.stop();
            return fail(*err);
        }
        PQfinish(admin);
        // Workers start only after the migrations, so no request runs against a half-prepared
        // schema.
        pool.start(kWorkers);
        slow_pool.start(kSlowWorkers);

        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        auto quit = [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        };
        // SIGINT and SIGTERM end the loop; quit returns G_SOURCE_REMOVE, so each handler fires
        // once.
        g_unix_signal_add(SIGINT, quit, loop);
        g_unix_signal_add(SIGTERM, quit, loop);
        std::fprintf(stderr, "zelkin-backend: serving %s (data folder %s)\n", base_url.c_str(), options->data_dir.c_str());
        g_main_loop_run(loop);
        std::fprintf(stderr, "zelkin-backend: stopping\n");
        // Database work in flight finishes (and commits); its replies get a moment to go out.
        pool.stop();
        slow_pool.stop();
        // Runs the main context for 300 ms (300 000 µs) without blocking, sleeping 5 ms whenever
        // nothing is pending, so replies of the finished work are sent.
        const gint64 until = g_get_monotonic_time() + 300 * 1000;
        while (g_get_monotonic_time() < until) {
            if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
        }
        server.shutdown();
        g_main_loop_unref(loop);
    }
    // The server and both pools are destroyed at the end of the block above, before the cluster
    // stops.
    cluster.stop();
    ::close(lock_fd);
    return 0;
}
