/*
 * Shared plumbing for the HTTP surfaces: copying a libsoup request into a plain Request, turning a
 * Reply into a response, resolving the caller from apikey and authorization, and moving work to
 * the database pool. run_in_pool_then pauses the message and queues the job under the client's
 * address. When a worker finishes, it posts a Delivery to the default main context, where deliver
 * runs the outcome's then, sends the reply and unpauses. The message holds an extra reference from
 * submit until the Delivery is destroyed.
 */
#include "surface.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "input.hpp"
#include "pool.hpp"

using json = nlohmann::json;

namespace zelkin::backend {

namespace {

// Headers that name the client's address. Only the server may set them: the
// edge of the hosted platform replaces what a client sends, and so does this one.
constexpr const char* kForwardingHeaders[] = {"cf-connecting-ip", "x-forwarded-for", "x-real-ip", "forwarded",
                                              "true-client-ip", "x-client-ip", "x-forwarded-host", "x-forwarded-proto"};

// Each Delivery is owned by the main-context source and freed by its destroy notify.
struct Delivery {
    SoupServerMessage* msg;
    Outcome outcome;
};

// A job that throws answers 500 instead of ending the worker thread.
Outcome guarded(const std::function<Outcome(DbSession&)>& work, DbSession& session) {
    // Exceptions are caught here, so the pool thread keeps running; the 500 outcome has no then.
    try {
        return work(session);
    } catch (const std::exception& e) {
        g_printerr("zelkin-backend: request failed: %s\n", e.what());
    } catch (...) {
        g_printerr("zelkin-backend: request failed\n");
    }
    return {json_reply(500, {{"message", "Internal server error"}}), {}};
}

// The loop's part of a job; it must not throw into GLib.
void deliver(Delivery* d) {
    // then runs before send, so its effects happen before the client sees the reply. A throw
    // replaces the reply with 500.
    if (d->outcome.then) {
        try {
            d->outcome.then();
        } catch (const std::exception& e) {
            g_printerr("zelkin-backend: request failed: %s\n", e.what());
            d->outcome.reply = json_reply(500, {{"message", "Internal server error"}});
        } catch (...) {
            g_printerr("zelkin-backend: request failed\n");
            d->outcome.reply = json_reply(500, {{"message", "Internal server error"}});
        }
    }
    send(d->msg, d->outcome.reply);
    // Unpausing after the response is set lets libsoup write it out.
    soup_server_message_unpause(d->msg);
}

}  // namespace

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
    // sodium_bin2hex needs 2n+1 bytes for its terminating NUL, which pop_back removes. For
    // example, 8 bytes give 16 characters.
    std::string out(bytes * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    out.pop_back();
    return out;
}

// substr clamps to s's length, so a shorter s simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Reply json_reply(guint status, const json& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Reply api_reply(const ApiError& e) { return json_reply(static_cast<guint>(e.status), e.body); }

Reply storage_error(guint status, const std::string& error, const std::string& message) {
    // statusCode is sent as text, for example 400 becomes "400".
    return json_reply(status, {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

std::string header_value(SoupMessageHeaders* h, const char* name) {
    const char* v = soup_message_headers_get_one(h, name);
    return v ? v : "";
}

void retire_socket(GSocket* socket) {
    constexpr guint kCloseAfterSeconds = 1;
    // A socket already closed is left alone. Otherwise both directions are shut down now, and the
    // descriptor is closed after one second.
    if (g_socket_is_closed(socket)) return;
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    // A weak reference, so a socket finalized before the timer fires gives null and nothing is
    // closed. The destroy notify frees the reference in either case.
    auto* weak = new GWeakRef;
    g_weak_ref_init(weak, socket);
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kCloseAfterSeconds,
        [](gpointer data) -> gboolean {
            if (auto* s = static_cast<GSocket*>(g_weak_ref_get(static_cast<GWeakRef*>(data)))) {
                if (!g_socket_is_closed(s)) g_socket_close(s, nullptr);
                g_object_unref(s);
            }
            return G_SOURCE_REMOVE;
        },
        weak,
        [](gpointer data) {
            auto* weak = static_cast<GWeakRef*>(data);
            g_weak_ref_clear(weak);
            delete weak;
        });
}

Request copy_request(SoupServerMessage* msg, const char* path, GHashTable* query) {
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
            // Query entries with a non-UTF-8 key or value are dropped.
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
        // A repeated header name keeps the last value the iterator yields.
        req.headers[lower] = value;
    }
    // Client-sent forwarding headers are erased only after copying. cf-connecting-ip is then set
    // from the connection's peer, so handlers see the real address.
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

void send(SoupServerMessage* msg, const Reply& r) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    for (const auto& [k, v] : r.headers) soup_message_headers_replace(h, k.c_str(), v.c_str());
    soup_server_message_set_status(msg, r.status, nullptr);
    // 204, 304 and an empty content type send only the status and headers, with no body.
    if (r.status == 204 || r.status == 304 || r.content_type.empty()) return;
    soup_server_message_set_response(msg, r.content_type.c_str(), SOUP_MEMORY_COPY, r.body.data(), r.body.size());
}

void add_cors(SoupServerMessage* msg) {
    SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Access-Control-Allow-Origin", "*");
    soup_message_headers_replace(h, "Access-Control-Expose-Headers",
                                 "Content-Range, Content-Location, Preference-Applied, X-Supabase-Api-Version");
    if (g_strcmp0(soup_server_message_get_method(msg), "OPTIONS") == 0) {
        // A preflight echoes the headers the browser asked for, else this default list.
        const char* asked = soup_message_headers_get_one(req, "Access-Control-Request-Headers");
        soup_message_headers_replace(h, "Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS, HEAD");
        soup_message_headers_replace(
            h, "Access-Control-Allow-Headers",
            asked ? asked : "authorization, x-client-info, apikey, content-type, x-upsert, x-retry-count, prefer");
        // No Access-Control-Max-Age, as the hosted gateway sends none: a web view then keeps a
        // preflight's answer for its default few seconds and asks again, and the page's calls
        // cost here what they cost against the hosted backend.
    }
}

std::variant<Caller, Reply> Surface::resolve_caller(const Request& req, bool postgrest_errors) const {
    std::string apikey;
    // An apikey header wins over an apikey query parameter.
    if (auto it = req.headers.find("apikey"); it != req.headers.end()) apikey = it->second;
    else if (auto q = req.query.find("apikey"); q != req.query.end()) apikey = q->second;
    const auto auth = req.headers.find("authorization");
    // A missing authorization header is passed as an empty string.
    auto who = resolve_access(keys(), apikey, auth == req.headers.end() ? "" : auth->second, now_seconds(),
                              postgrest_errors);
    if (auto* refused = std::get_if<Refusal>(&who)) return json_reply(static_cast<guint>(refused->status), refused->body);
    return std::get<Caller>(who);
}

bool Surface::token_acceptable(const std::string& token) const {
    return zelkin::backend::token_acceptable(keys(), token, now_seconds());
}

void Surface::run_in_pool(SoupServerMessage* msg, std::function<Reply(DbSession&)> work) {
    // Wraps the Reply in an Outcome with an empty then.
    run_in_pool_then(msg, [work = std::move(work)](DbSession& session) { return Outcome{work(session), {}}; });
}

void Surface::run_in_pool_then(SoupServerMessage* msg, std::function<Outcome(DbSession&)> work) {
    // Jobs queue per client address, each address taking its turn.
    const char* address = soup_server_message_get_remote_host(msg);
    // The worker's lambda holds msg, so it is referenced before submit; the Delivery's destroy
    // notify drops that reference.
    g_object_ref(msg);
    const bool queued = pool.submit(address ? address : "", [msg, work = std::move(work)](DbSession& session) {
        auto* d = new Delivery{msg, guarded(work, session)};
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                deliver(static_cast<Delivery*>(data));
                return G_SOURCE_REMOVE;
            },
            d,
            [](gpointer data) {
                auto* d = static_cast<Delivery*>(data);
                g_object_unref(d->msg);
                delete d;
            });
    });
    // When the address's queue is refused, the reference is dropped and 429 is answered at once,
    // without pausing.
    if (!queued) {
        g_object_unref(msg);
        Reply busy = json_reply(429, {{"message", "Too many requests waiting from this address; retry later"}});
        busy.headers.emplace_back("Retry-After", "1");
        return send(msg, busy);
    }
    // Pausing after submit is in order: the worker posts to the default main context, which this
    // call runs on. deliver can therefore only run once the loop next iterates.
    soup_server_message_pause(msg);
}

}  // namespace zelkin::backend
