/*
 * Handles e-mail and password accounts on the database's auth schema through the admin connection:
 * sign-up, the password and refresh-token grants, user lookup, session checks and logout. Both
 * sign_up and token end in session_for, which creates or continues a row in auth.sessions, stores
 * a new refresh token for it and returns a signed access token carrying the session's id.
 * user_of_session only returns the user while that session row exists, and logout deletes session
 * rows, so deleting a session ends it even though tokens already signed for it stay valid until
 * they expire. Every failure goes through auth_error.
 */
#include "auth.hpp"

#include <sodium.h>

#include <chrono>

#include "input.hpp"
#include "jwt.hpp"
#include "pool.hpp"

using json = nlohmann::json;

namespace zelkin::backend {

namespace {

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The user as the database keeps it, shaped like the auth service's user object.
constexpr const char* kUserJson = R"sql(
json_build_object(
  'id', u.id, 'aud', u.aud, 'role', u.role, 'email', u.email, 'phone', coalesce(u.phone, ''),
  'email_confirmed_at', u.email_confirmed_at, 'confirmed_at', u.confirmed_at,
  'last_sign_in_at', u.last_sign_in_at,
  'app_metadata', coalesce(u.raw_app_meta_data, '{}'::jsonb),
  'user_metadata', coalesce(u.raw_user_meta_data, '{}'::jsonb),
  'identities', '[]'::json, 'created_at', u.created_at, 'updated_at', u.updated_at,
  'is_anonymous', u.is_anonymous)
)sql";

// 24 random bytes in base64url give a 32-character refresh token.
std::string random_token() {
    unsigned char raw[24];
    randombytes_buf(raw, sizeof raw);
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Trims spaces, tabs, CR and LF and lowercases ASCII byte by byte; all-whitespace input yields "".
// E-mails are stored and looked up in this form.
std::string lower_trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Requires exactly one '@' with something before and after it, at most 255 bytes and no
// whitespace: "a@b" passes, "@b" and "a@b@c" fail.
bool email_ok(const std::string& e) {
    const auto at = e.find('@');
    return e.size() <= 255 && at != std::string::npos && at > 0 && at + 1 < e.size() && e.find('@', at + 1) == std::string::npos &&
           e.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

// The error body repeats the HTTP status as "code" and carries the machine code as "error_code".
AuthResult auth_error(unsigned status, const std::string& code, const std::string& message) {
    return {status, {{"code", status}, {"error_code", code}, {"msg", message}}};
}

Accounts::Accounts(std::string jwt_secret, std::string base_url)
    : jwt_secret_(std::move(jwt_secret)), issuer_(std::move(base_url) + "/auth/v1") {}

// An empty session_id starts a new session; a non-empty one continues that session only if its row
// still exists. In both cases one statement adds the refresh token tied to the session.
AuthResult Accounts::session_for(DbSession& db, const json& user, const std::string& session_id) {
    PGconn* conn = db.admin();
    if (!conn) return auth_error(503, "unexpected_failure", "Database unavailable");
    const std::string user_id = user["id"].get<std::string>();
    const std::string refresh = random_token();
    const char* params[] = {user_id.c_str(), session_id.c_str(), refresh.c_str()};
    // The session (new, or the refreshed one if it still exists) and its next refresh token, in one statement.
    auto res = take_result(PQexecParams(conn,
                                        "with fresh as (insert into auth.sessions (user_id) select $1::uuid where $2 = '' returning id), "
                                        "s as (select id from fresh union all "
                                        "      select id from auth.sessions where $2 <> '' and id::text = $2), "
                                        "t as (insert into auth.refresh_tokens (token, user_id, session_id) select $3, $1, id from s returning session_id) "
                                        "select session_id::text from t",
                                        3, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return auth_error(500, "unexpected_failure", "Database error saving the session");
    // No row means the session named by session_id was deleted, for example by a logout, so
    // refreshing it fails even though the refresh token itself was valid.
    if (PQntuples(res.get()) != 1) return auth_error(400, "session_not_found", "Session from session_id claim in JWT does not exist");
    const std::string session = PQgetvalue(res.get(), 0, 0);
    const auto now = now_seconds();
    // The access token expires kSessionSeconds after now, and expires_at in the response is that
    // same second.
    const json claims = {{"iss", issuer_},
                         {"sub", user_id},
                         {"aud", "authenticated"},
                         {"exp", now + kSessionSeconds},
                         {"iat", now},
                         {"email", user.value("email", "")},
                         {"phone", ""},
                         {"app_metadata", user.value("app_metadata", json::object())},
                         {"user_metadata", user.value("user_metadata", json::object())},
                         {"role", "authenticated"},
                         {"aal", "aal1"},
                         {"amr", json::array({{{"method", "password"}, {"timestamp", now}}})},
                         {"session_id", session},
                         {"is_anonymous", false}};
    return {200,
            {{"access_token", jwt_sign(claims, jwt_secret_)},
             {"token_type", "bearer"},
             {"expires_in", kSessionSeconds},
             {"expires_at", now + kSessionSeconds},
             {"refresh_token", refresh},
             {"user", user}}};
}

// Creates a user that is confirmed at once and signs it in, so the response is a full session.
AuthResult Accounts::sign_up(DbSession& db, const std::string& body) {
    const auto req = parse_json_input(body);
    if (!req.is_object()) return auth_error(400, "bad_json", "Could not parse request body as JSON");
    const std::string email = lower_trim(text_field(req, "email").value_or(""));
    const std::string password = text_field(req, "password").value_or("");
    if (email.empty()) return auth_error(400, "validation_failed", "Signup requires a valid password");
    if (!email_ok(email)) return auth_error(400, "email_address_invalid", "Unable to validate email address: invalid format");
    // Length is counted in bytes; a password from 6 to 72 bytes is accepted.
    if (password.size() < 6) {
        AuthResult r = auth_error(422, "weak_password", "Password should be at least 6 characters.");
        r.body["weak_password"] = {{"reasons", json::array({"length"})}};
        return r;
    }
    if (password.size() > 72) return auth_error(422, "weak_password", "Password cannot be longer than 72 characters");
    json meta = req.contains("data") && req["data"].is_object() ? req["data"] : json::object();

    // The output string holds the hash together with its salt and parameters, which is why token
    // can check a password against the stored column alone.
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.c_str(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return auth_error(500, "unexpected_failure", "Could not hash the password");

    PGconn* conn = db.admin();
    if (!conn) return auth_error(503, "unexpected_failure", "Database unavailable");
    const std::string meta_text = meta.dump();
    const char* params[] = {email.c_str(), hash, meta_text.c_str()};
    const std::string sql = std::string(
                                "insert into auth.users as u (aud, role, email, encrypted_password, email_confirmed_at, "
                                "raw_app_meta_data, raw_user_meta_data) values ('authenticated', 'authenticated', $1, $2, now(), "
                                "'{\"provider\":\"email\",\"providers\":[\"email\"]}', $3::jsonb) returning ") +
                            kUserJson;
    auto res = take_result(PQexecParams(conn, sql.c_str(), 3, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
        // SQLSTATE 23505 is a unique violation, which is reported as an existing user; every other
        // insert failure is a 500.
        if (state && std::string(state) == "23505") return auth_error(422, "user_already_exists", "User already registered");
        return auth_error(500, "unexpected_failure", "Database error saving new user");
    }
    // The insert returns the user object built by kUserJson, so no second query is needed before
    // opening the session.
    return session_for(db, json::parse(PQgetvalue(res.get(), 0, 0)));
}

// Every grant reads a JSON body and needs the admin connection, even before the grant type is
// checked.
AuthResult Accounts::token(DbSession& db, const std::string& grant_type, const std::string& body) {
    const auto req = parse_json_input(body);
    if (!req.is_object()) return auth_error(400, "bad_json", "Could not parse request body as JSON");
    PGconn* conn = db.admin();
    if (!conn) return auth_error(503, "unexpected_failure", "Database unavailable");

    if (grant_type == "refresh_token") {
        // A refresh token serves once, and only while its session lasts.
        const std::string token = text_field(req, "refresh_token").value_or("");
        const char* params[] = {token.c_str()};
        // Revoking and returning in one update means that of two uses of the same token only one
        // finds a row that is not yet revoked; the other gets refresh_token_not_found.
        auto spent = take_result(PQexecParams(conn,
                                              "update auth.refresh_tokens set revoked = true, updated_at = now() "
                                              "where token = $1 and not revoked returning user_id, session_id::text",
                                              1, nullptr, params, nullptr, nullptr, 0));
        if (PQresultStatus(spent.get()) != PGRES_TUPLES_OK) return auth_error(500, "unexpected_failure", "Database error");
        if (PQntuples(spent.get()) != 1)
            return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        // The new tokens continue the spent token's session rather than opening a new one; a user
        // deleted since then makes the refresh fail.
        AuthResult found = user(db, PQgetvalue(spent.get(), 0, 0));
        if (found.status != 200) return auth_error(400, "user_not_found", "User from sub claim in JWT does not exist");
        return session_for(db, found.body, PQgetvalue(spent.get(), 0, 1));
    }
    if (grant_type != "password") return auth_error(400, "unsupported_grant_type", "unsupported_grant_type");

    const std::string email = lower_trim(text_field(req, "email").value_or(""));
    const std::string password = text_field(req, "password").value_or("");
    const char* params[] = {email.c_str()};
    const std::string sql = std::string("select u.encrypted_password, ") + kUserJson +
                            " from auth.users u where lower(u.email) = $1 and u.deleted_at is null";
    auto res = take_result(PQexecParams(conn, sql.c_str(), 1, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return auth_error(500, "unexpected_failure", "Database error");
    // An unknown e-mail costs the same hash check as a wrong password, so timing tells nothing.
    static const std::string dummy = [] {
        char h[crypto_pwhash_STRBYTES] = {};
        if (crypto_pwhash_str(h, "x", 1, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) return std::string();
        return std::string(h);
    }();
    // A user row whose password column is null counts as not found, and the dummy hash is verified
    // in that case too.
    const bool found = PQntuples(res.get()) == 1 && !PQgetisnull(res.get(), 0, 0);
    const std::string stored = found ? PQgetvalue(res.get(), 0, 0) : dummy;
    const bool match = crypto_pwhash_str_verify(stored.c_str(), password.c_str(), password.size()) == 0;
    if (!found || !match) return auth_error(400, "invalid_credentials", "Invalid login credentials");
    json u = json::parse(PQgetvalue(res.get(), 0, 1));
    const std::string id = u["id"].get<std::string>();
    const char* upd[] = {id.c_str()};
    // The result is freed without being checked, so a failed sign-in timestamp does not fail the
    // sign-in.
    PQclear(PQexecParams(conn, "update auth.users set last_sign_in_at = now() where id = $1::uuid", 1, nullptr, upd, nullptr,
                         nullptr, 0));
    return session_for(db, u);
}

// Missing, deleted and unreadable users all get the same 403.
AuthResult Accounts::user(DbSession& db, const std::string& user_id) {
    PGconn* conn = db.admin();
    if (!conn) return auth_error(503, "unexpected_failure", "Database unavailable");
    const char* params[] = {user_id.c_str()};
    const std::string sql = std::string("select ") + kUserJson + " from auth.users u where u.id::text = $1 and u.deleted_at is null";
    auto res = take_result(PQexecParams(conn, sql.c_str(), 1, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != 1)
        return auth_error(403, "user_not_found", "User from sub claim in JWT does not exist");
    return {200, json::parse(PQgetvalue(res.get(), 0, 0))};
}

AuthResult Accounts::user_of_session(DbSession& db, const json& claims) {
    const std::string sub = text_field(claims, "sub").value_or("");
    const std::string session = text_field(claims, "session_id").value_or("");
    // A token without session_id skips the session check and only needs its user to exist.
    if (!session.empty()) {
        PGconn* conn = db.admin();
        if (!conn) return auth_error(503, "unexpected_failure", "Database unavailable");
        const char* params[] = {session.c_str(), sub.c_str()};
        auto res = take_result(PQexecParams(conn, "select 1 from auth.sessions where id::text = $1 and user_id::text = $2", 2,
                                            nullptr, params, nullptr, nullptr, 0));
        if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return auth_error(500, "unexpected_failure", "Database error");
        if (PQntuples(res.get()) != 1)
            return auth_error(403, "session_not_found", "Session from session_id claim in JWT does not exist");
    }
    return user(db, sub);
}

// Checks the scope first, then confirms that the caller's session still exists before anything is
// deleted.
AuthResult Accounts::logout(DbSession& db, const json& claims, const std::string& scope) {
    if (scope != "global" && scope != "local" && scope != "others")
        return auth_error(400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
    AuthResult who = user_of_session(db, claims);
    if (who.status != 200) return who;
    PGconn* conn = db.admin();
    if (!conn) return auth_error(503, "unexpected_failure", "Database unavailable");
    const std::string sub = text_field(claims, "sub").value_or("");
    const std::string session = text_field(claims, "session_id").value_or("");
    const char* params[] = {sub.c_str(), session.c_str(), scope.c_str()};
    // global deletes every session of the user, local only the token's session, and others every
    // session except it.
    auto res = take_result(PQexecParams(conn,
                                        "delete from auth.sessions where user_id::text = $1 and case $3 "
                                        "when 'local' then id::text = $2 when 'others' then id::text <> $2 else true end",
                                        3, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return auth_error(500, "unexpected_failure", "Database error");
    return {204, nullptr};
}

}  // namespace zelkin::backend
