#include "server.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "auth_surface.hpp"
#include "error_sink.hpp"
#include "pool.hpp"
#include "realtime_surface.hpp"
#include "rest_surface.hpp"
#include "storage_surface.hpp"
#include "surface.hpp"

using json = nlohmann::json;

namespace zelkin::backend {

namespace {

constexpr goffset kApiBodyLimit = 1 << 20;            // procedures, auth, broadcasts, any other request
constexpr goffset kEnvelopeLimit = 10 << 20;          // error reports with attachments
constexpr goffset kStorageBodyLimit = 50 << 20;       // one upload: the hosted service's standard limit
constexpr guint kRefusedConnectionGraceSeconds = 2;  // for a connection past its client's share to ask

}  // namespace

// The one router in front of the surfaces, and the limits every connection and request meets.
struct Server::Impl {
    ServerConfig cfg;
    SoupServer* server = nullptr;
    RestSurface rest;
    AuthSurface auth;
    StorageSurface storage;
    RealtimeSurface realtime;
    ErrorSink reports;

    // ---- connections held per client address: from a connection's first message until its
    // socket is closed (keep-alive requests, WebSockets and taken-over sockets alike)
    ConnectionBudget budget;

    Impl(ServerConfig c, DbPool& pool, DbPool& slow_pool)
        : cfg(std::move(c)), rest(cfg, pool), auth(cfg, slow_pool), storage(cfg, pool), realtime(cfg, slow_pool), reports(cfg, slow_pool),
          budget(cfg.connections_per_client, cfg.connections, connection_ended, forget_connection) {}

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
            return rest.rpc(msg, std::move(req), p.substr(strlen("/rest/v1/rpc/")));
        }
        if (starts_with(p, "/auth/v1/")) return auth.handle(msg, std::move(req), p.substr(strlen("/auth/v1/")));
        if (starts_with(p, "/storage/v1/")) return storage.handle(msg, std::move(req), p.substr(strlen("/storage/v1/")));
        if (p == "/realtime/v1/api/broadcast" || starts_with(p, "/realtime/v1/api/broadcast/"))
            return realtime.http_broadcast(msg, std::move(req), p.substr(strlen("/realtime/v1/api/broadcast")));
        if (starts_with(p, "/api/") && method == "POST") return reports.envelope(msg, req, p);
        if (p == "/_test/error-reports") return reports.test_error_reports(msg, req);
        if (p == "/rest/v1" || p == "/rest/v1/" || starts_with(p, "/rest/v1/"))
            return send(msg, api_reply(api_error(404, "PGRST125", "Invalid path specified in request URL")));
        send(msg, json_reply(404, {{"message", "no Route matched with those values"}}));
    }
    // ---------------------------------------------------------------- connections
    // Rides on a connection's socket: whether it got a place, and the request it is serving.
    struct Seat {
        bool admitted = false;
        SoupServerMessage* serving = nullptr;  // compared only, never followed
        bool peer_gone = false;                // the client shut its side while a request was served
    };

    static GSocket* socket_of(gpointer handle) { return static_cast<GSocket*>(g_weak_ref_get(static_cast<GWeakRef*>(handle))); }

    // Watches a socket for its client going away (the peer's shutdown, a reset or an error),
    // which the kernel reports at once, so an idle keep-alive connection never outlives its client.
    // Pending request bytes do not wake it: those are libsoup's to read.
    static void watch_peer(GSocket* socket) {
        auto* weak = new GWeakRef;
        g_weak_ref_init(weak, socket);
        g_unix_fd_add_full(
            G_PRIORITY_DEFAULT, g_socket_get_fd(socket), static_cast<GIOCondition>(POLLRDHUP | G_IO_HUP | G_IO_ERR),
            [](gint, GIOCondition, gpointer data) -> gboolean {
                GSocket* s = socket_of(data);
                if (!s) return G_SOURCE_REMOVE;
                // A closed socket's descriptor may already serve another connection: leave it.
                if (!g_socket_is_closed(s)) {
                    Seat* seat = seat_of(s);
                    if (seat && seat->serving) seat->peer_gone = true;  // ended once its answer is out
                    else retire_socket(s);
                }
                g_object_unref(s);
                return G_SOURCE_REMOVE;
            },
            weak, forget_connection);
    }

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
        watch_peer(socket);
        // Past the total a connection is closed at once: answering would take what is short.
        if (!placed->admitted && budget.held(client_of(socket)) < budget.per_client()) {
            retire_socket(socket);
            return placed;
        }
        // Past its share a connection is answered on its first request (early); one that sends
        // none is closed soon, so waiting connections cannot pile up either.
        if (!placed->admitted) {
            auto* later = new GWeakRef;
            g_weak_ref_init(later, socket);
            g_timeout_add_seconds_full(
                G_PRIORITY_DEFAULT, kRefusedConnectionGraceSeconds,
                [](gpointer data) -> gboolean {
                    if (GSocket* s = socket_of(data)) {
                        retire_socket(s);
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
        Seat* seat = seat_of(socket);
        if (!seat || seat->serving != msg) return;
        seat->serving = nullptr;
        if (seat->peer_gone) retire_socket(socket);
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
            auto grant = storage.check_upload(p.substr(strlen("/storage/v1/")), q);
            if (auto* refused = std::get_if<Reply>(&grant)) return refuse_early(msg, refused->status, json::parse(refused->body));
        }
    }

};

Server::Server(ServerConfig config, DbPool& pool, DbPool& slow_pool)
    : impl_(std::make_unique<Impl>(std::move(config), pool, slow_pool)) {}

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
            static_cast<Impl*>(self)->realtime.check_upgrade(msg, query);
        },
        impl, nullptr);
    // No compressed messages (the hosted service offers none): a message's size on the wire is
    // then its size in memory, which the realtime limits count.
    soup_server_remove_websocket_extension(impl->server, SOUP_TYPE_WEBSOCKET_EXTENSION_DEFLATE);
    soup_server_add_websocket_handler(
        impl->server, "/realtime/v1/websocket", nullptr, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer self) {
            static_cast<Impl*>(self)->realtime.rt_open(msg, conn);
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
    impl_->realtime.close_all();
    soup_server_disconnect(impl_->server);
    g_clear_object(&impl_->server);
}

}  // namespace zelkin::backend