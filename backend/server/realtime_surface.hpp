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
    void http_broadcast(SoupServerMessage* msg, const Request& req, const std::string& rest);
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
        phoenix::Vsn vsn = phoenix::Vsn::v1;
        std::map<std::string, Membership> joined;  // by topic
    };

    void rt_send_text(RtClient* c, const phoenix::Message& m);
    void rt_reply(RtClient* c, const phoenix::Message& to, const std::string& status, const nlohmann::json& response);
    // Delivers a user broadcast to the members of a topic; sender is skipped unless it asked for self.
    void rt_broadcast(const std::string& topic, const std::string& user_event, const nlohmann::json& payload,
                      const std::optional<std::string>& binary_payload, RtClient* sender);
    void rt_leave(RtClient* c, const std::string& topic);
    void rt_message(RtClient* c, phoenix::Message m, std::optional<std::string> binary_payload);
    void rt_frame(SoupWebsocketConnection* conn, gint type, GBytes* message);
    void rt_frame_unguarded(SoupWebsocketConnection* conn, gint type, GBytes* message);
    void rt_closed(SoupWebsocketConnection* conn);

    std::map<SoupWebsocketConnection*, std::unique_ptr<RtClient>> rt_clients;
    std::map<std::string, std::set<RtClient*>> rt_topics;
};

}  // namespace zelkin::backend
