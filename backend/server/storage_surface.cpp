/*
 * Routes storage requests to three paths: uploads to a signed address, downloads with a signed
 * token, and downloads checked against the catalogue's row policies. Each route parses the key and
 * checks the token on the loop thread, then hands database and file work to a pool worker through
 * run_in_pool, whose reply comes back to the loop. An upload records its storage.objects row
 * inside a transaction before the file is renamed into place under storage_root, so a refused row
 * leaves no file behind. Reads only open files under that same root.
 */
#include "storage_surface.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "input.hpp"
#include "jwt.hpp"
#include "pool.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace zelkin::backend {

void StorageSurface::handle(SoupServerMessage* msg, Request req, const std::string& rest) {
    const std::string& method = req.method;
    // Order matters: the signed routes also start with "object/", so they are tried before the
    // general read route. A GET to "object/upload/sign/b/x" falls through to the general route and
    // is read as bucket "upload".
    if (starts_with(rest, "object/upload/sign/") && (method == "PUT" || method == "POST")) {
        // check_upload also runs earlier, before the body is read; here it runs again, and its
        // refusal reply is sent unchanged.
        auto grant = check_upload(rest, req.query);
        if (auto* refused = std::get_if<Reply>(&grant)) return send(msg, *refused);
        UploadGrant g = std::get<UploadGrant>(std::move(grant));
        std::string content;
        std::string content_type = req.content_type;
        // For a multipart body, the chosen file part's bytes and its own Content-Type replace the
        // request's. Any other body is stored raw, under the request's Content-Type.
        if (starts_with(req.content_type, "multipart/form-data")) {
            auto part = form_file(msg);
            // Also reached when libsoup cannot parse the body as multipart at all.
            if (!part) return send(msg, storage_error(400, "InvalidRequest", "The form holds no file"));
            content = std::move(part->body);
            content_type = part->content_type;
        } else {
            content = std::move(req.body);
        }
        // The token decides, as on the hosted service; a token without the claim leaves it to x-upsert.
        const bool upsert = g.upsert.value_or(req.headers.count("x-upsert") && req.headers.at("x-upsert") == "true");
        // The grant, content and type are captured by value so they outlive this call. `this` is
        // captured too, so the surface must outlive the queued job.
        return run_in_pool(msg, [this, g = std::move(g), content = std::move(content), content_type, upsert](DbSession& s) {
            return write_object(s, g.key, g.owner, content, content_type, upsert);
        });
    }
    if (method == "GET" && starts_with(rest, "object/sign/")) {
        // For example, "object/sign/avatars/u1/a.png" yields bucket "avatars" and path "u1/a.png".
        auto key = parse_object_key(rest.substr(strlen("object/sign/")));
        if (!key) return send(msg, storage_error(400, "InvalidKey", "Invalid key"));
        auto tok = req.query.find("token");
        if (tok == req.query.end() || tok->second.empty())
            return send(msg, storage_error(400, "Error", "querystring must have required property 'token'"));
        // Download tokens are verified with the project's JWT secret, while upload tokens use
        // cfg.upload_key, so an upload token fails here.
        if (auto bad = check_object_token(tok->second, *key, cfg.jwt_secret)) return send(msg, *bad);
        // No policy check follows: a valid token whose url claim matches is enough to read the
        // object.
        return run_in_pool(msg, [this, key = *key](DbSession&) { return read_object(key); });
    }
    if (method == "GET" && starts_with(rest, "object/")) {
        std::string tail = rest.substr(strlen("object/"));
        // "object/authenticated/b/p" and "object/b/p" therefore name the same object.
        if (starts_with(tail, "authenticated/")) tail = tail.substr(strlen("authenticated/"));
        auto key = parse_object_key(tail);
        if (!key) return send(msg, storage_error(400, "InvalidKey", "Invalid key"));
        // false asks for storage-style refusals rather than PostgREST-style ones.
        auto who = resolve_caller(req, false);
        if (auto* r = std::get_if<Reply>(&who)) return send(msg, *r);
        Caller caller = std::get<Caller>(who);
        // The service role reads everything; other callers what the storage.objects policies show them.
        return run_in_pool(msg, [this, key = *key, caller = std::move(caller)](DbSession& s) {
            if (caller.role != "service_role") {
                // The policy check runs on the worker because it needs a database session.
                if (auto refused = check_read_policy(s, caller, key)) return *refused;
            }
            return read_object(key);
        });
    }
    // Every other method and path, for example a DELETE, ends here.
    send(msg, storage_error(404, "not_found", "Route not found"));
}


// The object and token of an upload to a signed address. Runs before the body is read
// (early) and again with it, so a bad token never makes the server take in a body.
std::variant<StorageSurface::UploadGrant, Reply> StorageSurface::check_upload(const std::string& rest, const std::map<std::string, std::string>& query) const {
    // Precondition: rest starts with "object/upload/sign/". handle checks this before calling; a
    // shorter string would make substr throw.
    auto key = parse_object_key(rest.substr(strlen("object/upload/sign/")));
    if (!key) return storage_error(400, "InvalidKey", "Invalid key");
    auto tok = query.find("token");
    if (tok == query.end() || tok->second.empty())
        return storage_error(400, "Error", "querystring must have required property 'token'");
    // Upload tokens have a key of their own: no other token opens an upload, and an
    // upload token opens nothing else.
    auto result = jwt_verify(tok->second, cfg.upload_key, now_seconds(), true);
    // An expired token and any other failure get different error codes, so a client can tell the
    // two apart.
    if (!result.claims)
        return result.failure == JwtFailure::expired ? storage_error(400, "ExpiredSignature", "The signature has expired")
                                                     : storage_error(400, "InvalidJWT", "invalid signature");
    // The url claim is compared with the cleaned key. An address "b//x/" thus matches a token for
    // "b/x", and a token without a url claim never matches.
    if (text_field(*result.claims, "url") != key->full())
        return storage_error(400, "InvalidSignature", "The url do not match the signature");
    // A missing owner becomes "", which write_object stores as NULL. A missing upsert claim stays
    // unset, so handle falls back to the x-upsert header.
    return UploadGrant{*key, text_field(*result.claims, "owner").value_or(""), bool_field(*result.claims, "upsert")};
}

std::optional<Reply> StorageSurface::check_object_token(const std::string& token, const ObjectKey& key, const std::string& secret) {
    auto result = jwt_verify(token, secret, now_seconds(), true);
    if (!result.claims) {
        // Unlike uploads, both failures share the InvalidJWT code and differ only in the message.
        return storage_error(400, "InvalidJWT",
                             result.failure == JwtFailure::expired ? "jwt expired" : "invalid signature");
    }
    if (text_field(*result.claims, "url") != key.full())
        return storage_error(400, "InvalidSignature", "The url do not match the signature");
    return std::nullopt;
}

// The whole request body is flattened into one buffer and split into parts.
std::optional<FormPart> StorageSurface::form_file(SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    SoupMultipart* mp = soup_multipart_new_from_message(soup_server_message_get_request_headers(msg), bytes);
    g_bytes_unref(bytes);
    if (!mp) return std::nullopt;
    std::vector<FormPart> parts;
    for (int i = 0; i < soup_multipart_get_length(mp); ++i) {
        SoupMessageHeaders* ph = nullptr;
        GBytes* pb = nullptr;
        // A part libsoup cannot hand out is skipped rather than failing the form.
        if (!soup_multipart_get_part(mp, i, &ph, &pb)) continue;
        FormPart part;
        char* disposition = nullptr;
        GHashTable* params = nullptr;
        // A part without a Content-Disposition keeps an empty name and no filename, so
        // upload_file_part treats it as the unnamed part.
        if (soup_message_headers_get_content_disposition(ph, &disposition, &params)) {
            if (auto* n = static_cast<const char*>(g_hash_table_lookup(params, "name"))) part.name = n;
            if (auto* f = static_cast<const char*>(g_hash_table_lookup(params, "filename"))) part.filename = f;
            g_free(disposition);
            g_hash_table_destroy(params);
        }
        part.content_type = header_value(ph, "Content-Type");
        gsize len = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(pb, &len));
        // An empty part can yield null data; "" with length 0 then gives an empty body.
        part.body.assign(data ? data : "", len);
        parts.push_back(std::move(part));
    }
    soup_multipart_free(mp);
    const FormPart* file = upload_file_part(parts);
    if (!file) return std::nullopt;
    // The chosen part is copied out, because the parts vector ends with this call.
    return *file;
}

Reply StorageSurface::object_not_found() {
    // The HTTP status is 400 while the body says "404". The policy check reuses this reply, so a
    // hidden object looks the same as a missing one.
    return json_reply(400, {{"statusCode", "404"}, {"error", "not_found"}, {"message", "Object not found"}});
}

// Whether the caller's role, with its claims, may see the object's row under row level security.
std::optional<Reply> StorageSurface::check_read_policy(DbSession& s, const Caller& caller, const ObjectKey& key) {
    // This uses the api connection, where the role set below applies, not the admin connection
    // that write_object uses.
    PGconn* conn = s.api();
    if (!conn) return storage_error(503, "DatabaseError", "Database unavailable");
    const std::string claims = caller.claims.dump();
    // The role and the claims travel as bound parameters, never spliced into the SQL.
    const char* settings[] = {caller.role.c_str(), claims.c_str()};
    const char* lookup[] = {key.bucket.c_str(), key.path.c_str()};
    auto begin = take_result(PQexec(conn, "begin"));
    // With is_local true, both settings last only until the transaction ends.
    auto set = take_result(PQexecParams(conn, "select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)",
                                        2, nullptr, settings, nullptr, nullptr, 0));
    auto row = take_result(PQexecParams(conn, "select 1 from storage.objects where bucket_id = $1 and name = $2", 2,
                                        nullptr, lookup, nullptr, nullptr, 0));
    // The rollback runs before any result is checked, so every path ends the transaction and the
    // pooled connection drops the caller's role.
    PQclear(PQexec(conn, "rollback"));
    // If the role cannot be set (an unknown role, say), the read is refused with 403.
    if (PQresultStatus(set.get()) != PGRES_TUPLES_OK) return storage_error(403, "Unauthorized", "Not allowed");
    // A row hidden by policy gives zero rows and the same reply as a missing object.
    if (PQresultStatus(row.get()) != PGRES_TUPLES_OK || PQntuples(row.get()) == 0) return object_not_found();
    return std::nullopt;
}

// Writes an object as the storage service does: the catalogue row first, in a
// transaction, so that the database's triggers can refuse the write (a spent upload
// grant, say) before the file is in place; the file then replaces the old one
// atomically and the transaction commits.
Reply StorageSurface::write_object(DbSession& s, const ObjectKey& key, const std::string& owner, const std::string& content,
                   const std::string& content_type, bool upsert) const {
    PGconn* db = s.admin();
    if (!db) return storage_error(503, "DatabaseError", "Database unavailable");
    auto rollback = [&] { PQclear(PQexec(db, "rollback")); };
    // The bucket must be declared (by a migration), as on the hosted service.
    {
        const char* params[] = {key.bucket.c_str()};
        // A NULL file_size_limit becomes -1, which the check below reads as no limit.
        auto res = take_result(PQexecParams(db, "select coalesce(file_size_limit, -1) from storage.buckets where id = $1", 1,
                                            nullptr, params, nullptr, nullptr, 0));
        if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return storage_error(503, "DatabaseError", "Database unavailable");
        if (PQntuples(res.get()) == 0) return json_reply(400, {{"statusCode", "404"}, {"error", "Bucket not found"}, {"message", "Bucket not found"}});
        const long long limit = std::atoll(PQgetvalue(res.get(), 0, 0));
        // For example, with a limit of 10, an 11-byte body is refused and 10 bytes pass.
        if (limit >= 0 && content.size() > static_cast<unsigned long long>(limit))
            return json_reply(400, {{"statusCode", "413"}, {"error", "Payload too large"},
                                    {"message", "The object exceeded the maximum allowed size"}});
    }
    const fs::path target = storage_root() / key.bucket / key.path;
    std::error_code ec;
    // This fails when a parent component is an existing file, for example storing "b/a/x" while
    // object "b/a" exists.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return storage_error(400, "InvalidKey", "The object path clashes with an existing object");
    // This covers the reverse case: storing "b/a" while "b/a/x" exists makes "b/a" a folder.
    if (fs::is_directory(target, ec)) return storage_error(400, "InvalidKey", "The object path clashes with a folder");
    // The temporary file sits in the target's own folder so the later rename stays within one
    // filesystem. random_hex(8) gives 16 hex characters.
    const fs::path tmp = target.parent_path() / (".upload-" + random_hex(8));
    {
        // O_EXCL makes a name clash fail instead of overwriting another upload's temporary file.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return storage_error(500, "InternalError", "Cannot store the object");
        size_t off = 0;
        bool ok = true;
        // The loop resumes after short writes. A zero or negative return counts as failure, so the
        // loop cannot spin.
        while (off < content.size()) {
            const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
            if (n <= 0) { ok = false; break; }
            off += static_cast<size_t>(n);
        }
        // fsync before the rename, so the data is on disk before the target name points at it.
        if (ok && ::fsync(fd) != 0) ok = false;
        ::close(fd);
        if (!ok) {
            fs::remove(tmp, ec);
            return storage_error(500, "InternalError", "Cannot store the object");
        }
    }
    // fail undoes both the transaction and the temporary file. It is only used once the temporary
    // file exists.
    auto fail = [&](Reply r) {
        rollback();
        fs::remove(tmp, ec);
        return r;
    };
    if (PQresultStatus(take_result(PQexec(db, "begin")).get()) != PGRES_COMMAND_OK)
        return fail(storage_error(503, "DatabaseError", "Database unavailable"));
    // The catalogue row that read policies and triggers see.
    const json metadata = {{"size", content.size()}, {"mimetype", content_type.empty() ? "application/octet-stream" : content_type}};
    const std::string metadata_text = metadata.dump();
    const char* params[] = {key.bucket.c_str(), key.path.c_str(), metadata_text.c_str(), owner.c_str()};
    // nullif turns an empty owner into NULL. Without upsert, a second write of the same key hits
    // the unique constraint.
    const char* sql = upsert ? "insert into storage.objects (bucket_id, name, metadata, owner_id) values ($1, $2, $3::jsonb, nullif($4, '')) "
                               "on conflict (bucket_id, name) do update set metadata = excluded.metadata, "
                               "owner_id = excluded.owner_id, updated_at = now() returning id"
                             : "insert into storage.objects (bucket_id, name, metadata, owner_id) values ($1, $2, $3::jsonb, nullif($4, '')) "
                               "returning id";
    auto row = take_result(PQexecParams(db, sql, 4, nullptr, params, nullptr, nullptr, 0));
    // Success means exactly one returned id. Any other result is classified by its SQLSTATE.
    if (PQresultStatus(row.get()) != PGRES_TUPLES_OK || PQntuples(row.get()) != 1) {
        const char* state = PQresultErrorField(row.get(), PG_DIAG_SQLSTATE);
        const std::string code = state ? state : "";
        // 23505 is PostgreSQL's unique violation, 42501 insufficient privilege, and P0001 an
        // exception raised by a trigger or function.
        if (code == "23505") return fail(json_reply(400, {{"statusCode", "409"}, {"error", "Duplicate"}, {"message", "The resource already exists"}}));
        if (code == "42501" || code == "P0001")
            return fail(json_reply(403, {{"statusCode", "403"}, {"error", "Unauthorized"},
                                         {"message", "new row violates row-level security policy"}}));
        return fail(storage_error(500, "DatabaseError", "Cannot record the object"));
    }
    const std::string id = PQgetvalue(row.get(), 0, 0);
    // The rename replaces any existing file at the target atomically, while the transaction is
    // still open.
    fs::rename(tmp, target, ec);
    if (ec) return fail(storage_error(500, "InternalError", "Cannot store the object"));
    if (PQresultStatus(take_result(PQexec(db, "commit")).get()) != PGRES_COMMAND_OK)
        return storage_error(500, "DatabaseError", "Cannot record the object");
    // Key is the full "bucket/path", for example "b/x".
    return json_reply(200, {{"Key", key.full()}, {"Id", id}});
}

Reply StorageSurface::read_object(const ObjectKey& key) const {
    const fs::path target = storage_root() / key.bucket / key.path;
    std::ifstream in(target, std::ios::binary);
    std::error_code ec;
    // A failed open and a target that is not a regular file, such as a folder, both answer not
    // found.
    if (!in || !fs::is_regular_file(target, ec)) return object_not_found();
    std::stringstream ss;
    // The whole file is read into memory as the reply body.
    ss << in.rdbuf();
    Reply r;
    // The reply always uses application/octet-stream, whatever mimetype the catalogue row holds.
    r.content_type = "application/octet-stream";
    r.body = ss.str();
    return r;
}

}  // namespace zelkin::backend
