/*
 * Looks up the public schema's plain functions by name in pg_catalog and keeps each non-empty
 * answer for kKeep, under one mutex shared by all callers of lookup. The catalog query runs
 * outside the lock, so two callers who miss at the same moment both query, and the later result
 * overwrites the earlier one.
 */
#include "catalog.hpp"

#include <nlohmann/json.hpp>

#include "pool.hpp"

namespace zelkin::backend {

namespace {
constexpr auto kKeep = std::chrono::seconds(5);

// The name arrives as a parameter: it is compared with pg_proc, never spliced into SQL.
constexpr const char* kLookup = R"sql(
select p.proretset,
       p.prorettype = 'void'::regtype,
       p.pronargdefaults,
       coalesce((
         select json_agg(json_build_object('name', coalesce(a.name, ''),
                                           'type', format_type(a.typ, null),
                                           'mode', coalesce(a.mode, 'i')) order by a.ord)
         from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[]), p.proargnames, p.proargmodes::text[])
              with ordinality as a(typ, name, mode, ord)
       ), '[]'::json)
from pg_catalog.pg_proc p
join pg_catalog.pg_namespace n on n.oid = p.pronamespace
where n.nspname = 'public' and p.proname = $1 and p.prokind = 'f'
order by p.oid
)sql";
}  // namespace

std::optional<std::vector<FunctionInfo>> FunctionCatalog::lookup(PGconn* conn, const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        auto it = cache_.find(name);
        if (it != cache_.end() && now - it->second.at < kKeep) return it->second.functions;
    }
    const char* params[] = {name.c_str()};
    // The name is bound as the single text parameter $1; each overload comes back as its own row,
    // ordered by oid.
    auto res = take_result(PQexecParams(conn, kLookup, 1, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return std::nullopt;
    std::vector<FunctionInfo> found;
    for (int row = 0; row < PQntuples(res.get()); ++row) {
        FunctionInfo fn;
        fn.schema = "public";
        fn.name = name;
        // Booleans come back in text form, so 't' marks true.
        fn.returns_set = PQgetvalue(res.get(), row, 0)[0] == 't';
        fn.returns_void = PQgetvalue(res.get(), row, 1)[0] == 't';
        fn.defaults = std::atoi(PQgetvalue(res.get(), row, 2));
        // Parsed without exceptions; a row whose argument list is not a JSON array is dropped
        // instead of failing the whole lookup.
        const auto args = nlohmann::json::parse(PQgetvalue(res.get(), row, 3), nullptr, false);
        if (!args.is_array()) continue;
        for (const auto& a : args) {
            const std::string mode = a.value("mode", "i");
            // Argument modes: i is in, b is inout and v is variadic; out (o) and table (t) columns
            // are not inputs and are skipped.
            if (mode != "i" && mode != "b" && mode != "v") continue;
            fn.inputs.push_back({a.value("name", ""), a.value("type", "")});
        }
        found.push_back(std::move(fn));
    }
    // Misses are not kept, so a function created a moment ago is found at once.
    if (!found.empty()) {
        std::lock_guard lock(mu_);
        cache_[name] = Entry{now, found};
    }
    return found;
}

}  // namespace zelkin::backend
