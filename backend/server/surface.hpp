// What the HTTP surfaces share: a request as a worker sees it, a reply, the project's
// keys, and the way work goes to the database workers and its reply back to the loop.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "access.hpp"
#include "postgrest.hpp"
#include "server.hpp"

namespace zelkin::backend {

class DbPool;
class DbSession;

// Everything a worker needs from a request, copied on the main thread.
struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::string body;
    std::string content_type;
    std::map<std::string, std::string> headers;  // lower-case names
};

struct Reply {
    guint status = 200;
    std::string content_type = "application/json; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A worker's reply and what the main loop does before sending it (then may be empty).
struct Outcome {
    Reply reply;
    std::function<void()> then;
};

Reply json_reply(guint status, const nlohmann::json& body);
Reply api_reply(const ApiError& e);
Reply storage_error(guint status, const std::string& error, const std::string& message);

std::int64_t now_seconds();
std::int64_t now_millis();
std::string random_hex(size_t bytes);
bool starts_with(std::string_view s, std::string_view p);
std::string header_value(SoupMessageHeaders* h, const char* name);

// Ends a connection whatever libsoup keeps of it: libsoup 3.2 can leave the socket of a
// finished connection open (its object is never finalized), so the socket is shut down,
// which libsoup sees as the end, and its descriptor closed a moment later.
void retire_socket(GSocket* socket);

// Copies what the handlers use; forwarding headers a client sent are replaced by the
// connection's own address, as the hosted edge does.
Request copy_request(SoupServerMessage* msg, const char* path, GHashTable* query);
void send(SoupServerMessage* msg, const Reply& r);
void add_cors(SoupServerMessage* msg);

// The base of each surface: its configuration, who a request speaks for, and the pool.
class Surface {
public:
    Surface(const ServerConfig& cfg, DbPool& pool) : cfg(cfg), pool(pool) {}

protected:
    ProjectKeys keys() const { return {cfg.publishable_key, cfg.service_key, cfg.jwt_secret}; }
    std::variant<Caller, Reply> resolve_caller(const Request& req, bool postgrest_errors) const;
    bool token_acceptable(const std::string& token) const;
    // Runs work on a pool worker; the reply goes back to the main loop.
    void run_in_pool(SoupServerMessage* msg, std::function<Reply(DbSession&)> work);
    // As run_in_pool; the outcome's then runs on the main loop just before the reply goes out.
    void run_in_pool_then(SoupServerMessage* msg, std::function<Outcome(DbSession&)> work);

    const ServerConfig& cfg;
    DbPool& pool;
};

}  // namespace zelkin::backend
