// The functions of the public schema as PostgREST would see them, read from
// pg_catalog and kept for a few seconds (so new migrations show up quickly).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "postgrest.hpp"

namespace zelkin::backend {

class FunctionCatalog {
public:
    // All public functions named name (empty when none); nullopt when the query failed.
    std::optional<std::vector<FunctionInfo>> lookup(PGconn* conn, const std::string& name);

private:
    struct Entry {
        std::chrono::steady_clock::time_point at;
        std::vector<FunctionInfo> functions;
    };
    std::mutex mu_;
    std::map<std::string, Entry> cache_;
};

}  // namespace zelkin::backend
