// A minimal stand-in for the hosted auth service: e-mail accounts with
// password hashes, sessions as HS256 tokens, enough for supabase-js's
// signUp, signInWithPassword, refreshSession and getUser.
#pragma once

#include <map>
#include <mutex>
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

    static constexpr int kSessionSeconds = 3600;

private:
    AuthResult session_for(const nlohmann::json& user);
    std::string jwt_secret_;
    std::string issuer_;
    std::mutex mu_;
    std::map<std::string, std::string> refresh_tokens_;  // token → user id, for this run
};

// Auth error body as the hosted service writes it.
AuthResult auth_error(unsigned status, const std::string& code, const std::string& message);

}  // namespace zelkin::backend
