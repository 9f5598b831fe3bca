// The storage service's routes: signed uploads, and downloads by policy or signed address.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "storage.hpp"
#include "surface.hpp"

namespace zelkin::backend {

class StorageSurface : public Surface {
public:
    using Surface::Surface;
    // rest: the path after /storage/v1/.
    void handle(SoupServerMessage* msg, Request req, const std::string& rest);

    struct UploadGrant {
        ObjectKey key;
        std::string owner;          // the token's "owner", recorded with the object
        std::optional<bool> upsert; // the token's "upsert", when it has one
    };

    // The object and token of an upload to a signed address. Runs before the body is read
    // (early) and again with it, so a bad token never makes the server take in a body.
    std::variant<UploadGrant, Reply> check_upload(const std::string& rest, const std::map<std::string, std::string>& query) const;

private:
    std::filesystem::path storage_root() const { return std::filesystem::path(cfg.data_dir) / "storage"; }
    static std::optional<Reply> check_object_token(const std::string& token, const ObjectKey& key, const std::string& secret);
    static std::optional<FormPart> form_file(SoupServerMessage* msg);
    static Reply object_not_found();
    static std::optional<Reply> check_read_policy(DbSession& s, const Caller& caller, const ObjectKey& key);
    Reply write_object(DbSession& s, const ObjectKey& key, const std::string& owner, const std::string& content,
                       const std::string& content_type, bool upsert) const;
    Reply read_object(const ObjectKey& key) const;
};

}  // namespace zelkin::backend
