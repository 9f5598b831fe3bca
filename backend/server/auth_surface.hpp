// The auth service's routes: /auth/v1/signup, token, user, logout, health, settings.
#pragma once

#include <string>

#include "auth.hpp"
#include "surface.hpp"

namespace zelkin::backend {

class AuthSurface : public Surface {
public:
    AuthSurface(const ServerConfig& cfg, DbPool& pool) : Surface(cfg, pool), accounts(cfg.jwt_secret, cfg.base_url) {}
    // rest: the path after /auth/v1/.
    void handle(SoupServerMessage* msg, Request req, const std::string& rest);

private:
    static Reply auth_reply(const AuthResult& a);

    Accounts accounts;
};

}  // namespace zelkin::backend
