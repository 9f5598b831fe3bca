// The update installer on Windows: the manifest and the installer over HTTPS (WinHTTP), the
// minisign check of the installer with the compiled-in key, and starting the verified installer in
// its progress-only mode, which puts the new version in place and starts the program again.
#pragma once

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/update.hpp"

namespace zelkin::shell::windows {

// The key this build looks for in the manifest's "platforms".
inline constexpr const char* kWindowsUpdatePlatform = "windows-x86_64";

// The installer's own switches: progress shown and nothing asked; start the program when done;
// start it with its window hidden.
inline constexpr const wchar_t* kInstallerPassive = L"/PASSIVE";
inline constexpr const wchar_t* kInstallerRun = L"/RUN";
inline constexpr const wchar_t* kInstallerRunHidden = L"/HIDDEN";

struct UpdateSettings {
  std::string endpoint;  // https://…/latest.json
  std::string public_key;  // Base64 of the minisign public-key file
  std::string running_version;
  // Where installers are downloaded to; each download gets a fresh folder inside it.
  std::filesystem::path download_folder;
  // Test builds only: a certificate trusted besides the system's (the server's own certificate or
  // the one that signed it). The shipped program leaves it empty.
  std::string extra_ca_file;
  std::size_t max_manifest_bytes = 1 << 20;
  std::size_t max_download_bytes = std::size_t{256} << 20;
};

// The downloaded installer whose signature checked. The file stays open, shared for reading only,
// until the object goes: nothing can change it between the check and its start.
class VerifiedInstaller {
 public:
  VerifiedInstaller(std::filesystem::path path, std::string version, HANDLE held);
  ~VerifiedInstaller();
  VerifiedInstaller(const VerifiedInstaller&) = delete;
  VerifiedInstaller& operator=(const VerifiedInstaller&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& version() const { return version_; }

 private:
  std::filesystem::path path_;
  std::string version_;
  HANDLE held_;
};

// One `update_now`: checks the endpoint and, when a newer version is offered for windows-x86_64,
// downloads its installer, checks its signature and that the signature's trusted comment names the
// offered version and file, and hands the verified installer to `ready` (on this thread) before
// giving Installed. Nothing is started here: the caller starts it with `start_installer` once the
// page says no zelk in runs, and then ends. On any failure nothing is kept. One call at a time;
// a cancelled `control` (the program quits) stops the download.
UpdateOutcome update_now(const UpdateSettings& settings, UpdateControl& control,
                         const std::function<void(std::shared_ptr<VerifiedInstaller>)>& ready);

// Starts the installer in its progress-only mode, told to start the program again (hidden when
// `start_hidden`). It waits for this program to end before replacing it. Gives why it could not start.
std::optional<std::string> start_installer(const VerifiedInstaller& installer, bool start_hidden);

// Where the shipped program keeps downloaded installers: the user's local application data joined
// with the application identifier, then "updates". Empty when the system does not say.
std::filesystem::path default_download_folder(const std::wstring& application_id);

}  // namespace zelkin::shell::windows
