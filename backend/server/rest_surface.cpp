#include "rest_surface.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "input.hpp"
#include "pool.hpp"

using json = nlohmann::json;

namespace zelkin::backend {

void RestSurface::rpc(SoupServerMessage* msg, Request req, std::string name) {
    auto who = resolve_caller(req, true);
    if (auto* r = std::get_if<Reply>(&who)) return send(msg, *r);
    Caller caller = std::get<Caller>(who);
    char* decoded = g_uri_unescape_string(name.c_str(), nullptr);
    std::string fn_name = decoded ? decoded : "";
    g_free(decoded);
    if (fn_name.empty() || fn_name.find('/') != std::string::npos || fn_name.find('\0') != std::string::npos ||
        !is_utf8(fn_name))
        return send(msg, api_reply(api_error(404, "PGRST125", "Invalid path specified in request URL")));
    run_in_pool(msg, [this, req = std::move(req), caller = std::move(caller), fn_name](DbSession& s) {
        return call_function(s, req, caller, fn_name);
    });
}

Reply RestSurface::call_function(DbSession& s, const Request& req, const Caller& caller, const std::string& name) {
    json args = json::object();
    if (!std::all_of(req.body.begin(), req.body.end(), [](unsigned char c) { return std::isspace(c); })) {
        args = parse_json_input(req.body);
        if (args.is_discarded() || !args.is_object())
            return api_reply(api_error(400, "PGRST102", "Empty or invalid json"));
    }
    std::vector<std::string> keys;
    for (auto& [k, v] : args.items()) keys.push_back(k);

    PGconn* conn = s.api();
    if (!conn) return api_reply(api_error(503, "PGRST000", "Database client error. Retrying the connection."));
    auto candidates = functions.lookup(conn, name);
    if (!candidates) return api_reply(api_error(503, "PGRST002", "Could not query the database for the schema cache. Retrying."));
    const FunctionChoice choice = choose_function(*candidates, keys);
    if (choice.matches.empty()) return api_reply(function_not_found("public", name, keys, *candidates));
    if (choice.matches.size() > 1) return api_reply(function_ambiguous(choice.matches));
    const FunctionInfo& fn = *choice.matches.front();

    auto fail = [&](PGresult* res) {
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
        const char* hint = PQresultErrorField(res, PG_DIAG_MESSAGE_HINT);
        ApiError e = database_error(state ? state : "XX000", primary ? primary : PQerrorMessage(conn),
                                    detail ? std::optional<std::string>(detail) : std::nullopt,
                                    hint ? std::optional<std::string>(hint) : std::nullopt, caller.has_token);
        PQclear(PQexec(conn, "rollback"));
        // Expected outcomes (raised code words, refusals) are the caller's business; faults are ours.
        if (e.status >= 500)
            g_printerr("zelkin-backend: %s failed: %s %s\n", name.c_str(), state ? state : "", primary ? primary : "");
        return api_reply(e);
    };
    // One round trip: the transaction, the role and claims, the call and the commit go out
    // as a pipeline; a failing step makes the server skip the rest up to the sync.
    const std::string claims = caller.claims.dump();
    const std::string sql = call_sql(fn, keys, choice.whole_body);
    const std::string body_json = args.dump();
    const bool uses_param = sql.find("$1") != std::string::npos;
    // The request headers as PostgREST passes them on. There is no edge in front of this
    // loopback server, so no client address is added: every local caller would share it.
    json headers = json::object();
    for (const auto& [k, v] : req.headers) headers[k] = v;
    const std::string headers_json = headers.dump();
    // A runaway call must not hold a worker: API roles get the client's own 8-second limit.
    const char* timeout = caller.role == "service_role" ? "0" : "8s";
    const char* settings_params[] = {caller.role.c_str(), claims.c_str(), req.path.c_str(), headers_json.c_str(), timeout};
    const char* call_params[] = {body_json.c_str()};
    bool sent = PQenterPipelineMode(conn) == 1;
    sent = sent && PQsendQueryParams(conn, "begin", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    sent = sent && PQsendQueryParams(conn,
                                     "select set_config('role', $1, true), "
                                     "set_config('request.jwt.claims', $2, true), "
                                     "set_config('request.method', 'POST', true), "
                                     "set_config('request.path', $3, true), "
                                     "set_config('request.headers', $4, true), "
                                     "set_config('statement_timeout', $5, true)",
                                     5, nullptr, settings_params, nullptr, nullptr, 0) == 1;
    sent = sent && PQsendQueryParams(conn, sql.c_str(), uses_param ? 1 : 0, nullptr, uses_param ? call_params : nullptr,
                                     nullptr, nullptr, 0) == 1;
    sent = sent && PQsendQueryParams(conn, "commit", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    sent = sent && PQpipelineSync(conn) == 1;
    std::vector<PgResult> steps;
    bool complete = sent;
    for (int i = 0; complete && i < 4; ++i) {
        PGresult* r = PQgetResult(conn);
        if (!r) {
            complete = false;
            break;
        }
        steps.push_back(take_result(r));
        while (PGresult* extra = PQgetResult(conn)) PQclear(extra);  // up to the step's end marker
    }
    if (complete) {
        auto sync = take_result(PQgetResult(conn));
        complete = sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
    }
    if (!complete || PQexitPipelineMode(conn) != 1) {
        // The connection is unusable; the session opens a new one for the next request.
        PQfinish(s.drop_api());
        return api_reply(api_error(503, "PGRST000", "Database client error. Retrying the connection."));
    }
    const ExecStatusType want[] = {PGRES_COMMAND_OK, PGRES_TUPLES_OK, PGRES_TUPLES_OK, PGRES_COMMAND_OK};
    for (size_t i = 0; i < steps.size(); ++i) {
        if (PQresultStatus(steps[i].get()) == want[i]) continue;
        // The first failing step carries the error; later ones were skipped.
        return fail(steps[i].get());
    }
    PGresult* r3 = steps[2].get();
    if (fn.returns_void) {
        Reply r;
        r.status = 204;
        return r;
    }
    Reply r;
    r.body = (PQntuples(r3) > 0 && !PQgetisnull(r3, 0, 0)) ? PQgetvalue(r3, 0, 0) : "null";
    return r;
}

}  // namespace zelkin::backend
