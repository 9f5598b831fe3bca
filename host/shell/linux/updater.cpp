#include "shell/linux/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "shell/archive_paths.hpp"
#include "shell/minisign.hpp"
#include "shell/update_manifest.hpp"

namespace zelkin::shell {

namespace fs = std::filesystem;

Installation find_installation(const fs::path& executable) {
  Installation found;
  std::error_code error;
  fs::path real = fs::canonical(executable, error);
  if (error) real = executable;
  found.executable = real;
  if (fs::exists(real.parent_path().parent_path() / "CMakeCache.txt", error)) {
    found.kind = Installation::Kind::BuildTree;
    return found;
  }
  // <root>/<version>/bin/zelkin-laptop, with <root>/current leading to <version>.
  fs::path version_folder = real.parent_path().parent_path();
  fs::path root = version_folder.parent_path();
  fs::path current = fs::canonical(root / "current", error);
  if (!error && current == version_folder && fs::exists(version_folder / kPerUserMarker, error)) {
    found.kind = Installation::Kind::PerUser;
    found.root = root;
    found.executable = root / "current" / kProgramInFolder;
  }
  return found;
}

namespace {

struct Download {
  std::vector<std::uint8_t> bytes;
  std::size_t limit;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  std::size_t n = size * count;
  if (n > d->limit - d->bytes.size()) {
    d->too_large = true;
    return 0;  // stops the transfer
  }
  d->bytes.insert(d->bytes.end(), data, data + n);
  return n;
}

bool https_address(std::string_view url) {
  if (url.substr(0, 8) != "https://") return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

struct Fetched {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// GET over HTTPS only (redirects included), with time limits and a size limit.
std::optional<std::string> fetch(const std::string& url, const UpdateSettings& settings, std::size_t limit,
                                 long total_seconds, const char* what, Fetched& out) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::string("the ") + what + " could not be requested";
  Download download{{}, limit};
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string agent = "zelkin-laptop/" + settings.running_version;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, total_seconds);
  // A stalled transfer ends long before the overall limit.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 512L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  if (!settings.extra_ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.extra_ca_file.c_str());
  CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  if (download.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::string("the ") + what + " is larger than " + std::to_string(limit) + " bytes";
  }
  if (code != CURLE_OK) {
    std::string reason = error_text[0] ? error_text : curl_easy_strerror(code);
    return std::string("the ") + what + " could not be fetched: " + reason;
  }
  out.body = std::move(download.bytes);
  return std::nullopt;
}

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(device());
}

void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
}

std::string archive_problem(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? text : fallback;
}

// Copies the archive into `into` (a fresh, empty folder), refusing anything that could land outside it.
std::optional<std::string> unpack(const void* data, std::size_t size, const fs::path& into) {
  archive* reader = archive_read_new();
  archive_read_support_filter_all(reader);
  archive_read_support_format_tar(reader);
  archive* writer = archive_write_disk_new();
  // Never through a link already written, never "..": the checks below already refuse them; these
  // are a second guard inside libarchive itself.
  archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                             ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::optional<std::string> problem;
  if (archive_read_open_memory(reader, data, size) != ARCHIVE_OK) {
    problem = "the update archive cannot be read: " + archive_problem(reader, "unknown format");
  }
  archive_entry* entry = nullptr;
  while (!problem) {
    int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      problem = "the update archive is damaged: " + archive_problem(reader, "bad entry");
      break;
    }
    const char* raw_path = archive_entry_pathname(entry);
    auto path = safe_archive_path(raw_path ? raw_path : "");
    if (!path) {
      problem = std::string("the update archive has an entry outside its folder: ") + (raw_path ? raw_path : "");
      break;
    }
    auto type = archive_entry_filetype(entry);
    if (path->empty()) {
      // "./": the folder itself, which exists already.
      if (type == AE_IFDIR && !archive_entry_hardlink(entry)) continue;
      problem = "the update archive has an entry outside its folder: " + std::string(raw_path);
      break;
    }
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = safe_archive_path(hardlink);
      if (!target || target->empty()) {
        problem = std::string("the update archive has a link outside its folder: ") + *path;
        break;
      }
      archive_entry_set_hardlink(entry, (into / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*path, target)) {
        problem = std::string("the update archive has a link outside its folder: ") + *path;
        break;
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      problem = std::string("the update archive has an entry that is neither file, folder nor link: ") + *path;
      break;
    }
    archive_entry_set_pathname(entry, (into / *path).c_str());
    // No set-id bits or writable-by-others files from a download.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(writer, entry) != ARCHIVE_OK) {
      problem = "the update could not be written: " + archive_problem(writer, "write failed");
      break;
    }
    const void* block = nullptr;
    size_t block_size = 0;
    la_int64_t offset = 0;
    while ((status = archive_read_data_block(reader, &block, &block_size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer, block, block_size, offset) != ARCHIVE_OK) {
        problem = "the update could not be written: " + archive_problem(writer, "write failed");
        break;
      }
    }
    if (!problem && status != ARCHIVE_EOF) problem = "the update archive is damaged: " + archive_problem(reader, "bad data");
    if (!problem && archive_write_finish_entry(writer) != ARCHIVE_OK) {
      problem = "the update could not be written: " + archive_problem(writer, "write failed");
    }
  }
  if (!problem && archive_write_close(writer) != ARCHIVE_OK) {
    problem = "the update could not be written: " + archive_problem(writer, "write failed");
  }
  archive_write_free(writer);
  archive_read_free(reader);
  return problem;
}

// After unpacking, every link must still resolve inside the folder, whatever other links it passes.
std::optional<std::string> links_escape(const fs::path& folder) {
  std::error_code error;
  const fs::path base = fs::canonical(folder, error);
  if (error) return "the unpacked update cannot be checked";
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_symlink(error)) continue;
    fs::path resolved = fs::weakly_canonical(it->path(), error);
    if (error) return "the unpacked update cannot be checked";
    auto [end, ignored] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    if (end != base.end()) {
      return "the update archive has a link outside its folder: " + fs::relative(it->path(), folder).string();
    }
  }
  if (error) return "the unpacked update cannot be checked";
  return std::nullopt;
}

bool is_version_folder(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.is_directory(error) && !entry.is_symlink(error) && parse_semver(entry.path().filename().string());
}

std::mutex install_mutex;

}  // namespace

std::optional<std::string> install_archive(const fs::path& given_root, const std::string& version,
                                           const void* archive, std::size_t size) {
  if (!parse_semver(version)) return "the offered version cannot name a folder";
  std::error_code error;
  const fs::path root = fs::canonical(given_root, error);
  if (error) return "the installation folder cannot be found: " + error.message();
  const fs::path incoming = root / (".incoming-" + random_suffix());
  if (!fs::create_directory(incoming, error) || error) return "the update cannot be unpacked: " + error.message();
  auto fail = [&](std::string text) -> std::optional<std::string> {
    remove_quietly(incoming);
    return text;
  };
  if (auto problem = unpack(archive, size, incoming)) return fail(*problem);
  if (auto problem = links_escape(incoming)) return fail(*problem);
  struct stat program {};
  if (::lstat((incoming / kProgramInFolder).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      !(program.st_mode & S_IXUSR)) {
    return fail("the update archive does not hold the program (bin/zelkin-laptop)");
  }
  {
    FILE* marker = std::fopen((incoming / kPerUserMarker).c_str(), "wb");
    if (!marker || std::fclose(marker) != 0) return fail("the update could not be written: no space for its marker");
  }

  const fs::path target = root / version;
  const fs::path previous = fs::canonical(root / "current", error);
  if (error) return fail("the running version's folder cannot be found: " + error.message());
  if (previous == target) return fail("the offered version is already installed");
  if (fs::exists(target, error)) {
    // Left by an update that never switched over; replaced whole.
    const fs::path aside = root / (".stale-" + random_suffix());
    fs::rename(target, aside, error);
    if (error) return fail("an older copy of the update cannot be moved aside: " + error.message());
    remove_quietly(aside);
  }
  fs::rename(incoming, target, error);
  if (error) return fail("the update cannot be put in place: " + error.message());

  // rename() over the old link replaces it in one step: `current` is never missing.
  const fs::path link = root / (".current-" + random_suffix());
  fs::create_directory_symlink(version, link, error);
  if (!error) fs::rename(link, root / "current", error);
  if (error) {
    remove_quietly(link);
    remove_quietly(target);
    return "the update cannot be switched to: " + error.message();
  }

  // One step back stays possible: the folder that was current is kept, older ones go.
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const fs::path path = entry.path();
    if (path == target || path == previous) continue;
    if (is_version_folder(entry)) remove_quietly(path);
  }
  return std::nullopt;
}

UpdateOutcome update_now(const UpdateSettings& settings, const Installation& installation,
                         const std::function<void(const fs::path&)>& restart) {
  // Opening the installer: settings and installation kind.
  if (settings.endpoint.empty() || settings.public_key.empty()) {
    return UpdateOutcome::failed("updates are not configured in this build");
  }
  if (!https_address(settings.endpoint)) return UpdateOutcome::failed("the update address is not an https address");
  switch (installation.kind) {
    case Installation::Kind::System:
      return UpdateOutcome::failed(
          "this copy is installed system-wide and is updated by the system's package manager");
    case Installation::Kind::BuildTree:
      return UpdateOutcome::failed("this copy runs from its build folder and does not update itself");
    case Installation::Kind::PerUser: break;
  }

  Fetched manifest;
  if (auto problem = fetch(settings.endpoint, settings, settings.max_manifest_bytes, 60, "update manifest", manifest)) {
    return UpdateOutcome::failed(*problem);
  }
  if (manifest.status == 204) return {};
  if (manifest.status < 200 || manifest.status > 299) {
    return UpdateOutcome::failed("the update server answered with status " + std::to_string(manifest.status));
  }
  auto read = read_manifest(
      std::string_view(reinterpret_cast<const char*>(manifest.body.data()), manifest.body.size()),
      settings.running_version);
  if (auto* error = std::get_if<ManifestError>(&read)) return UpdateOutcome::failed(error->text);
  if (std::holds_alternative<NoUpdateOffered>(read)) return {};
  const auto& offer = std::get<UpdateOffer>(read);

  if (!https_address(offer.url)) return UpdateOutcome::failed("the update's download address is not an https address");
  Fetched download;
  if (auto problem = fetch(offer.url, settings, settings.max_download_bytes, 30 * 60, "update", download)) {
    return UpdateOutcome::failed(*problem);
  }
  if (download.status < 200 || download.status > 299) {
    return UpdateOutcome::failed("the update download answered with status " + std::to_string(download.status));
  }
  // Nothing of the download is unpacked before its signature is checked.
  if (auto problem = minisign_problem(settings.public_key, offer.signature, download.body)) {
    return UpdateOutcome::failed(*problem);
  }

  // Calls may overlap; installs never do, and one installed update is enough.
  std::lock_guard lock(install_mutex);
  std::error_code error;
  if (fs::equivalent(installation.root / "current", installation.root / offer.version, error)) {
    // An overlapping call installed it a moment ago, and the restart is already under way.
    return {UpdateOutcome::Kind::Installed, {}};
  }
  if (auto problem = install_archive(installation.root, offer.version, download.body.data(), download.body.size())) {
    return UpdateOutcome::failed(*problem);
  }
  restart(installation.executable);
  return {UpdateOutcome::Kind::Installed, {}};
}

}  // namespace zelkin::shell
