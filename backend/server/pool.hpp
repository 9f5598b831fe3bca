// A few worker threads, each with its own PostgreSQL connections, so no
// request connects and no query runs on the main loop.
#pragma once

#include <libpq-fe.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelkin::backend {

// The connections of one worker. api is the request role switcher
// ("authenticator"); admin is the superuser for the auth stand-in.
class DbSession {
public:
    DbSession(std::string api_conninfo, std::string admin_conninfo);
    ~DbSession();
    DbSession(const DbSession&) = delete;
    DbSession& operator=(const DbSession&) = delete;
    PGconn* api();    // null when the database cannot be reached
    PGconn* admin();
    // Hands over the api connection (to be closed) after it broke mid-request.
    PGconn* drop_api() { PGconn* c = api_; api_ = nullptr; return c; }

private:
    PGconn* ensure(PGconn*& conn, const std::string& info);
    std::string api_info_, admin_info_;
    PGconn* api_ = nullptr;
    PGconn* admin_ = nullptr;
};

// Jobs wait in one queue per client and the workers take them in turn, one client after
// another, so one client's work never waits behind another's whole backlog; each client's
// queue and the total are bounded.
class DbPool {
public:
    using Job = std::function<void(DbSession&)>;
    static constexpr size_t kQueuedPerClient = 64;
    static constexpr size_t kQueued = 4096;

    DbPool(std::string api_conninfo, std::string admin_conninfo, size_t queued_per_client = kQueuedPerClient,
           size_t queued = kQueued);
    ~DbPool();
    void start(int workers);
    // Queues the job for client, or answers false (dropping it) when client's queue or the
    // total is full.
    bool submit(const std::string& client, Job job);
    // Runs every queued job, then ends the workers and closes their connections.
    void stop();

private:
    void work();
    std::string api_info_, admin_info_;
    const size_t queued_per_client_, queued_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<Job>> jobs_;  // by client; a client with none has no entry
    std::deque<std::string> turns_;                // clients with jobs, next first
    size_t total_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// A result that frees itself.
using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;
inline PgResult take_result(PGresult* r) { return PgResult(r, &PQclear); }

}  // namespace zelkin::backend
