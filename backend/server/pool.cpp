/*
 * Implements per-worker PostgreSQL sessions and the pool that feeds them jobs. Each worker thread
 * owns one DbSession whose connections are checked and, if needed, reopened on each api() or
 * admin() call. submit and work share the per-client queues, the turn list and the total under one
 * mutex. stop drains the queues before the threads end.
 */
#include "pool.hpp"

namespace zelkin::backend {

DbSession::DbSession(std::string api_conninfo, std::string admin_conninfo)
    : api_info_(std::move(api_conninfo)), admin_info_(std::move(admin_conninfo)) {}

DbSession::~DbSession() {
    if (api_) PQfinish(api_);
    if (admin_) PQfinish(admin_);
}

PGconn* DbSession::ensure(PGconn*& conn, const std::string& info) {
    // A live, idle connection is reused as is.
    if (conn && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE) return conn;
    if (conn && PQstatus(conn) == CONNECTION_OK) {
        // A request left a transaction open (should not happen); end it before reuse.
        PQclear(PQexec(conn, "rollback"));
        // After the rollback the connection is reused if it is idle again; otherwise it falls
        // through to reconnect.
        if (PQtransactionStatus(conn) == PQTRANS_IDLE) return conn;
    }
    if (conn) PQfinish(conn);
    conn = PQconnectdb(info.c_str());
    // A failed connect is closed and stored as null, so the next call tries again.
    if (PQstatus(conn) != CONNECTION_OK) {
        PQfinish(conn);
        conn = nullptr;
    }
    return conn;
}

PGconn* DbSession::api() { return ensure(api_, api_info_); }
PGconn* DbSession::admin() { return ensure(admin_, admin_info_); }

DbPool::DbPool(std::string api_conninfo, std::string admin_conninfo, size_t queued_per_client, size_t queued)
    : api_info_(std::move(api_conninfo)), admin_info_(std::move(admin_conninfo)), queued_per_client_(queued_per_client),
      queued_(queued) {}

void DbPool::start(int workers) {
    // Each thread builds its own DbSession inside work, so no connection is shared between
    // threads.
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

DbPool::~DbPool() { stop(); }

bool DbPool::submit(const std::string& client, Job job) {
    {
        std::lock_guard lock(mu_);
        // The total limit is checked first, so a full pool refuses a job before jobs_ gains an
        // entry for a new client.
        if (total_ >= queued_) return false;
        auto& queue = jobs_[client];
        if (queue.size() >= queued_per_client_) return false;
        // A client joins turns_ only when its queue was empty, so it appears there at most once
        // while it has jobs.
        if (queue.empty()) turns_.push_back(client);
        queue.push_back(std::move(job));
        ++total_;
    }
    cv_.notify_one();
    return true;
}

void DbPool::stop() {
    {
        std::lock_guard lock(mu_);
        // A second stop after the threads are joined returns at once, so the destructor can call
        // it again.
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void DbPool::work() {
    DbSession session(api_info_, admin_info_);
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || total_ > 0; });
            // Workers leave only once stopping_ is set and no job is left, so stop waits for every
            // queued job.
            if (total_ == 0) return;
            // The next client in turn gives one job and, with more, goes to the back.
            const std::string client = std::move(turns_.front());
            turns_.pop_front();
            auto it = jobs_.find(client);
            job = std::move(it->second.front());
            it->second.pop_front();
            --total_;
            if (it->second.empty()) jobs_.erase(it);
            else turns_.push_back(client);
        }
        // The job runs outside the lock, so other workers can take jobs and clients can submit
        // meanwhile.
        job(session);
    }
}

}  // namespace zelkin::backend
