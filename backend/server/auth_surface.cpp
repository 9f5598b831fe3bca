/*
 * Routes each request under the auth prefix. The caller is resolved first, and health and settings
 * are answered at once. Every other route hands a task to the database pool; that task calls
 * Accounts and wraps the result with auth_reply. Logout and user need a signed-in account, while
 * signup and token do not.
 */
#include "auth_surface.hpp"

#include "input.hpp"

using json = nlohmann::json;

namespace zelkin::backend {

void AuthSurface::handle(SoupServerMessage* msg, Request req, const std::string& rest) {
    // Either a ready reply, which is sent as is, or the caller whose role and claims the account
    // routes check.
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
    // Only a token with the authenticated role and a sub claim counts as an account; any other
    // caller gets the 401 from no_authorization on logout and user.
    const bool account = caller.role == "authenticated" && caller.claims.contains("sub");
    const auto no_authorization = [] {
        return json_reply(401, {{"code", 401}, {"error_code", "no_authorization"}, {"msg", "This endpoint requires a valid Bearer token"}});
    };
    if (rest == "logout" && method == "POST") {
        if (!account) return send(msg, no_authorization());
        // Without a scope query parameter, logout ends every session of the user.
        const std::string scope = req.query.count("scope") ? req.query.at("scope") : "global";
        return run_in_pool(msg, [this, claims = caller.claims, scope](DbSession& s) { return auth_reply(accounts.logout(s, claims, scope)); });
    }
    if (rest == "signup" && method == "POST")
        return run_in_pool(msg, [this, req = std::move(req)](DbSession& s) { return auth_reply(accounts.sign_up(s, req.body)); });
    if (rest == "token" && method == "POST") {
        // A missing grant_type reaches Accounts::token as an empty string, and Accounts decides
        // how to answer it.
        const auto grant = req.query.count("grant_type") ? req.query.at("grant_type") : "";
        return run_in_pool(msg, [this, req = std::move(req), grant](DbSession& s) {
            return auth_reply(accounts.token(s, grant, req.body));
        });
    }
    if (rest == "user" && method == "GET") {
        if (!account) return send(msg, no_authorization());
        return run_in_pool(msg, [this, claims = caller.claims](DbSession& s) { return auth_reply(accounts.user_of_session(s, claims)); });
    }
    // Unknown paths and known paths with another method both end here.
    send(msg, json_reply(404, {{"code", 404}, {"error_code", "not_found"}, {"msg", "Not found"}}));
}

Reply AuthSurface::auth_reply(const AuthResult& a) {
    // Only replies built from Accounts results carry the version header; the 401 and 404 replies
    // built in handle do not.
    Reply r = json_reply(a.status, a.body);
    r.headers.emplace_back("X-Supabase-Api-Version", "2024-01-01");
    return r;
}

}  // namespace zelkin::backend
