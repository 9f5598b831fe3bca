// The HTTP and WebSocket surfaces of the local backend.
#pragma once

#include <memory>
#include <string>

#include <glib.h>

#include "connections.hpp"

namespace zelkin::backend {

class DbPool;

struct ServerConfig {
    std::string data_dir;
    std::string base_url;  // http://127.0.0.1:<port>
    std::string publishable_key;
    std::string service_key;
    std::string jwt_secret;
    std::string upload_key;  // signs storage upload tokens and nothing else
    std::string report_project;  // the error-report DSN's project and key: the only ones the sink takes
    std::string report_key;
    unsigned connections_per_client = kDefaultConnectionsPerClient;  // open at once from one address
    unsigned connections = kDefaultConnections;                      // open at once from all addresses
};

class Server {
public:
    // pool answers the remote procedures and storage; slow_pool the password hashes and
    // error reports and HTTP broadcasts, so those never hold up a laptop's report.
    Server(ServerConfig config, DbPool& pool, DbPool& slow_pool);
    ~Server();
    // Listens on 127.0.0.1:port. Returns an error text (port taken, ...) on failure.
    std::string listen(int port);
    // Closes WebSockets and stops accepting; in-flight database jobs finish in the pool.
    void shutdown();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelkin::backend
