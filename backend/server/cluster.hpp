// The private PostgreSQL cluster of a data folder: found, created, started
// (as an unprivileged user when we run as root) and stopped.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

#include <vector>

namespace zelkin::backend {

struct RunAs {
    uid_t uid;
    gid_t gid;
    std::string name;
};

class Cluster {
public:
    // data_dir must exist. Returns an error text when it cannot be used.
    static std::optional<std::string> find_bindir(std::string& bindir_out);

    Cluster(std::string bindir, std::string data_dir);

    // Creates the cluster when missing, then starts it (or reuses a running one).
    // On failure returns a message for the user.
    std::optional<std::string> start();
    // Fast shutdown: open transactions end, everything committed stays.
    void stop();

    const std::string& socket_dir() const { return socket_dir_; }
    int port() const { return port_; }
    std::string conninfo(const std::string& user) const;

private:
    std::optional<std::string> prepare_dirs();
    std::optional<std::string> initdb();
    void write_settings();
    // Runs a PostgreSQL program (dropping root when needed); returns exit status and output.
    int run(const std::vector<std::string>& argv, std::string& output) const;

    std::string bindir_;
    std::string data_dir_;
    std::string pg_dir_;
    std::string socket_dir_;
    std::string log_file_;
    int port_ = 54329;  // only names the socket file: TCP is off
    std::optional<RunAs> run_as_;
    bool started_ = false;
};

}  // namespace zelkin::backend
