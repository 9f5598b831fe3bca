// How many connections each client address holds open: one client must not
// take every connection the server can keep.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelkin::backend {

constexpr unsigned kDefaultConnectionsPerClient = 128;

// Connections are opaque to the budget. Whether one has ended is asked only when its client
// is at its share, so an ended connection costs nothing until its place is wanted. Not
// thread-safe: the server keeps it on its main loop.
class ConnectionBudget {
public:
    using Connection = void*;
    using Ended = std::function<bool(Connection)>;     // true: gone, its place is free
    using Forget = std::function<void(Connection)>;    // the budget lets go of one it held

    ConnectionBudget(unsigned per_client, Ended ended, Forget forget);
    ~ConnectionBudget();
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;

    // Holds connection for client and answers true, or false (holding nothing) past its share.
    bool admit(const std::string& client, Connection connection);
    size_t held(const std::string& client) const;
    unsigned per_client() const { return per_client_; }

private:
    const unsigned per_client_;
    Ended ended_;
    Forget forget_;
    std::map<std::string, std::vector<Connection>> held_;
};

}  // namespace zelkin::backend
