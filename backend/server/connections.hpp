// How many connections each client address, and all of them together, hold open: one
// client must not take every connection the server can keep, and many clients must not
// take every file the process may open.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelkin::backend {

constexpr unsigned kDefaultConnectionsPerClient = 128;
constexpr unsigned kDefaultConnections = 4096;

// Connections are opaque to the budget. Whether one has ended is asked only when its client
// is at its share (or all are at the total), so an ended connection costs nothing until its
// place is wanted. Not thread-safe: the server keeps it on its main loop.
class ConnectionBudget {
public:
    using Connection = void*;
    using Ended = std::function<bool(Connection)>;     // true: gone, its place is free
    using Forget = std::function<void(Connection)>;    // the budget lets go of one it held

    ConnectionBudget(unsigned per_client, unsigned total, Ended ended, Forget forget);
    ~ConnectionBudget();
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;

    // Holds connection for client and answers true, or false (holding nothing) past its
    // share or past the total.
    bool admit(const std::string& client, Connection connection);
    size_t held(const std::string& client) const;
    size_t held() const { return total_held_; }
    unsigned per_client() const { return per_client_; }

private:
    void tidy(std::vector<Connection>& connections);
    const unsigned per_client_;
    const unsigned total_;
    size_t total_held_ = 0;
    Ended ended_;
    Forget forget_;
    std::map<std::string, std::vector<Connection>> held_;
};

}  // namespace zelkin::backend
