#include "server.hpp"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "access.hpp"
#include "auth.hpp"
#include "catalog.hpp"
#include "input.hpp"
#include "jwt.hpp"
#include "phoenix.hpp"
#include "pool.hpp"
#include "postgrest.hpp"
#include "storage.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace zelkin::backend {

namespace {

constexpr goffset kApiBodyLimit = 1 << 20;            // procedures, auth, broadcasts, any other request
constexpr goffset kEnvelopeLimit = 10 << 20;          // error reports with attachments
constexpr goffset kStorageBodyLimit = 50 << 20;       // one upload: the hosted service's standard limit
constexpr guint64 kWebsocketFrameLimit = 256 * 1024;  // one realtime message
constexpr size_t kKeptReports = 200;                  // error reports kept, newest first
constexpr std::uintmax_t kKeptReportBytes = 32u << 20;
constexpr guint kRefusedConnectionGraceSeconds = 2;  // for a connection past its client's share to ask

// Headers that name the client's address. Only the server may set them: the
// edge of the hosted platform replaces what a client sends, and so does this one.
constexpr const char* kForwardingHeaders[] = {"cf-connecting-ip", "x-forwarded-for", "x-real-ip", "forwarded",
                                              "true-client-ip", "x-client-ip", "x-forwarded-host", "x-forwarded-proto"};

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string out(bytes * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    out.pop_back();
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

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

Reply json_reply(guint status, const json& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Reply api_reply(const ApiError& e) { return json_reply(static_cast<guint>(e.status), e.body); }

Reply storage_error(guint status, const std::string& error, const std::string& message) {
    return json_reply(status, {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

std::string header_value(SoupMessageHeaders* h, const char* name) {
    const char* v = soup_message_headers_get_one(h, name);
    return v ? v : "";
}

}  // namespace

struct Server::Impl {
    ServerConfig cfg;
    DbPool& pool;
    SoupServer* server = nullptr;
    FunctionCatalog functions;
    Accounts accounts;
    std::atomic<unsigned> envelope_seq{0};

    // ---- realtime ----
    struct Membership {
        json join_ref;
        bool self = false;
        bool ack = false;
    };
    struct RtClient {
        SoupWebsocketConnection* conn = nullptr;
        phoenix::Vsn vsn = phoenix::Vsn::v1;
        std::map<std::string, Membership> joined;  // by topic
    };
    std::map<SoupWebsocketConnection*, std::unique_ptr<RtClient>> rt_clients;
    std::map<std::string, std::set<RtClient*>> rt_topics;

    // ---- connections held per client address: from a connection's first message until its
    // socket is closed (keep-alive requests, WebSockets and taken-over sockets alike)
    ConnectionBudget budget;

    Impl(ServerConfig c, DbPool& p)
        : cfg(std::move(c)), pool(p), accounts(cfg.jwt_secret, cfg.base_url),
          budget(cfg.connections_per_client, connection_ended, forget_connection) {}

    // ---------------------------------------------------------------- keys
    ProjectKeys keys() const { return {cfg.publishable_key, cfg.service_key, cfg.jwt_secret}; }

    std::variant<Caller, Reply> resolve_caller(const Request& req, bool postgrest_errors) const {
        std::string apikey;
        if (auto it = req.headers.find("apikey"); it != req.headers.end()) apikey = it->second;
        else if (auto q = req.query.find("apikey"); q != req.query.end()) apikey = q->second;
        const auto auth = req.headers.find("authorization");
        auto who = resolve_access(keys(), apikey, auth == req.headers.end() ? "" : auth->second, now_seconds(),
                                  postgrest_errors);
        if (auto* refused = std::get_if<Refusal>(&who)) return json_reply(static_cast<guint>(refused->status), refused->body);
        return std::get<Caller>(who);
    }

    // ---------------------------------------------------------------- plumbing
    static Request copy_request(SoupServerMessage* msg, const char* path, GHashTable* query) {
        Request req;
        req.method = soup_server_message_get_method(msg);
        req.path = path;
        if (query) {
            GHashTableIter it;
            gpointer k, v;
            g_hash_table_iter_init(&it, query);
            while (g_hash_table_iter_next(&it, &k, &v)) {
                const std::string key = static_cast<char*>(k);
                const std::string value = v ? static_cast<char*>(v) : "";
                if (is_utf8(key) && is_utf8(value)) req.query[key] = value;
            }
        }
        SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
        SoupMessageHeadersIter hi;
        const char* name;
        const char* value;
        soup_message_headers_iter_init(&hi, h);
        while (soup_message_headers_iter_next(&hi, &name, &value)) {
            std::string lower(name);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
            // Headers travel on as JSON text; one that is not UTF-8 is dropped.
            if (!is_utf8(lower) || !is_utf8(value)) continue;
            req.headers[lower] = value;
        }
        for (const char* forwarded : kForwardingHeaders) req.headers.erase(forwarded);
        if (const char* address = soup_server_message_get_remote_host(msg)) req.headers["cf-connecting-ip"] = address;
        req.content_type = header_value(h, "Content-Type");
        SoupMessageBody* body = soup_server_message_get_request_body(msg);
        if (body) {
            GBytes* bytes = soup_message_body_flatten(body);
            gsize len = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
            req.body.assign(data ? data : "", len);
            g_bytes_unref(bytes);
        }
        return req;
    }

    static void send(SoupServerMessage* msg, const Reply& r) {
        SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
        for (const auto& [k, v] : r.headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
        soup_server_message_set_status(msg, r.status, nullptr);
        if (r.status == 204 || r.status == 304 || r.content_type.empty()) return;
        soup_server_message_set_response(msg, r.content_type.c_str(), SOUP_MEMORY_COPY, r.body.data(), r.body.size());
    }

    struct Delivery {
        SoupServerMessage* msg;
        Reply reply;
    };

    // Runs work on a pool worker; the reply goes back to the main loop.
    void run_in_pool(SoupServerMessage* msg, std::function<Reply(DbSession&)> work) {
        soup_server_message_pause(msg);
        g_object_ref(msg);
        pool.submit([msg, work = std::move(work)](DbSession& session) {
            auto* d = new Delivery{msg, guarded(work, session)};
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* d = static_cast<Delivery*>(data);
                    send(d->msg, d->reply);
                    soup_server_message_unpause(d->msg);
                    return G_SOURCE_REMOVE;
                },
                d,
                [](gpointer data) {
                    auto* d = static_cast<Delivery*>(data);
                    g_object_unref(d->msg);
                    delete d;
                });
        });
    }

    // A job that throws answers 500 instead of ending the worker thread.
    static Reply guarded(const std::function<Reply(DbSession&)>& work, DbSession& session) {
        try {
            return work(session);
        } catch (const std::exception& e) {
            g_printerr("zelkin-backend: request failed: %s\n", e.what());
        } catch (...) {
            g_printerr("zelkin-backend: request failed\n");
        }
        return json_reply(500, {{"message", "Internal server error"}});
    }

    static void add_cors(SoupServerMessage* msg) {
        SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
        SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
        soup_message_headers_replace(h, "Access-Control-Allow-Origin", "*");
        soup_message_headers_replace(h, "Access-Control-Expose-Headers",
                                     "Content-Range, Content-Location, Preference-Applied, X-Supabase-Api-Version");
        if (g_strcmp0(soup_server_message_get_method(msg), "OPTIONS") == 0) {
            const char* asked = soup_message_headers_get_one(req, "Access-Control-Request-Headers");
            soup_message_headers_replace(h, "Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
            soup_message_headers_replace(
                h, "Access-Control-Allow-Headers",
                asked ? asked : "authorization, x-client-info, apikey, content-type, x-upsert, x-retry-count, prefer");
            soup_message_headers_replace(h, "Access-Control-Max-Age", "86400");
        }
    }

    // ---------------------------------------------------------------- routes
    void handle(SoupServerMessage* msg, const char* path, GHashTable* query) {
        try {
            route(msg, path, query);
        } catch (const std::exception& e) {
            g_printerr("zelkin-backend: request failed: %s\n", e.what());
            send(msg, json_reply(500, {{"message", "Internal server error"}}));
        } catch (...) {
            send(msg, json_reply(500, {{"message", "Internal server error"}}));
        }
    }

    void route(SoupServerMessage* msg, const char* path, GHashTable* query) {
        add_cors(msg);
        const std::string method = soup_server_message_get_method(msg);
        if (method == "OPTIONS") {
            soup_server_message_set_status(msg, 204, nullptr);
            return;
        }
        const std::string p = path;
        Request req = copy_request(msg, path, query);

        if (starts_with(p, "/rest/v1/rpc/")) {
            if (method != "POST") return send(msg, api_reply(api_error(405, "PGRST117", "Unsupported HTTP method: " + method)));
            return rpc(msg, std::move(req), p.substr(strlen("/rest/v1/rpc/")));
        }
        if (starts_with(p, "/auth/v1/")) return auth(msg, std::move(req), p.substr(strlen("/auth/v1/")));
        if (starts_with(p, "/storage/v1/")) return storage(msg, std::move(req), p.substr(strlen("/storage/v1/")));
        if (p == "/realtime/v1/api/broadcast" || starts_with(p, "/realtime/v1/api/broadcast/"))
            return http_broadcast(msg, req, p.substr(strlen("/realtime/v1/api/broadcast")));
        if (starts_with(p, "/api/") && method == "POST") return envelope(msg, req, p);
        if (p == "/_test/error-reports") return test_error_reports(msg, req);
        if (p == "/rest/v1" || p == "/rest/v1/" || starts_with(p, "/rest/v1/"))
            return send(msg, api_reply(api_error(404, "PGRST125", "Invalid path specified in request URL")));
        send(msg, json_reply(404, {{"message", "no Route matched with those values"}}));
    }

    // ---- remote procedures
    void rpc(SoupServerMessage* msg, Request req, std::string name) {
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

    Reply call_function(DbSession& s, const Request& req, const Caller& caller, const std::string& name) {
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

    // ---- auth stand-in
    void auth(SoupServerMessage* msg, Request req, const std::string& rest) {
        auto who = resolve_caller(req, false);
        if (auto* r = std::get_if<Reply>(&who)) return send(msg, *r);
        Caller caller = std::get<Caller>(who);
        const std::string& method = req.method;
        if (rest == "health" || rest == "settings") {
            return send(msg, json_reply(200, rest == "health"
                                                 ? json{{"name", "GoTrue"}, {"description", "zelkin-backend auth"}}
                                                 : json{{"external", {{"email", true}}}, {"disable_signup", false},
                                                        {"mailer_autoconfirm", true}}));
        }
        if (rest == "logout" && method == "POST") return send(msg, Reply{204, "", "", {}});
        if (rest == "signup" && method == "POST")
            return run_in_pool(msg, [this, req = std::move(req)](DbSession& s) { return auth_reply(accounts.sign_up(s, req.body)); });
        if (rest == "token" && method == "POST") {
            const auto grant = req.query.count("grant_type") ? req.query.at("grant_type") : "";
            return run_in_pool(msg, [this, req = std::move(req), grant](DbSession& s) {
                return auth_reply(accounts.token(s, grant, req.body));
            });
        }
        if (rest == "user" && method == "GET") {
            if (caller.role != "authenticated" || !caller.claims.contains("sub"))
                return send(msg, json_reply(401, {{"code", 401}, {"error_code", "no_authorization"},
                                                   {"msg", "This endpoint requires a valid Bearer token"}}));
            const std::string sub = text_field(caller.claims, "sub").value_or("");
            return run_in_pool(msg, [this, sub](DbSession& s) { return auth_reply(accounts.user(s, sub)); });
        }
        send(msg, json_reply(404, {{"code", 404}, {"error_code", "not_found"}, {"msg", "Not found"}}));
    }

    static Reply auth_reply(const AuthResult& a) {
        Reply r = json_reply(a.status, a.body);
        r.headers.emplace_back("X-Supabase-Api-Version", "2024-01-01");
        return r;
    }

    // ---- storage
    fs::path storage_root() const { return fs::path(cfg.data_dir) / "storage"; }

    void storage(SoupServerMessage* msg, Request req, const std::string& rest) {
        const std::string& method = req.method;
        if (starts_with(rest, "object/upload/sign/") && (method == "PUT" || method == "POST")) {
            auto grant = check_upload(rest, req.query);
            if (auto* refused = std::get_if<Reply>(&grant)) return send(msg, *refused);
            UploadGrant g = std::get<UploadGrant>(std::move(grant));
            std::string content;
            std::string content_type = req.content_type;
            if (starts_with(req.content_type, "multipart/form-data")) {
                auto part = form_file(msg);
                if (!part) return send(msg, storage_error(400, "InvalidRequest", "The form holds no file"));
                content = std::move(part->body);
                content_type = part->content_type;
            } else {
                content = std::move(req.body);
            }
            // The token decides, as on the hosted service; a token without the claim leaves it to x-upsert.
            const bool upsert = g.upsert.value_or(req.headers.count("x-upsert") && req.headers.at("x-upsert") == "true");
            return run_in_pool(msg, [this, g = std::move(g), content = std::move(content), content_type, upsert](DbSession& s) {
                return write_object(s, g.key, g.owner, content, content_type, upsert);
            });
        }
        if (method == "GET" && starts_with(rest, "object/sign/")) {
            auto key = parse_object_key(rest.substr(strlen("object/sign/")));
            if (!key) return send(msg, storage_error(400, "InvalidKey", "Invalid key"));
            auto tok = req.query.find("token");
            if (tok == req.query.end() || tok->second.empty())
                return send(msg, storage_error(400, "Error", "querystring must have required property 'token'"));
            if (auto bad = check_object_token(tok->second, *key, cfg.jwt_secret)) return send(msg, *bad);
            return run_in_pool(msg, [this, key = *key](DbSession&) { return read_object(key); });
        }
        if (method == "GET" && starts_with(rest, "object/")) {
            std::string tail = rest.substr(strlen("object/"));
            if (starts_with(tail, "authenticated/")) tail = tail.substr(strlen("authenticated/"));
            auto key = parse_object_key(tail);
            if (!key) return send(msg, storage_error(400, "InvalidKey", "Invalid key"));
            auto who = resolve_caller(req, false);
            if (auto* r = std::get_if<Reply>(&who)) return send(msg, *r);
            Caller caller = std::get<Caller>(who);
            // The service role reads everything; other callers what the storage.objects policies show them.
            return run_in_pool(msg, [this, key = *key, caller = std::move(caller)](DbSession& s) {
                if (caller.role != "service_role") {
                    if (auto refused = check_read_policy(s, caller, key)) return *refused;
                }
                return read_object(key);
            });
        }
        send(msg, storage_error(404, "not_found", "Route not found"));
    }

    struct UploadGrant {
        ObjectKey key;
        std::string owner;          // the token's "owner", recorded with the object
        std::optional<bool> upsert; // the token's "upsert", when it has one
    };

    // The object and token of an upload to a signed address. Runs before the body is read
    // (early) and again with it, so a bad token never makes the server take in a body.
    std::variant<UploadGrant, Reply> check_upload(const std::string& rest, const std::map<std::string, std::string>& query) const {
        auto key = parse_object_key(rest.substr(strlen("object/upload/sign/")));
        if (!key) return storage_error(400, "InvalidKey", "Invalid key");
        auto tok = query.find("token");
        if (tok == query.end() || tok->second.empty())
            return storage_error(400, "Error", "querystring must have required property 'token'");
        // Upload tokens have a key of their own: no other token opens an upload, and an
        // upload token opens nothing else.
        auto result = jwt_verify(tok->second, cfg.upload_key, now_seconds(), true);
        if (!result.claims)
            return result.failure == JwtFailure::expired ? storage_error(400, "ExpiredSignature", "The signature has expired")
                                                         : storage_error(400, "InvalidJWT", "invalid signature");
        if (text_field(*result.claims, "url") != key->full())
            return storage_error(400, "InvalidSignature", "The url do not match the signature");
        return UploadGrant{*key, text_field(*result.claims, "owner").value_or(""), bool_field(*result.claims, "upsert")};
    }

    static std::optional<Reply> check_object_token(const std::string& token, const ObjectKey& key, const std::string& secret) {
        auto result = jwt_verify(token, secret, now_seconds(), true);
        if (!result.claims) {
            return storage_error(400, "InvalidJWT",
                                 result.failure == JwtFailure::expired ? "jwt expired" : "invalid signature");
        }
        if (text_field(*result.claims, "url") != key.full())
            return storage_error(400, "InvalidSignature", "The url do not match the signature");
        return std::nullopt;
    }

    static std::optional<FormPart> form_file(SoupServerMessage* msg) {
        SoupMessageBody* body = soup_server_message_get_request_body(msg);
        GBytes* bytes = soup_message_body_flatten(body);
        SoupMultipart* mp = soup_multipart_new_from_message(soup_server_message_get_request_headers(msg), bytes);
        g_bytes_unref(bytes);
        if (!mp) return std::nullopt;
        std::vector<FormPart> parts;
        for (int i = 0; i < soup_multipart_get_length(mp); ++i) {
            SoupMessageHeaders* ph = nullptr;
            GBytes* pb = nullptr;
            if (!soup_multipart_get_part(mp, i, &ph, &pb)) continue;
            FormPart part;
            char* disposition = nullptr;
            GHashTable* params = nullptr;
            if (soup_message_headers_get_content_disposition(ph, &disposition, &params)) {
                if (auto* n = static_cast<const char*>(g_hash_table_lookup(params, "name"))) part.name = n;
                if (auto* f = static_cast<const char*>(g_hash_table_lookup(params, "filename"))) part.filename = f;
                g_free(disposition);
                g_hash_table_destroy(params);
            }
            part.content_type = header_value(ph, "Content-Type");
            gsize len = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(pb, &len));
            part.body.assign(data ? data : "", len);
            parts.push_back(std::move(part));
        }
        soup_multipart_free(mp);
        const FormPart* file = upload_file_part(parts);
        if (!file) return std::nullopt;
        return *file;
    }

    static Reply object_not_found() {
        return json_reply(400, {{"statusCode", "404"}, {"error", "not_found"}, {"message", "Object not found"}});
    }

    // Whether the caller's role, with its claims, may see the object's row under row level security.
    static std::optional<Reply> check_read_policy(DbSession& s, const Caller& caller, const ObjectKey& key) {
        PGconn* conn = s.api();
        if (!conn) return storage_error(503, "DatabaseError", "Database unavailable");
        const std::string claims = caller.claims.dump();
        const char* settings[] = {caller.role.c_str(), claims.c_str()};
        const char* lookup[] = {key.bucket.c_str(), key.path.c_str()};
        auto begin = take_result(PQexec(conn, "begin"));
        auto set = take_result(PQexecParams(conn, "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)",
                                            2, nullptr, settings, nullptr, nullptr, 0));
        auto row = take_result(PQexecParams(conn, "select 1 from storage.objects where bucket_id = $1 and name = $2", 2,
                                            nullptr, lookup, nullptr, nullptr, 0));
        PQclear(PQexec(conn, "rollback"));
        if (PQresultStatus(set.get()) != PGRES_TUPLES_OK) return storage_error(403, "Unauthorized", "Not allowed");
        if (PQresultStatus(row.get()) != PGRES_TUPLES_OK || PQntuples(row.get()) == 0) return object_not_found();
        return std::nullopt;
    }

    // Writes an object as the storage service does: the catalogue row first, in a
    // transaction, so that the database's triggers can refuse the write (a spent upload
    // grant, say) before the file is in place; the file then replaces the old one
    // atomically and the transaction commits.
    Reply write_object(DbSession& s, const ObjectKey& key, const std::string& owner, const std::string& content,
                       const std::string& content_type, bool upsert) const {
        PGconn* db = s.admin();
        if (!db) return storage_error(503, "DatabaseError", "Database unavailable");
        auto rollback = [&] { PQclear(PQexec(db, "rollback")); };
        // The bucket must be declared (by a migration), as on the hosted service.
        {
            const char* params[] = {key.bucket.c_str()};
            auto res = take_result(PQexecParams(db, "select coalesce(file_size_limit, -1) from storage.buckets where id = $1", 1,
                                                nullptr, params, nullptr, nullptr, 0));
            if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return storage_error(503, "DatabaseError", "Database unavailable");
            if (PQntuples(res.get()) == 0) return json_reply(400, {{"statusCode", "404"}, {"error", "Bucket not found"}, {"message", "Bucket not found"}});
            const long long limit = std::atoll(PQgetvalue(res.get(), 0, 0));
            if (limit >= 0 && content.size() > static_cast<unsigned long long>(limit))
                return json_reply(400, {{"statusCode", "413"}, {"error", "Payload too large"},
                                        {"message", "The object exceeded the maximum allowed size"}});
        }
        const fs::path target = storage_root() / key.bucket / key.path;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return storage_error(400, "InvalidKey", "The object path clashes with an existing object");
        if (fs::is_directory(target, ec)) return storage_error(400, "InvalidKey", "The object path clashes with a folder");
        const fs::path tmp = target.parent_path() / (".upload-" + random_hex(8));
        {
            const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return storage_error(500, "InternalError", "Cannot store the object");
            size_t off = 0;
            bool ok = true;
            while (off < content.size()) {
                const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
                if (n <= 0) { ok = false; break; }
                off += static_cast<size_t>(n);
            }
            if (ok && ::fsync(fd) != 0) ok = false;
            ::close(fd);
            if (!ok) {
                fs::remove(tmp, ec);
                return storage_error(500, "InternalError", "Cannot store the object");
            }
        }
        auto fail = [&](Reply r) {
            rollback();
            fs::remove(tmp, ec);
            return r;
        };
        if (PQresultStatus(take_result(PQexec(db, "begin")).get()) != PGRES_COMMAND_OK)
            return fail(storage_error(503, "DatabaseError", "Database unavailable"));
        // The catalogue row that read policies and triggers see.
        const json metadata = {{"size", content.size()}, {"mimetype", content_type.empty() ? "application/octet-stream" : content_type}};
        const std::string metadata_text = metadata.dump();
        const char* params[] = {key.bucket.c_str(), key.path.c_str(), metadata_text.c_str(), owner.c_str()};
        const char* sql = upsert ? "insert into storage.objects (bucket_id, name, metadata, owner_id) values ($1, $2, $3::jsonb, nullif($4, '')) "
                                   "on conflict (bucket_id, name) do update set metadata = excluded.metadata, "
                                   "owner_id = excluded.owner_id, updated_at = now() returning id"
                                 : "insert into storage.objects (bucket_id, name, metadata, owner_id) values ($1, $2, $3::jsonb, nullif($4, '')) "
                                   "returning id";
        auto row = take_result(PQexecParams(db, sql, 4, nullptr, params, nullptr, nullptr, 0));
        if (PQresultStatus(row.get()) != PGRES_TUPLES_OK || PQntuples(row.get()) != 1) {
            const char* state = PQresultErrorField(row.get(), PG_DIAG_SQLSTATE);
            const std::string code = state ? state : "";
            if (code == "23505") return fail(json_reply(400, {{"statusCode", "409"}, {"error", "Duplicate"}, {"message", "The resource already exists"}}));
            if (code == "42501" || code == "P0001")
                return fail(json_reply(403, {{"statusCode", "403"}, {"error", "Unauthorized"},
                                             {"message", "new row violates row-level security policy"}}));
            return fail(storage_error(500, "DatabaseError", "Cannot record the object"));
        }
        const std::string id = PQgetvalue(row.get(), 0, 0);
        fs::rename(tmp, target, ec);
        if (ec) return fail(storage_error(500, "InternalError", "Cannot store the object"));
        if (PQresultStatus(take_result(PQexec(db, "commit")).get()) != PGRES_COMMAND_OK)
            return storage_error(500, "DatabaseError", "Cannot record the object");
        return json_reply(200, {{"Key", key.full()}, {"Id", id}});
    }

    Reply read_object(const ObjectKey& key) const {
        const fs::path target = storage_root() / key.bucket / key.path;
        std::ifstream in(target, std::ios::binary);
        std::error_code ec;
        if (!in || !fs::is_regular_file(target, ec)) return object_not_found();
        std::stringstream ss;
        ss << in.rdbuf();
        Reply r;
        r.content_type = "application/octet-stream";
        r.body = ss.str();
        return r;
    }

    // ---- error reports
    fs::path reports_dir() const { return fs::path(cfg.data_dir) / "error-reports"; }

    // The key of the error-report DSN a request names: the sentry_key query parameter,
    // the X-Sentry-Auth header, or the envelope header's "dsn".
    static std::string report_key(const Request& req, const json& envelope_header) {
        if (auto q = req.query.find("sentry_key"); q != req.query.end()) return q->second;
        if (auto h = req.headers.find("x-sentry-auth"); h != req.headers.end()) {
            const auto at = h->second.find("sentry_key=");
            if (at != std::string::npos) {
                const auto from = at + strlen("sentry_key=");
                return h->second.substr(from, h->second.find_first_of(", ", from) - from);
            }
        }
        if (auto dsn = text_field(envelope_header, "dsn")) {
            const auto scheme = dsn->find("://");
            const auto at = dsn->find('@');
            if (scheme != std::string::npos && at != std::string::npos && at > scheme + 3) {
                const std::string user = dsn->substr(scheme + 3, at - scheme - 3);
                return user.substr(0, user.find(':'));
            }
        }
        return "";
    }

    void envelope(SoupServerMessage* msg, const Request& req, const std::string& p) {
        // /api/<project>/envelope/
        const std::string rest = p.substr(strlen("/api/"));
        const auto slash = rest.find('/');
        if (slash == std::string::npos || slash == 0 || (rest.substr(slash) != "/envelope/" && rest.substr(slash) != "/envelope"))
            return send(msg, json_reply(404, {{"detail", "not found"}}));
        const std::string project = rest.substr(0, slash);
        auto env = parse_envelope(req.body);
        if (!env) return send(msg, json_reply(400, {{"detail", "invalid envelope"}}));
        // Only the project and key of the program's own DSN are taken.
        const std::string key = report_key(req, env->header);
        if (cfg.report_key.empty() || project != cfg.report_project || key.size() != cfg.report_key.size() ||
            sodium_memcmp(key.data(), cfg.report_key.data(), key.size()) != 0)
            return send(msg, json_reply(401, {{"detail", "missing authorization information"}}));
        json record = {{"project", project}, {"received_at", now_millis()}, {"envelope", envelope_to_json(*env)}};
        std::error_code ec;
        fs::create_directories(reports_dir(), ec);
        char name[64];
        snprintf(name, sizeof name, "%013lld-%06u.json", static_cast<long long>(now_millis()), envelope_seq.fetch_add(1) % 1000000);
        {
            std::ofstream out(reports_dir() / name, std::ios::trunc);
            out << record.dump(-1, ' ', false, json::error_handler_t::replace);
            if (!out) return send(msg, json_reply(500, {{"detail", "cannot keep the report"}}));
        }
        trim_reports();
        json reply = json::object();
        if (auto id = text_field(env->header, "event_id")) reply["id"] = *id;
        send(msg, json_reply(200, reply));
    }

    std::vector<fs::path> kept_reports() const {
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(reports_dir(), ec))
            if (e.path().extension() == ".json") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    // Keeps the newest reports within a count and a size; older ones go.
    void trim_reports() const {
        auto files = kept_reports();
        std::uintmax_t bytes = 0;
        std::error_code ec;
        size_t keep = 0;
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            const auto size = fs::file_size(*it, ec);
            if (keep >= kKeptReports || bytes + (ec ? 0 : size) > kKeptReportBytes) {
                fs::remove(*it, ec);
                continue;
            }
            bytes += ec ? 0 : size;
            ++keep;
        }
    }

    // The kept reports, for tests: the service key only.
    void test_error_reports(SoupServerMessage* msg, const Request& req) {
        auto who = resolve_caller(req, false);
        if (auto* r = std::get_if<Reply>(&who)) return send(msg, *r);
        if (std::get<Caller>(who).role != "service_role")
            return send(msg, json_reply(403, {{"message", "The kept error reports need the service key"}}));
        std::error_code ec;
        if (req.method == "DELETE") {
            for (const auto& f : kept_reports()) fs::remove(f, ec);
            return send(msg, Reply{204, "", "", {}});
        }
        json list = json::array();
        for (const auto& f : kept_reports()) {
            std::ifstream in(f);
            auto j = json::parse(in, nullptr, false);
            if (!j.is_discarded()) list.push_back(std::move(j));
        }
        send(msg, json_reply(200, list));
    }

    // ---------------------------------------------------------------- realtime
    void rt_send_text(RtClient* c, const phoenix::Message& m) {
        if (soup_websocket_connection_get_state(c->conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
        const std::string text = phoenix::encode_text(c->vsn, m);
        soup_websocket_connection_send_text(c->conn, text.c_str());
    }

    void rt_reply(RtClient* c, const phoenix::Message& to, const std::string& status, const json& response) {
        phoenix::Message r;
        r.topic = to.topic;
        r.event = "phx_reply";
        r.ref = to.ref;
        r.join_ref = to.join_ref;
        r.payload = {{"status", status}, {"response", response}};
        rt_send_text(c, r);
    }

    // Delivers a user broadcast to the members of a topic; sender is skipped unless it asked for self.
    void rt_broadcast(const std::string& topic, const std::string& user_event, const json& payload,
                      const std::optional<std::string>& binary_payload, RtClient* sender) {
        auto it = rt_topics.find(topic);
        if (it == rt_topics.end()) return;
        const std::vector<RtClient*> members(it->second.begin(), it->second.end());
        for (RtClient* c : members) {
            if (c == sender && !c->joined[topic].self) continue;
            if (soup_websocket_connection_get_state(c->conn) != SOUP_WEBSOCKET_STATE_OPEN) continue;
            if (c->vsn == phoenix::Vsn::v2) {
                if (auto frame = phoenix::encode_user_broadcast(topic, user_event, payload, binary_payload)) {
                    GBytes* bytes = g_bytes_new(frame->data(), frame->size());
                    soup_websocket_connection_send_message(c->conn, SOUP_WEBSOCKET_DATA_BINARY, bytes);
                    g_bytes_unref(bytes);
                    continue;
                }
            }
            if (binary_payload) continue;  // a JSON-only client cannot take raw bytes
            phoenix::Message m;
            m.topic = topic;
            m.event = "broadcast";
            m.ref = nullptr;
            m.join_ref = nullptr;
            m.payload = {{"type", "broadcast"}, {"event", user_event}, {"payload", payload}};
            rt_send_text(c, m);
        }
    }

    void rt_leave(RtClient* c, const std::string& topic) {
        c->joined.erase(topic);
        auto it = rt_topics.find(topic);
        if (it == rt_topics.end()) return;
        it->second.erase(c);
        if (it->second.empty()) rt_topics.erase(it);
    }

    bool token_acceptable(const std::string& token) const { return zelkin::backend::token_acceptable(keys(), token, now_seconds()); }

    void rt_message(RtClient* c, phoenix::Message m, std::optional<std::string> binary_payload) {
        if (m.topic == "phoenix") {
            if (m.event == "heartbeat") rt_reply(c, m, "ok", json::object());
            return;
        }
        if (m.event == "phx_join") {
            const json config = object_field(m.payload, "config");
            if (config.contains("private") && bool_field(config, "private") != false)
                return rt_reply(c, m, "error", {{"reason", "Unauthorized: private channels need row level security, "
                                                          "which this local backend does not provide"}});
            const json changes = config.contains("postgres_changes") ? config["postgres_changes"] : json::array();
            if (changes.is_array() && !changes.empty())
                return rt_reply(c, m, "error", {{"reason", "Database changes are not available on this local backend"}});
            if (auto token = text_field(m.payload, "access_token"); token && !token_acceptable(*token))
                return rt_reply(c, m, "error", {{"reason", "Invalid token"}});
            const json broadcast = object_field(config, "broadcast");
            Membership mem;
            mem.join_ref = m.join_ref.is_null() ? m.ref : m.join_ref;
            mem.self = bool_field(broadcast, "self").value_or(false);
            mem.ack = bool_field(broadcast, "ack").value_or(false);
            c->joined[m.topic] = mem;
            rt_topics[m.topic].insert(c);
            return rt_reply(c, m, "ok", {{"postgres_changes", json::array()}});
        }
        auto joined = c->joined.find(m.topic);
        if (joined == c->joined.end()) {
            if (m.event == "phx_leave") return rt_reply(c, m, "ok", json::object());
            return rt_reply(c, m, "error", {{"reason", "unmatched topic"}});
        }
        if (m.event == "phx_leave") {
            rt_leave(c, m.topic);
            return rt_reply(c, m, "ok", json::object());
        }
        if (m.event == "access_token") {
            const std::string token = text_field(m.payload, "access_token").value_or("");
            if (!token.empty() && !token_acceptable(token)) return rt_reply(c, m, "error", {{"reason", "Invalid token"}});
            return;
        }
        if (m.event == "broadcast") {
            if (!m.payload.is_object() || !m.payload.contains("event") || !m.payload["event"].is_string()) {
                if (joined->second.ack) rt_reply(c, m, "error", {{"reason", "invalid broadcast"}});
                return;
            }
            const bool ack = joined->second.ack;
            rt_broadcast(m.topic, m.payload["event"].get<std::string>(),
                         m.payload.contains("payload") ? m.payload["payload"] : json::object(),
                         binary_payload, c);
            if (ack && !m.ref.is_null()) rt_reply(c, m, "ok", json::object());
            return;
        }
        if (m.event == "presence") return rt_reply(c, m, "ok", json::object());
        rt_reply(c, m, "error", {{"reason", "unsupported event"}});
    }

    void rt_open(SoupServerMessage* msg, SoupWebsocketConnection* conn) {
        auto client = std::make_unique<RtClient>();
        client->conn = conn;
        g_object_ref(conn);
        GUri* uri = soup_server_message_get_uri(msg);
        std::string vsn;
        if (const char* q = g_uri_get_query(uri)) {
            GHashTable* params = g_uri_parse_params(q, -1, "&", G_URI_PARAMS_NONE, nullptr);
            if (params) {
                if (auto* v = static_cast<const char*>(g_hash_table_lookup(params, "vsn"))) vsn = v;
                g_hash_table_unref(params);
            }
        }
        client->vsn = phoenix::parse_vsn(vsn).value_or(phoenix::Vsn::v1);
        soup_websocket_connection_set_max_incoming_payload_size(conn, kWebsocketFrameLimit);
        RtClient* raw = client.get();
        rt_clients[conn] = std::move(client);
        g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer self) {
                             static_cast<Impl*>(self)->rt_frame(conn, type, message);
                         }),
                         this);
        g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer self) {
                             static_cast<Impl*>(self)->rt_closed(conn);
                         }),
                         this);
        (void)raw;
    }

    void rt_frame(SoupWebsocketConnection* conn, gint type, GBytes* message) {
        try {
            rt_frame_unguarded(conn, type, message);
        } catch (const std::exception& e) {
            g_printerr("zelkin-backend: realtime message failed: %s\n", e.what());
        } catch (...) {
            g_printerr("zelkin-backend: realtime message failed\n");
        }
    }

    void rt_frame_unguarded(SoupWebsocketConnection* conn, gint type, GBytes* message) {
        auto it = rt_clients.find(conn);
        if (it == rt_clients.end()) return;
        RtClient* c = it->second.get();
        gsize len = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(message, &len));
        const std::string_view frame(data ? data : "", len);
        if (type == SOUP_WEBSOCKET_DATA_BINARY) {
            if (auto push = phoenix::decode_binary(frame)) rt_message(c, std::move(push->message), std::move(push->binary_payload));
            return;
        }
        if (auto m = phoenix::decode_text(c->vsn, frame)) rt_message(c, std::move(*m), std::nullopt);
    }

    void rt_closed(SoupWebsocketConnection* conn) {
        auto it = rt_clients.find(conn);
        if (it == rt_clients.end()) return;
        RtClient* c = it->second.get();
        std::vector<std::string> topics;
        for (const auto& [t, m] : c->joined) topics.push_back(t);
        for (const auto& t : topics) rt_leave(c, t);
        g_signal_handlers_disconnect_by_data(conn, this);
        g_object_unref(conn);
        rt_clients.erase(it);
    }

    void http_broadcast(SoupServerMessage* msg, const Request& req, const std::string& rest) {
        auto who = resolve_caller(req, false);
        if (auto* r = std::get_if<Reply>(&who)) return send(msg, *r);
        if (req.method != "POST") return send(msg, json_reply(405, {{"error", "Method not allowed"}}));
        if (rest.empty() || rest == "/") {
            auto body = parse_json_input(req.body);
            if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array())
                return send(msg, json_reply(400, {{"error", "Expected an object with a list of messages"}}));
            for (const auto& m : body["messages"]) {
                if (!m.is_object() || !m.contains("topic") || !m["topic"].is_string() || !m.contains("event") ||
                    !m["event"].is_string())
                    return send(msg, json_reply(400, {{"error", "Each message needs a topic and an event"}}));
                if (m.contains("private") && !m["private"].is_boolean())
                    return send(msg, json_reply(400, {{"error", "private must be true or false"}}));
                if (bool_field(m, "private").value_or(false))
                    return send(msg, json_reply(401, {{"error", "Private channels are not available on this local backend"}}));
            }
            for (const auto& m : body["messages"])
                rt_broadcast("realtime:" + m["topic"].get<std::string>(), m["event"].get<std::string>(),
                             m.contains("payload") ? m["payload"] : json::object(), std::nullopt, nullptr);
            return send(msg, Reply{202, "", "", {}});
        }
        // /<topic>/events/<event>
        const std::string tail = rest.substr(1);
        const auto mark = tail.find("/events/");
        if (mark == std::string::npos) return send(msg, json_reply(404, {{"error", "Not found"}}));
        char* topic = g_uri_unescape_string(tail.substr(0, mark).c_str(), nullptr);
        char* event = g_uri_unescape_string(tail.substr(mark + strlen("/events/")).c_str(), nullptr);
        const std::string t = topic ? topic : "";
        const std::string e = event ? event : "";
        g_free(topic);
        g_free(event);
        if (t.empty() || e.empty()) return send(msg, json_reply(400, {{"error", "Topic and event are required"}}));
        if (!is_utf8(t) || !is_utf8(e)) return send(msg, json_reply(400, {{"error", "Topic and event must be UTF-8"}}));
        if (req.query.count("private") && req.query.at("private") == "true")
            return send(msg, json_reply(401, {{"error", "Private channels are not available on this local backend"}}));
        if (starts_with(req.content_type, "application/octet-stream")) {
            rt_broadcast("realtime:" + t, e, nullptr, req.body, nullptr);
        } else {
            auto payload = parse_json_input(req.body);
            if (payload.is_discarded()) return send(msg, json_reply(400, {{"error", "Invalid JSON payload"}}));
            rt_broadcast("realtime:" + t, e, payload, std::nullopt, nullptr);
        }
        send(msg, Reply{202, "", "", {}});
    }

    // ---------------------------------------------------------------- connections
    // Rides on a connection's socket: whether it got a place, and the request it is serving.
    struct Seat {
        bool admitted = false;
        SoupServerMessage* serving = nullptr;  // compared only, never followed
    };

    static GQuark seat_quark() {
        static const GQuark quark = g_quark_from_static_string("zelkin-backend-seat");
        return quark;
    }

    static Seat* seat_of(GSocket* socket) { return static_cast<Seat*>(g_object_get_qdata(G_OBJECT(socket), seat_quark())); }

    static std::string client_of(GSocket* socket) {
        std::string client = "unknown";
        GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
        if (remote && G_IS_INET_SOCKET_ADDRESS(remote)) {
            gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
            if (text) client = text;
            g_free(text);
        }
        g_clear_object(&remote);
        return client;
    }

    // Asked only while a client is at its share. libsoup closes a connection's socket when it
    // is done with it, but a keep-alive connection that the client closes between requests
    // can stay behind open (and keep its descriptor); one whose client has gone and that
    // serves no request is closed here.
    static bool connection_ended(gpointer handle) {
        GSocket* socket = static_cast<GSocket*>(g_weak_ref_get(static_cast<GWeakRef*>(handle)));
        if (!socket) return true;
        bool ended = g_socket_is_closed(socket);
        const Seat* seat = seat_of(socket);
        if (!ended && (!seat || !seat->serving)) {
            char byte;
            const ssize_t n = ::recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                g_socket_close(socket, nullptr);
                ended = true;
            }
        }
        g_object_unref(socket);
        return ended;
    }

    static void forget_connection(gpointer handle) {
        auto* weak = static_cast<GWeakRef*>(handle);
        g_weak_ref_clear(weak);
        delete weak;
    }

    // A connection gets its place (or not) with the first message libsoup starts on it.
    Seat* seat_for(SoupServerMessage* msg) {
        GSocket* socket = soup_server_message_get_socket(msg);
        if (!socket) return nullptr;
        if (Seat* seat = seat_of(socket)) return seat;
        auto seat = std::make_unique<Seat>();
        auto* weak = new GWeakRef;
        g_weak_ref_init(weak, socket);
        seat->admitted = budget.admit(client_of(socket), weak);
        if (!seat->admitted) forget_connection(weak);
        Seat* placed = seat.get();
        g_object_set_qdata_full(G_OBJECT(socket), seat_quark(), seat.release(), [](gpointer p) { delete static_cast<Seat*>(p); });
        // Past its share a connection is answered on its first request (early); one that sends
        // none is closed soon, so waiting connections cannot pile up either.
        if (!placed->admitted) {
            auto* later = new GWeakRef;
            g_weak_ref_init(later, socket);
            g_timeout_add_seconds_full(
                G_PRIORITY_DEFAULT, kRefusedConnectionGraceSeconds,
                [](gpointer data) -> gboolean {
                    if (auto* s = static_cast<GSocket*>(g_weak_ref_get(static_cast<GWeakRef*>(data)))) {
                        if (!g_socket_is_closed(s)) g_socket_shutdown(s, TRUE, TRUE, nullptr);
                        g_object_unref(s);
                    }
                    return G_SOURCE_REMOVE;
                },
                later, forget_connection);
        }
        return placed;
    }

    void request_started(SoupServerMessage* msg) {
        try {
            seat_for(msg);
        } catch (const std::exception& e) {
            g_printerr("zelkin-backend: cannot count a connection: %s\n", e.what());
        } catch (...) {
            g_printerr("zelkin-backend: cannot count a connection\n");
        }
    }

    static void request_done(SoupServerMessage* msg) {
        GSocket* socket = soup_server_message_get_socket(msg);
        if (!socket) return;
        if (Seat* seat = seat_of(socket); seat && seat->serving == msg) seat->serving = nullptr;
    }

    // ---------------------------------------------------------------- limits
    // Runs once a request's headers are in, before its body is read.
    void early(SoupServerMessage* msg, const char* path, GHashTable* query) {
        try {
            early_unguarded(msg, path, query);
        } catch (...) {
            refuse_early(msg, 500, json{{"message", "Internal server error"}});
        }
    }

    // Answers at once and closes: libsoup would otherwise still read the body it was told
    // about before sending the answer, so the connection is taken from it.
    static void refuse_early(SoupServerMessage* msg, guint status, const json& body) {
        const std::string text = body.dump();
        // libsoup has no phrase for 429
        const char* reason = status == 429 ? "Too Many Requests" : soup_status_get_phrase(status);
        SoupMessageHeaders* cors = soup_server_message_get_response_headers(msg);
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + (reason ? reason : "Error") + "\r\n";
        SoupMessageHeadersIter it;
        const char* name;
        const char* value;
        soup_message_headers_iter_init(&it, cors);
        while (soup_message_headers_iter_next(&it, &name, &value)) head += std::string(name) + ": " + value + "\r\n";
        head += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
                "\r\nConnection: close\r\n\r\n" + text;
        GIOStream* stream = soup_server_message_steal_connection(msg);
        if (!stream) return;
        GOutputStream* out = g_io_stream_get_output_stream(stream);
        g_output_stream_write_all(out, head.data(), head.size(), nullptr, nullptr, nullptr);
        g_io_stream_close(stream, nullptr, nullptr);
        g_object_unref(stream);
    }

    void early_unguarded(SoupServerMessage* msg, const char* path, GHashTable* query) {
        const std::string method = soup_server_message_get_method(msg);
        SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
        const std::string p = path;
        const bool storage_upload = starts_with(p, "/storage/v1/object/upload/sign/") && (method == "PUT" || method == "POST");
        const goffset limit = storage_upload                               ? kStorageBodyLimit
                              : starts_with(p, "/api/") && method == "POST" ? kEnvelopeLimit
                                                                            : kApiBodyLimit;
        add_cors(msg);
        if (Seat* seat = seat_for(msg)) {
            if (!seat->admitted)
                return refuse_early(msg, 429, json{{"message", "Too many connections from this address; close some and retry"}});
            seat->serving = msg;
        }
        // A body of unknown length could grow without bound before any check; clients send a length.
        const SoupEncoding encoding = soup_message_headers_get_encoding(h);
        if (encoding != SOUP_ENCODING_CONTENT_LENGTH && encoding != SOUP_ENCODING_NONE)
            return refuse_early(msg, 411, json{{"message", "A request body needs a Content-Length"}});
        if (soup_message_headers_get_content_length(h) > limit) {
            return refuse_early(msg, 413,
                                starts_with(p, "/storage/")
                                    ? json{{"statusCode", "413"}, {"error", "Payload too large"}, {"message", "The object exceeded the maximum allowed size"}}
                                    : json{{"code", "PGRST413"}, {"details", nullptr}, {"hint", nullptr}, {"message", "Payload too large"}});
        }
        if (storage_upload) {
            std::map<std::string, std::string> q;
            if (query) {
                if (auto* token = static_cast<const char*>(g_hash_table_lookup(query, "token"))) q["token"] = token;
            }
            auto grant = check_upload(p.substr(strlen("/storage/v1/")), q);
            if (auto* refused = std::get_if<Reply>(&grant)) return refuse_early(msg, refused->status, json::parse(refused->body));
        }
    }

};

Server::Server(ServerConfig config, DbPool& pool) : impl_(std::make_unique<Impl>(std::move(config), pool)) {}

Server::~Server() {
    shutdown();
}

std::string Server::listen(int port) {
    Impl* impl = impl_.get();
    impl->server = soup_server_new("server-header", "zelkin-backend", nullptr);
    g_signal_connect(impl->server, "request-started", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer self) {
                         static_cast<Impl*>(self)->request_started(msg);
                     }),
                     impl);
    for (const char* done : {"request-finished", "request-aborted"})
        g_signal_connect(impl->server, done, G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer) { Impl::request_done(msg); }),
                         nullptr);
    // libsoup calls the handlers of the longest matching path only, so the realtime path
    // needs the early checks of its own.
    for (const char* path : {static_cast<const char*>(nullptr), "/realtime/v1/websocket"})
        soup_server_add_early_handler(
            impl->server, path,
            [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
                static_cast<Impl*>(self)->early(msg, path, query);
            },
            impl, nullptr);
    soup_server_add_handler(
        impl->server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
            static_cast<Impl*>(self)->handle(msg, path, query);
        },
        impl, nullptr);
    // Runs before the upgrade: a socket without one of the project's keys is refused.
    soup_server_add_handler(
        impl->server, "/realtime/v1/websocket",
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable* query, gpointer self) {
            auto* impl = static_cast<Impl*>(self);
            const char* key = query ? static_cast<const char*>(g_hash_table_lookup(query, "apikey")) : nullptr;
            const char* vsn = query ? static_cast<const char*>(g_hash_table_lookup(query, "vsn")) : nullptr;
            if (!impl->token_acceptable(key ? key : "")) {
                soup_server_message_set_status(msg, 401, nullptr);
                return;
            }
            if (!phoenix::parse_vsn(vsn ? vsn : "")) {
                soup_server_message_set_status(msg, 400, nullptr);
                return;
            }
        },
        impl, nullptr);
    soup_server_add_websocket_handler(
        impl->server, "/realtime/v1/websocket", nullptr, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer self) {
            static_cast<Impl*>(self)->rt_open(msg, conn);
        },
        impl, nullptr);

    GError* error = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
    g_object_unref(loopback);
    const gboolean ok = soup_server_listen(impl->server, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    if (!ok) {
        std::string message;
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE))
            message = "Port " + std::to_string(port) +
                      " on 127.0.0.1 is already in use (another zelkin-backend or a local Supabase?). "
                      "Stop that program or choose another port with --port.";
        else
            message = std::string("Cannot listen on 127.0.0.1:") + std::to_string(port) + ": " + error->message;
        g_error_free(error);
        g_clear_object(&impl->server);
        return message;
    }
    return {};
}

void Server::shutdown() {
    if (!impl_ || !impl_->server) return;
    std::vector<SoupWebsocketConnection*> conns;
    for (auto& [conn, c] : impl_->rt_clients) conns.push_back(conn);
    for (auto* conn : conns)
        if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "server stopping");
    soup_server_disconnect(impl_->server);
    g_clear_object(&impl_->server);
}

}  // namespace zelkin::backend
