// Realtime: Phoenix channels over WebSocket (public broadcast channels) and HTTP broadcast.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "phoenix.hpp"
#include "surface.hpp"

namespace zelkin::backend {

class RealtimeSurface : public Surface {
public:
    using Surface::Surface;
    // Before the upgrade: a socket needs one of the project's keys and a protocol version.
    void check_upgrade(SoupServerMessage* msg, GHashTable* query) const;
    void rt_open(SoupServerMessage* msg, SoupWebsocketConnection* conn);
    // POST /realtime/v1/api/broadcast[/<topic>/events/<event>]; rest: the path after .../broadcast.
    // The body is parsed and framed on a worker; the loop only hands the frames to the members.
    void http_broadcast(SoupServerMessage* msg, Request req, const std::string& rest);
    // Closes every open socket (server stopping).
    void close_all();

private:
    struct Membership {
        nlohmann::json join_ref;
        bool self = false;
        bool ack = false;
    };
    struct RtClient {
        SoupWebsocketConnection* conn = nullptr;
        GSocket* socket = nullptr;  // held; the connection's own
        phoenix::Vsn vsn = phoenix::Vsn::v1;
        std::map<std::string, Membership> joined;  // by topic
        // What libsoup holds for the socket, from the kernel's counts: libsoup assembles a
        // message from any number of frames and queues what the client does not read, and
        // tells neither. Bytes read when the last message was complete; bytes handed to send
        // and, when it opened, the bytes the client had acknowledged.
        guint64 read_at_message = 0;
        guint64 handed = 0;
        guint64 acked_at_open = 0;
        guint incoming_watch = 0;
        bool dropped = false;
    };

    // A user broadcast framed once for every kind of member, so delivering it only hands
    // the same bytes to each socket.
    struct Framed {
        std::string topic;
        std::shared_ptr<GBytes> v2_binary;  // null when its fields are too long to frame so
        std::shared_ptr<GBytes> v1_text, v2_text;  // null for raw bytes, which text cannot carry
    };
    static Framed frame(const std::string& topic, const std::string& user_event, const nlohmann::json& payload,
                        const std::optional<std::string>& binary_payload);
    // Delivers to the members of its topic; sender is skipped unless it asked for self.
    void rt_deliver(const Framed& f, RtClient* sender);

    void rt_send_text(RtClient* c, const phoenix::Message& m);
    void rt_reply(RtClient* c, const phoenix::Message& to, const std::string& status, const nlohmann::json& response);
    void rt_leave(RtClient* c, const std::string& topic);
    void rt_message(RtClient* c, phoenix::Message m, std::optional<std::string> binary_payload);
    void rt_frame(SoupWebsocketConnection* conn, gint type, GBytes* message);
    void rt_frame_unguarded(SoupWebsocketConnection* conn, gint type, GBytes* message);
    void rt_closed(SoupWebsocketConnection* conn);
    // Sends a frame unless the client is too far behind, which ends its socket.
    void rt_send(RtClient* c, SoupWebsocketDataType type, GBytes* bytes);
    // Ends a socket that broke a limit; libsoup then reports it closed.
    void rt_drop(RtClient* c, const char* why);
    void rt_check_incoming(RtClient* c);

    std::map<SoupWebsocketConnection*, std::unique_ptr<RtClient>> rt_clients;
    std::map<std::string, std::set<RtClient*>> rt_topics;
};

}  // namespace zelkin::backend
