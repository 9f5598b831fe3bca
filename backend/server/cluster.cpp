/*
 * Manages a PostgreSQL cluster inside the data folder. find_bindir picks the server programs.
 * start prepares the folders, then either creates the cluster with initdb when pg is empty or
 * checks its major version. It then rewrites zelkin.conf and starts the server with pg_ctl, or
 * adopts one already running. stop shuts the server down only after start succeeded. Every program
 * runs through run, which passes a fixed environment and, when the process is root, first switches
 * to the postgres or nobody account. Failures come back as messages for the user.
 */
#include "cluster.hpp"

#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace zelkin::backend {

namespace {

// Returns the first of postgres and nobody that exists; if neither exists, run_as_ stays empty and
// programs keep running as root.
std::optional<RunAs> unprivileged_user() {
    for (const char* name : {"postgres", "nobody"}) {
        if (const passwd* pw = getpwnam(name)) return RunAs{pw->pw_uid, pw->pw_gid, name};
    }
    return std::nullopt;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns the text after the n-th newline from the end, or all of it when it has fewer; for
// "a\nb\nc" and n = 2 the walk stops at the newline before b and returns "b\nc".
std::string last_lines(const std::string& text, int n) {
    size_t pos = text.size();
    while (n-- > 0 && pos > 0) {
        pos = text.rfind('\n', pos - 1);
        if (pos == std::string::npos) return text;
    }
    return text.substr(pos == 0 ? 0 : pos + 1);
}

// Quotes a value for postgresql.conf by doubling single quotes, so it's becomes 'it''s'.
std::string conf_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

struct DropPrivileges {
    const RunAs* who;
};

// Runs in the child before exec. Supplementary groups and the group id are changed before the user
// id, because after setuid an unprivileged process can no longer change them. Any failure exits
// with 126, which run reports as that exit status instead of running the program as root.
void child_setup(gpointer data) {
    auto* drop = static_cast<DropPrivileges*>(data);
    if (!drop->who) return;
    if (setgroups(0, nullptr) != 0 || setgid(drop->who->gid) != 0 || setuid(drop->who->uid) != 0) _exit(126);
}

}  // namespace

std::optional<std::string> Cluster::find_bindir(std::string& out) {
    std::vector<std::pair<int, std::string>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const auto bin = entry.path() / "bin";
        if (access((bin / "pg_ctl").c_str(), X_OK) == 0 && access((bin / "initdb").c_str(), X_OK) == 0 &&
            access((bin / "postgres").c_str(), X_OK) == 0) {
            // The folder name is the major version; 15 is ranked as 1000, above every other number
            // below that, and otherwise the highest number wins after sorting.
            int version = std::atoi(entry.path().filename().c_str());
            found.emplace_back(version == 15 ? 1000 : version, bin.string());
        }
    }
    if (found.empty())
        return "PostgreSQL server programs (initdb, pg_ctl, postgres) were not found under /usr/lib/postgresql. "
               "Install the Debian package \"postgresql\" (apt-get install postgresql).";
    std::sort(found.begin(), found.end());
    out = found.back().second;
    return std::nullopt;
}

Cluster::Cluster(std::string bindir, std::string data_dir)
    : bindir_(std::move(bindir)),
      data_dir_(std::move(data_dir)),
      pg_dir_(data_dir_ + "/pg"),
      socket_dir_(data_dir_ + "/run"),
      log_file_(data_dir_ + "/pg/server.log") {
    if (geteuid() == 0) run_as_ = unprivileged_user();
}

std::string Cluster::conninfo(const std::string& user) const {
    // The socket folder is private to the cluster user (and root); trust is limited to it.
    auto esc = [](const std::string& v) {
        std::string out = "'";
        for (char c : v) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        return out + "'";
    };
    return "host=" + esc(socket_dir_) + " port=" + std::to_string(port_) + " dbname=postgres user=" + esc(user) +
           " application_name=zelkin-backend";
}

int Cluster::run(const std::vector<std::string>& argv, std::string& output) const {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child gets only this environment; nothing is inherited from the caller.
    const char* env[] = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin", nullptr};
    DropPrivileges drop{run_as_ ? &*run_as_ : nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync("/", args.data(), const_cast<char**>(env), G_SPAWN_DEFAULT, child_setup, &drop, &out, &err,
                      &status, &error)) {
        output = error->message;
        g_error_free(error);
        return -1;
    }
    // Standard output and standard error are joined, in that order. The exit code is returned only
    // for a normal exit; a program killed by a signal gives -1, like a spawn failure.
    output = std::string(out ? out : "") + (err ? err : "");
    g_free(out);
    g_free(err);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

std::optional<std::string> Cluster::prepare_dirs() {
    // PostgreSQL's socket lives in the data folder; a Unix socket path holds at most 107 bytes.
    const std::string socket_file = socket_dir_ + "/.s.PGSQL." + std::to_string(port_) + ".lock";
    if (socket_file.size() > 107)
        return "The data folder path " + data_dir_ + " is too long for PostgreSQL's socket (at most about " +
               std::to_string(107 - (socket_file.size() - data_dir_.size())) + " characters). Choose a shorter --data.";
    std::error_code ec;
    // Both folders are made private (0700) and, when dropping root, handed to the unprivileged
    // user before anything runs as that user.
    for (const auto& dir : {pg_dir_, socket_dir_}) {
        fs::create_directories(dir, ec);
        if (ec) return "Cannot create " + dir + ": " + ec.message();
        chmod(dir.c_str(), 0700);
        if (run_as_ && chown(dir.c_str(), run_as_->uid, run_as_->gid) != 0)
            return "Cannot hand " + dir + " to user " + run_as_->name + ": " + g_strerror(errno);
    }
    if (run_as_) {
        // PostgreSQL refuses to run as root; its user must be able to pass through the data folder.
        struct stat st{};
        // Adds execute for group and others (and full owner rights) to the data folder itself,
        // keeping its other bits, so the unprivileged user can enter it.
        if (stat(data_dir_.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH)) chmod(data_dir_.c_str(), (st.st_mode & 07777) | 0711);
        std::string out;
        // test runs as the unprivileged user, so this checks the whole path, including parent
        // folders that the chmod above does not touch.
        if (run({"/usr/bin/test", "-w", pg_dir_}, out) != 0)
            return "PostgreSQL runs as user \"" + run_as_->name + "\" (it refuses to run as root), and that user cannot reach " +
                   pg_dir_ + ". Choose a data folder outside root's home, for example --data /var/tmp/zelkin-backend.";
    }
    return std::nullopt;
}

std::optional<std::string> Cluster::initdb() {
    std::string out;
    const int rc = run({bindir_ + "/initdb", "-D", pg_dir_, "-U", "postgres",
                        "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8", "--no-instructions", "--no-sync"},
                       out);
    if (rc != 0) return "Creating the PostgreSQL cluster in " + pg_dir_ + " failed:\n" + last_lines(out, 12);
    // initdb's own sync flushes file by file, which takes seconds; one syncfs does the same job.
    const int dir_fd = ::open(pg_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || ::syncfs(dir_fd) != 0) {
        if (dir_fd >= 0) ::close(dir_fd);
        return "Cannot flush the new cluster in " + pg_dir_ + " to disk: " + g_strerror(errno);
    }
    ::close(dir_fd);
    std::ofstream conf(pg_dir_ + "/postgresql.conf", std::ios::app);
    // The appended include makes the server read zelkin.conf, which write_settings rewrites at
    // every start, so postgresql.conf itself needs no further edits.
    conf << "\n# Settings of zelkin-backend, rewritten at every start.\ninclude_if_exists 'zelkin.conf'\n";
    if (!conf) return "Cannot write " + pg_dir_ + "/postgresql.conf";
    return std::nullopt;
}

void Cluster::write_settings() {
    std::ofstream conf(pg_dir_ + "/zelkin.conf", std::ios::trunc);
    conf << "listen_addresses = ''\n"
         << "unix_socket_directories = " << conf_quote(socket_dir_) << "\n"
         << "unix_socket_permissions = 0700\n"
         << "port = " << port_ << "\n"
         << "max_connections = 40\n"
         << "shared_buffers = 64MB\n"
         << "logging_collector = off\n"
         << "log_min_messages = warning\n"
         << "timezone = 'UTC'\n"
         // A development backend: a commit reaches the disk within a fraction of a second rather
         // than before the reply. A stop of this program (clean or not) loses nothing; a crash of
         // PostgreSQL or of the machine could drop the last moment's commits, never corrupt data.
         << "synchronous_commit = off\n";
    conf.close();
    if (run_as_) chown((pg_dir_ + "/zelkin.conf").c_str(), run_as_->uid, run_as_->gid);
}

std::optional<std::string> Cluster::start() {
    if (auto err = prepare_dirs()) return err;
    const fs::path version_file = fs::path(pg_dir_) / "PG_VERSION";
    std::error_code ec;
    // pg was just created by prepare_dirs, so it exists; a non-empty folder without PG_VERSION is
    // refused rather than handed to initdb.
    const bool empty = fs::is_empty(pg_dir_, ec);
    if (!fs::exists(version_file)) {
        if (!empty)
            return "The data folder looks damaged: " + pg_dir_ +
                   " holds files but no PostgreSQL cluster (PG_VERSION is missing). Move it away to start afresh.";
        if (auto err = initdb()) return err;
    } else {
        const std::string have = read_file(version_file);
        // The major version comes from the bindir path, so /usr/lib/postgresql/16/bin gives 16; it
        // is compared with the leading number of PG_VERSION.
        const std::string want = fs::path(bindir_).parent_path().filename().string();
        if (std::atoi(have.c_str()) != std::atoi(want.c_str()))
            return "The cluster in " + pg_dir_ + " was made by PostgreSQL " + std::to_string(std::atoi(have.c_str())) +
                   ", but this machine has PostgreSQL " + want + ". Use another --data folder or install that version.";
    }
    write_settings();

    std::string out;
    // pg_ctl status exits 0 when a server already runs on this folder; that server is adopted, so
    // stop will shut it down too.
    if (run({bindir_ + "/pg_ctl", "-D", pg_dir_, "status"}, out) == 0) {
        started_ = true;  // left running by an earlier run that did not stop; reuse it
        return std::nullopt;
    }
    // With -w, pg_ctl waits up to 60 seconds for the server to come up; on failure, the tail of
    // pg_ctl's output and of the server log go into the message.
    const int rc = run({bindir_ + "/pg_ctl", "-D", pg_dir_, "-l", log_file_,
                        "-w", "-t", "60", "-s", "start"},
                       out);
    if (rc != 0) {
        const std::string log = read_file(log_file_);
        return "PostgreSQL did not start on " + pg_dir_ + " (the data folder may be damaged):\n" + last_lines(out, 6) +
               last_lines(log, 10);
    }
    started_ = true;
    return std::nullopt;
}

void Cluster::stop() {
    // Only a server that start started or adopted is stopped; the outcome of pg_ctl is not
    // checked.
    if (!started_) return;
    std::string out;
    run({bindir_ + "/pg_ctl", "-D", pg_dir_, "-m", "fast", "-w", "-t", "60",
         "-s", "stop"},
        out);
    started_ = false;
}

}  // namespace zelkin::backend
