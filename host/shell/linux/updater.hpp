#pragma once
// The update installer on Linux: the manifest and the download over HTTPS (libcurl), the minisign
// check (libsodium), and installing a per-user archive (libarchive) as a new version folder beside
// the running one, switched to through the `current` link.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/update.hpp"

namespace zelkin::shell {

// Where the running program came from.
struct Installation {
  enum class Kind { PerUser, System, BuildTree };
  Kind kind = Kind::System;
  std::filesystem::path root;        // PerUser: the folder holding the version folders and `current`
  std::filesystem::path executable;  // what to start: PerUser through `current`, else the real path
  std::filesystem::path running_folder;  // PerUser: the version folder this process runs from
};

// Version folders hold this empty file; a copy in a folder without it is not a per-user install.
inline constexpr const char* kPerUserMarker = "per-user-install";
inline constexpr const char* kProgramInFolder = "bin/zelkin-laptop";
// Each release's own version, one line.
inline constexpr const char* kVersionInFolder = "share/zelkin-laptop/version";
// Names the version that was switched to but could not be started; it is not installed again.
inline constexpr const char* kDidNotStart = "did-not-start";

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

// One `update_now`: on success the new version is in place (now or by an earlier call while this
// program ran) and `restart` has been called with the executable to start; on any failure nothing
// is installed. One call at a time: another call meanwhile fails at once. A `control` cancelled
// (the program quits) stops the download and keeps `current` where it was.
UpdateOutcome update_now(const UpdateSettings& settings, const Installation& installation, UpdateControl& control,
                         const std::function<void(const std::filesystem::path&)>& restart);

// Unpacks a verified archive into a fresh version folder under `root`, flushes it to disk and makes
// it current, keeping the folder `current` pointed to before and removing older ones. Gives the
// error text, if any.
std::optional<std::string> install_archive(const std::filesystem::path& root, const std::string& version,
                                           const void* archive, std::size_t size,
                                           const UpdateControl* control = nullptr);

// Starts the version `current` leads to in place of this process, with `arguments` after the
// program's name. When it cannot be started, `current` goes back to the folder this process runs
// from, the version that failed is noted so that it is not installed again, and this version
// starts instead. Returns only when nothing could be started, with why.
std::string exec_installed(const Installation& installation, const std::vector<std::string>& arguments);

}  // namespace zelkin::shell
