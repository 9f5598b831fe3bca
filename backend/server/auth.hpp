// A minimal stand-in for the hosted auth service: e-mail accounts with
// password hashes, sessions kept in the database with HS256 access tokens and
// single-use refresh tokens, enough for supabase-js's signUp,
// signInWithPassword, refreshSession, getUser and signOut.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelkin::backend {

class DbSession;

struct AuthResult {
    unsigned status = 200;
    nlohmann::json body;
};

class Accounts {
public:
    Accounts(std::string jwt_secret, std::string base_url);
    AuthResult sign_up(DbSession& db, const std::string& body);
    AuthResult token(DbSession& db, const std::string& grant_type, const std::string& body);
    AuthResult user(DbSession& db, const std::string& user_id);
    // The user of an access token's claims, refused once the token's session has ended.
    AuthResult user_of_session(DbSession& db, const nlohmann::json& claims);
    // Ends sessions of the token's user: "global" all, "local" the token's own, "others" all but it.
    AuthResult logout(DbSession& db, const nlohmann::json& claims, const std::string& scope);

    static constexpr int kSessionSeconds = 3600;

private:
    // A new session for the user (session_id empty) or the next tokens of one (a refresh).
    AuthResult session_for(DbSession& db, const nlohmann::json& user, const std::string& session_id = "");
    std::string jwt_secret_;
    std::string issuer_;
};

// Auth error body as the hosted service writes it.
AuthResult auth_error(unsigned status, const std::string& code, const std::string& message);

}  // namespace zelkin::backend
