#pragma once
// The update installer on Linux: the manifest and the download over HTTPS (libcurl), the minisign
// check (libsodium), and installing a per-user archive (libarchive) as a new version folder beside
// the running one, switched to through the `current` link.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/update.hpp"

namespace zelkin::shell {

// Where the running program came from.
struct Installation {
  enum class Kind { PerUser, System, BuildTree };
  Kind kind = Kind::System;
  std::filesystem::path root;        // PerUser: the folder holding the version folders and `current`
  std::filesystem::path executable;  // what to start: PerUser through `current`, else the real path
};

// Version folders hold this empty file; a copy in a folder without it is not a per-user install.
inline constexpr const char* kPerUserMarker = "per-user-install";
inline constexpr const char* kProgramInFolder = "bin/zelkin-laptop";

// Decides from the real path of the running executable.
Installation find_installation(const std::filesystem::path& executable);

struct UpdateSettings {
  std::string endpoint;        // https://…/latest.json
  std::string public_key;      // Base64 of the minisign public-key file
  std::string running_version;
  // Test builds only: a certificate file trusted besides the system's. The shipped program leaves it empty.
  std::string extra_ca_file;
  std::size_t max_manifest_bytes = 1 << 20;
  std::size_t max_download_bytes = std::size_t{256} << 20;
};

// One `update_now`: on success the new version is in place and `restart` has been called with the
// executable to start; on any failure nothing is installed.
UpdateOutcome update_now(const UpdateSettings& settings, const Installation& installation,
                         const std::function<void(const std::filesystem::path&)>& restart);

// Unpacks a verified archive into a fresh version folder under `root` and makes it current, keeping
// the folder `current` pointed to before and removing older ones. Gives the error text, if any.
std::optional<std::string> install_archive(const std::filesystem::path& root, const std::string& version,
                                           const void* archive, std::size_t size);

}  // namespace zelkin::shell
