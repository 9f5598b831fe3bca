/*
 * Serves Phoenix channels over libsoup WebSockets plus an HTTP broadcast endpoint. rt_open
 * registers an RtClient under its connection; each incoming frame goes through rt_frame to
 * decoding and rt_message, which keeps RtClient::joined and rt_topics in step, and broadcasts are
 * framed once by frame and handed to each member through rt_deliver and rt_send. Kernel socket
 * counters bound what libsoup buffers in either direction, and breaking a bound ends the socket
 * through rt_drop. rt_closed is where a client leaves rt_clients and its references are released.
 * http_broadcast parses and frames on a worker and delivers afterwards.
 */
#include "realtime_surface.hpp"

#include <glib-unix.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "input.hpp"

using json = nlohmann::json;

namespace zelkin::backend {

namespace {

// Applied per frame through soup_websocket_connection_set_max_incoming_payload_size in rt_open.
constexpr guint64 kWebsocketFrameLimit = 256 * 1024;  // one realtime message
// One message across its frames: the frame limit and room for the frame headers and the
// part of the next message libsoup may have read with it.
constexpr guint64 kWebsocketMessageLimit = kWebsocketFrameLimit + 64 * 1024;
// 4 MiB, allowed on top of the kernel send buffer before rt_send drops the client.
constexpr guint64 kUnsentLimit = 4u << 20;  // what libsoup may queue for a client that does not read
// Only joins of a topic not yet joined count against this, so rejoining at the limit still works.
constexpr size_t kTopicsPerSocket = 100;     // the hosted service's channels per client
constexpr size_t kTopicLimit = 255;          // bytes of one topic name

struct SocketCounts {
    guint64 read = 0;   // bytes the process has read from the socket
    guint64 acked = 0;  // bytes the client has acknowledged
    guint64 send_buffer = 0;
};

// Gives nullopt when any query fails or a count is negative, and callers then skip their limit
// check. read is tcpi_bytes_received minus what FIONREAD says still waits in the kernel, clamped
// at 0, so it counts only bytes the process has taken.
std::optional<SocketCounts> socket_counts(GSocket* socket) {
    const int fd = g_socket_get_fd(socket);
    struct tcp_info info {};
    socklen_t len = sizeof info;
    int unread = 0;
    int sndbuf = 0;
    socklen_t sndlen = sizeof sndbuf;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || ioctl(fd, FIONREAD, &unread) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sndlen) != 0 || unread < 0 || sndbuf < 0)
        return std::nullopt;
    const guint64 unread_bytes = static_cast<guint64>(unread);
    return SocketCounts{info.tcpi_bytes_received >= unread_bytes ? info.tcpi_bytes_received - unread_bytes : 0,
                        info.tcpi_bytes_acked, static_cast<guint64>(sndbuf)};
}

// Bytes that GLib can hand on without copying them, shared by whoever holds them.
std::shared_ptr<GBytes> shared_bytes(std::string text) {
    // The string is freed by the GBytes free function when the last GBytes reference goes, so a
    // reference taken elsewhere keeps the data valid after the shared_ptr has released its own.
    auto* held = new std::string(std::move(text));
    return {g_bytes_new_with_free_func(held->data(), held->size(),
                                       [](gpointer data) { delete static_cast<std::string*>(data); }, held),
            g_bytes_unref};
}

}  // namespace

// Only sets an error status; when both checks pass the message is left as it was. A missing query
// or parameter is checked as an empty string, and the key is checked first, so a request with both
// wrong gets 401.
void RealtimeSurface::check_upgrade(SoupServerMessage* msg, GHashTable* query) const {
    const char* key = query ? static_cast<const char*>(g_hash_table_lookup(query, "apikey")) : nullptr;
    const char* vsn = query ? static_cast<const char*>(g_hash_table_lookup(query, "vsn")) : nullptr;
    if (!token_acceptable(key ? key : "")) {
        soup_server_message_set_status(msg, 401, nullptr);
        return;
    }
    if (!phoenix::parse_vsn(vsn ? vsn : "")) {
        soup_server_message_set_status(msg, 400, nullptr);
        return;
    }
}

void RealtimeSurface::close_all() {
    // Copies the connections first, so the loop does not rely on rt_clients staying unchanged
    // while connections close.
    std::vector<SoupWebsocketConnection*> conns;
    for (auto& [conn, c] : rt_clients) conns.push_back(conn);
    for (auto* conn : conns)
        if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "server stopping");
}

void RealtimeSurface::rt_send_text(RtClient* c, const phoenix::Message& m) {
    if (soup_websocket_connection_get_state(c->conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
    // Encoded for this client's protocol version on each call.
    auto text = shared_bytes(phoenix::encode_text(c->vsn, m));
    rt_send(c, SOUP_WEBSOCKET_DATA_TEXT, text.get());
}

// Worked example: handed 5 MiB, 0.5 MiB acknowledged since open and a 0.2 MiB send buffer leave
// 4.5 MiB unacknowledged, above 0.2 + 4 MiB, so the client is dropped. Adding 14 bytes per message
// overstates rather than understates. Without counts the frame is sent unchecked.
void RealtimeSurface::rt_send(RtClient* c, SoupWebsocketDataType type, GBytes* bytes) {
    if (c->dropped) return;
    // Unacknowledged bytes beyond what the kernel can hold are libsoup's queue.
    if (auto counts = socket_counts(c->socket)) {
        const guint64 acked = counts->acked - std::min(counts->acked, c->acked_at_open);
        const guint64 unacked = c->handed > acked ? c->handed - acked : 0;
        if (unacked > counts->send_buffer + kUnsentLimit) return rt_drop(c, "too far behind");
    }
    c->handed += g_bytes_get_size(bytes) + 14;  // and at most this much of frame header
    soup_websocket_connection_send_message(c->conn, type, bytes);
}

// Idempotent through dropped; the client stays in rt_clients until libsoup reports the close and
// rt_closed runs.
void RealtimeSurface::rt_drop(RtClient* c, const char* why) {
    if (c->dropped) return;
    c->dropped = true;
    g_printerr("zelkin-backend: a realtime socket is closed: %s\n", why);
    retire_socket(c->socket);
}

// read_at_message moves up with each complete message, so the difference is what libsoup has read
// toward an unfinished one. Example: 1000 at the last message and 330000 now is 329000, above
// 327680 (256 + 64 KiB), so the socket is dropped.
void RealtimeSurface::rt_check_incoming(RtClient* c) {
    auto counts = socket_counts(c->socket);
    if (counts && counts->read > c->read_at_message && counts->read - c->read_at_message > kWebsocketMessageLimit)
        rt_drop(c, "a message past the size limit");
}

// Echoes topic, ref and join_ref so the client can pair the reply with its push.
void RealtimeSurface::rt_reply(RtClient* c, const phoenix::Message& to, const std::string& status, const json& response) {
    phoenix::Message r;
    r.topic = to.topic;
    r.event = "phx_reply";
    r.ref = to.ref;
    r.join_ref = to.join_ref;
    r.payload = {{"status", status}, {"response", response}};
    rt_send_text(c, r);
}

// The v2 binary form is tried first and stays null when encoding fails. With a raw binary payload
// only that form exists, so v1 and v2 text clients get nothing; otherwise v1 text is always made
// and v2 text only when binary failed.
RealtimeSurface::Framed RealtimeSurface::frame(const std::string& topic, const std::string& user_event,
                                               const json& payload, const std::optional<std::string>& binary_payload) {
    Framed f;
    f.topic = topic;
    if (auto binary = phoenix::encode_user_broadcast(topic, user_event, payload, binary_payload))
        f.v2_binary = shared_bytes(std::move(*binary));
    if (binary_payload) return f;  // a JSON-only client cannot take raw bytes
    phoenix::Message m;
    m.topic = topic;
    m.event = "broadcast";
    m.ref = nullptr;
    m.join_ref = nullptr;
    m.payload = {{"type", "broadcast"}, {"event", user_event}, {"payload", payload}};
    f.v1_text = shared_bytes(phoenix::encode_text(phoenix::Vsn::v1, m));
    if (!f.v2_binary) f.v2_text = shared_bytes(phoenix::encode_text(phoenix::Vsn::v2, m));
    return f;
}

void RealtimeSurface::rt_deliver(const Framed& f, RtClient* sender) {
    auto it = rt_topics.find(f.topic);
    if (it == rt_topics.end()) return;
    // Iterates a copy so the loop does not rely on the topic's set staying unchanged while
    // sending.
    const std::vector<RtClient*> members(it->second.begin(), it->second.end());
    for (RtClient* c : members) {
        // operator[] would insert, but every member of a topic has a joined entry, since joins add
        // to both maps and rt_leave removes from both.
        if (c == sender && !c->joined[f.topic].self) continue;
        if (soup_websocket_connection_get_state(c->conn) != SOUP_WEBSOCKET_STATE_OPEN) continue;
        // A v2 client gets binary when it exists, otherwise the text for its version; a null text
        // skips the client.
        if (c->vsn == phoenix::Vsn::v2 && f.v2_binary) rt_send(c, SOUP_WEBSOCKET_DATA_BINARY, f.v2_binary.get());
        else if (const auto& text = c->vsn == phoenix::Vsn::v2 ? f.v2_text : f.v1_text)
            rt_send(c, SOUP_WEBSOCKET_DATA_TEXT, text.get());
    }
}

// Removes the membership from both maps and erases a topic left empty, so rt_topics holds only
// topics with members; an unjoined topic is a no-op.
void RealtimeSurface::rt_leave(RtClient* c, const std::string& topic) {
    c->joined.erase(topic);
    auto it = rt_topics.find(topic);
    if (it == rt_topics.end()) return;
    it->second.erase(c);
    if (it->second.empty()) rt_topics.erase(it);
}

void RealtimeSurface::rt_message(RtClient* c, phoenix::Message m, std::optional<std::string> binary_payload) {
    // Heartbeats on the phoenix topic get an empty ok; any other event there gets no reply.
    if (m.topic == "phoenix") {
        if (m.event == "heartbeat") rt_reply(c, m, "ok", json::object());
        return;
    }
    if (m.event == "phx_join") {
        const json config = object_field(m.payload, "config");
        // Any present private value that bool_field does not read as false is refused, including
        // one that is not a boolean.
        if (config.contains("private") && bool_field(config, "private") != false)
            return rt_reply(c, m, "error", {{"reason", "Unauthorized: private channels need row level security, "
                                                      "which this local backend does not provide"}});
        const json changes = config.contains("postgres_changes") ? config["postgres_changes"] : json::array();
        if (changes.is_array() && !changes.empty())
            return rt_reply(c, m, "error", {{"reason", "Database changes are not available on this local backend"}});
        if (auto token = text_field(m.payload, "access_token"); token && !token_acceptable(*token))
            return rt_reply(c, m, "error", {{"reason", "Invalid token"}});
        if (m.topic.size() > kTopicLimit) return rt_reply(c, m, "error", {{"reason", "Topic name too long"}});
        // Checks run in order (private, postgres_changes, token, topic length, channel count), and
        // the first failure is the reason sent.
        if (!c->joined.count(m.topic) && c->joined.size() >= kTopicsPerSocket)
            return rt_reply(c, m, "error", {{"reason", "Too many channels"}});
        const json broadcast = object_field(config, "broadcast");
        Membership mem;
        // Falls back to ref when the client sent no join_ref; a rejoin replaces the earlier
        // membership and its flags.
        mem.join_ref = m.join_ref.is_null() ? m.ref : m.join_ref;
        mem.self = bool_field(broadcast, "self").value_or(false);
        mem.ack = bool_field(broadcast, "ack").value_or(false);
        c->joined[m.topic] = mem;
        rt_topics[m.topic].insert(c);
        return rt_reply(c, m, "ok", {{"postgres_changes", json::array()}});
    }
    auto joined = c->joined.find(m.topic);
    if (joined == c->joined.end()) {
        // Leaving a topic never joined is still acknowledged.
        if (m.event == "phx_leave") return rt_reply(c, m, "ok", json::object());
        return rt_reply(c, m, "error", {{"reason", "unmatched topic"}});
    }
    if (m.event == "phx_leave") {
        rt_leave(c, m.topic);
        return rt_reply(c, m, "ok", json::object());
    }
    if (m.event == "access_token") {
        // An empty token is ignored; a valid one gets no reply at all, only an invalid one does.
        const std::string token = text_field(m.payload, "access_token").value_or("");
        if (!token.empty() && !token_acceptable(token)) return rt_reply(c, m, "error", {{"reason", "Invalid token"}});
        return;
    }
    if (m.event == "broadcast") {
        // A malformed broadcast is answered only when the member asked for acks; otherwise it is
        // silently ignored.
        if (!m.payload.is_object() || !m.payload.contains("event") || !m.payload["event"].is_string()) {
            if (joined->second.ack) rt_reply(c, m, "error", {{"reason", "invalid broadcast"}});
            return;
        }
        const bool ack = joined->second.ack;
        if (rt_topics.count(m.topic))
            rt_deliver(frame(m.topic, m.payload["event"].get<std::string>(),
                             m.payload.contains("payload") ? m.payload["payload"] : json::object(), binary_payload),
                       c);
        // The ack goes after delivery and only when the push carried a ref.
        if (ack && !m.ref.is_null()) rt_reply(c, m, "ok", json::object());
        return;
    }
    // Presence is acknowledged but not tracked.
    if (m.event == "presence") return rt_reply(c, m, "ok", json::object());
    rt_reply(c, m, "error", {{"reason", "unsupported event"}});
}

// The version is read again from the URI query and falls back to v1 if it does not parse.
// References to the connection and socket are taken here and released in rt_closed; the baseline
// counts make both limits measure from the moment the socket opened.
void RealtimeSurface::rt_open(SoupServerMessage* msg, SoupWebsocketConnection* conn) {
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
    client->socket = G_SOCKET(g_object_ref(soup_server_message_get_socket(msg)));
    if (auto counts = socket_counts(client->socket)) {
        client->read_at_message = counts->read;
        client->acked_at_open = counts->acked;
    }
    RtClient* raw = client.get();
    // Looks at what libsoup has read whenever there is more to read, so a message that
    // never ends is cut off within a read of the limit.
    struct Watch {
        RealtimeSurface* self;
        SoupWebsocketConnection* conn;
    };
    // The watch finds its client by connection on each wakeup rather than holding the RtClient, so
    // once rt_closed has erased the client the source removes itself. incoming_watch is zeroed
    // whenever the source ends itself, so rt_closed never removes an id that is gone.
    raw->incoming_watch = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, g_socket_get_fd(raw->socket), G_IO_IN,
        [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            auto it = w->self->rt_clients.find(w->conn);
            if (it == w->self->rt_clients.end()) return G_SOURCE_REMOVE;
            if (it->second->dropped) {
                it->second->incoming_watch = 0;
                return G_SOURCE_REMOVE;
            }
            w->self->rt_check_incoming(it->second.get());
            if (!it->second->dropped) return G_SOURCE_CONTINUE;
            it->second->incoming_watch = 0;
            return G_SOURCE_REMOVE;
        },
        new Watch{this, conn}, [](gpointer data) { delete static_cast<Watch*>(data); });
    rt_clients[conn] = std::move(client);
    // Both handlers take this as data, which lets rt_closed disconnect them together with
    // g_signal_handlers_disconnect_by_data.
    g_signal_connect(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer self) {
                         static_cast<RealtimeSurface*>(self)->rt_frame(conn, type, message);
                     }),
                     this);
    g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer self) {
                         static_cast<RealtimeSurface*>(self)->rt_closed(conn);
                     }),
                     this);
    (void)raw;
}

// Any exception from decoding or handling is logged and stopped here instead of propagating out of
// the signal callback.
void RealtimeSurface::rt_frame(SoupWebsocketConnection* conn, gint type, GBytes* message) {
    try {
        rt_frame_unguarded(conn, type, message);
    } catch (const std::exception& e) {
        g_printerr("zelkin-backend: realtime message failed: %s\n", e.what());
    } catch (...) {
        g_printerr("zelkin-backend: realtime message failed\n");
    }
}

void RealtimeSurface::rt_frame_unguarded(SoupWebsocketConnection* conn, gint type, GBytes* message) {
    auto it = rt_clients.find(conn);
    if (it == rt_clients.end()) return;
    RtClient* c = it->second.get();
    // A complete message has arrived, so everything read up to now counts as finished for
    // rt_check_incoming.
    if (auto counts = socket_counts(c->socket)) c->read_at_message = counts->read;
    gsize len = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(message, &len));
    const std::string_view frame(data ? data : "", len);
    // Binary frames are decoded the same way whatever version the client chose; text frames follow
    // its version. Frames that fail to decode are ignored without a reply.
    if (type == SOUP_WEBSOCKET_DATA_BINARY) {
        if (auto push = phoenix::decode_binary(frame)) rt_message(c, std::move(push->message), std::move(push->binary_payload));
        return;
    }
    if (auto m = phoenix::decode_text(c->vsn, frame)) rt_message(c, std::move(*m), std::nullopt);
}

void RealtimeSurface::rt_closed(SoupWebsocketConnection* conn) {
    auto it = rt_clients.find(conn);
    if (it == rt_clients.end()) return;
    RtClient* c = it->second.get();
    std::vector<std::string> topics;
    // Topic names are copied first because rt_leave erases from joined.
    for (const auto& [t, m] : c->joined) topics.push_back(t);
    for (const auto& t : topics) rt_leave(c, t);
    if (c->incoming_watch) g_source_remove(c->incoming_watch);
    retire_socket(c->socket);
    g_object_unref(c->socket);
    g_signal_handlers_disconnect_by_data(conn, this);
    g_object_unref(conn);
    // Erased last because c and conn are used above, and erasing destroys the RtClient.
    rt_clients.erase(it);
}

void RealtimeSurface::http_broadcast(SoupServerMessage* msg, Request req, const std::string& rest) {
    // Caller resolution runs before the method check, so a bad key on any method gets the
    // resolver's reply.
    auto who = resolve_caller(req, false);
    if (auto* r = std::get_if<Reply>(&who)) return send(msg, *r);
    if (req.method != "POST") return send(msg, json_reply(405, {{"error", "Method not allowed"}}));
    // What the members get is handed over in one piece, after the worker framed all of it.
    auto delivered = [this](std::vector<Framed> framed) -> Outcome {
        return {Reply{202, "", "", {}}, [this, framed = std::move(framed)] {
                    for (const auto& f : framed) rt_deliver(f, nullptr);
                }};
    };
    if (rest.empty() || rest == "/") {
        return run_in_pool_then(msg, [body = std::move(req.body), delivered](DbSession&) -> Outcome {
            auto parsed = parse_json_input(body);
            if (!parsed.is_object() || !parsed.contains("messages") || !parsed["messages"].is_array())
                return {json_reply(400, {{"error", "Expected an object with a list of messages"}}), {}};
            // Every message is validated before any is framed, so one bad entry rejects the whole
            // batch and nothing is delivered.
            for (const auto& m : parsed["messages"]) {
                if (!m.is_object() || !m.contains("topic") || !m["topic"].is_string() || !m.contains("event") ||
                    !m["event"].is_string())
                    return {json_reply(400, {{"error", "Each message needs a topic and an event"}}), {}};
                if (m.contains("private") && !m["private"].is_boolean())
                    return {json_reply(400, {{"error", "private must be true or false"}}), {}};
                if (bool_field(m, "private").value_or(false))
                    return {json_reply(401, {{"error", "Private channels are not available on this local backend"}}), {}};
            }
            std::vector<Framed> framed;
            for (const auto& m : parsed["messages"])
                framed.push_back(frame("realtime:" + m["topic"].get<std::string>(), m["event"].get<std::string>(),
                                       m.contains("payload") ? m["payload"] : json::object(), std::nullopt));
            return delivered(std::move(framed));
        });
    }
    // /<topic>/events/<event>
    const std::string tail = rest.substr(1);
    // Splits at the first /events/: "/room%201/events/ping" gives topic "room 1" and event "ping",
    // framed for "realtime:room 1". An unescape that returns null becomes empty and is rejected
    // with 400.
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
    // Refused only when private is exactly "true"; any other value is treated as public.
    if (req.query.count("private") && req.query.at("private") == "true")
        return send(msg, json_reply(401, {{"error", "Private channels are not available on this local backend"}}));
    // A raw body becomes the binary payload with a null JSON payload, so frame yields only the v2
    // binary form and only v2 members can receive it.
    const bool raw = starts_with(req.content_type, "application/octet-stream");
    run_in_pool_then(msg, [body = std::move(req.body), raw, t, e, delivered](DbSession&) -> Outcome {
        if (raw) return delivered({frame("realtime:" + t, e, nullptr, body)});
        auto payload = parse_json_input(body);
        if (payload.is_discarded()) return {json_reply(400, {{"error", "Invalid JSON payload"}}), {}};
        return delivered({frame("realtime:" + t, e, payload, std::nullopt)});
    });
}

}  // namespace zelkin::backend
