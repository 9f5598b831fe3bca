/*
 * Updates a per-user installation in place. It fetches a manifest over HTTPS and streams the
 * offered archive to a hidden file. After verifying its minisign signature, it unpacks the archive
 * into a hidden folder beside the versions, flushes it to disk and points the `current` symlink at
 * it with one rename. find_installation decides what kind of copy is running. update_now drives
 * the whole path between control.begin() and control.finish(); install_archive does the on-disk
 * part under install_mutex. exec_installed restarts through `current`. If that fails, it points
 * `current` back at the version that was running and notes the failed one, which update_now then
 * declines. Temporary names share prefixes that remove_leftovers clears once they are ten minutes
 * old.
 */
#include "shell/linux/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <vector>

#include "shell/archive_paths.hpp"
#include "shell/minisign.hpp"
#include "shell/update_manifest.hpp"

namespace zelkin::shell {

namespace fs = std::filesystem;

// Symlinks are resolved first, so a launch through `current` lands on the real version folder. A
// build tree is recognised by CMakeCache.txt in the folder above the program's own folder. PerUser
// needs <root>/current to resolve to exactly the running version folder, and that folder must hold
// the per-user marker. Anything else keeps the kind's default.
Installation find_installation(const fs::path& executable) {
  Installation found;
  std::error_code error;
  fs::path real = fs::canonical(executable, error);
  // If the path cannot be resolved, the given path is used as it is.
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
    found.running_folder = version_folder;
    // Reported through `current` rather than the resolved folder, so a restart runs whatever
    // version `current` names at that time.
    found.executable = root / "current" / kProgramInFolder;
  }
  return found;
}

namespace {

// Where a transfer's body goes: memory for the small manifest, a file for the download.
struct Sink {
  // Set for in-memory transfers. When null, the body is written to fd instead.
  std::vector<std::uint8_t>* memory = nullptr;
  int fd = -1;
  // Most bytes accepted in total; received counts what has already been stored.
  std::size_t limit = 0;
  std::size_t received = 0;
  // on_data can only return 0 to stop libcurl, which then reports a generic write error. fetch
  // reads these two fields afterwards to tell a size or disk problem apart.
  bool too_large = false;
  int write_error = 0;
};

// A C callback: nothing may be thrown through libcurl.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Written as a subtraction so a huge n cannot overflow, and received never exceeds limit, so it
  // never wraps. Example: limit 1000, received 900, n 200 gives 200 > 100, so the transfer stops.
  if (n > sink->limit - sink->received) {
    sink->too_large = true;
    return 0;  // stops the transfer
  }
  if (sink->memory) {
    try {
      sink->memory->insert(sink->memory->end(), data, data + n);
    } catch (...) {
      sink->write_error = ENOMEM;
      return 0;
    }
  } else {
    for (std::size_t done = 0; done < n;) {
      ssize_t wrote = ::write(sink->fd, data + done, n - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // A write of zero bytes sets no errno, so it is reported as ENOSPC.
        sink->write_error = wrote < 0 ? errno : ENOSPC;
        return 0;
      }
      done += static_cast<std::size_t>(wrote);
    }
  }
  // Counted only after all n bytes are stored, so received is exactly the file's size when
  // update_now maps it.
  sink->received += n;
  return n;
}

// Called about once a second even while nothing arrives: a quitting program ends the transfer here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  // A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which fetch turns into
  // kCancelled.
  return static_cast<const UpdateControl*>(user)->cancelled() ? 1 : 0;
}

constexpr const char* kCancelled = "the update was stopped: the program is ending";

bool https_address(std::string_view url) {
  if (url.substr(0, 8) != "https://") return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// GET over HTTPS only (redirects included), with time limits and the sink's size limit. Gives the
// HTTP status in `status`.
std::optional<std::string> fetch(const std::string& url, const UpdateSettings& settings, const UpdateControl& control,
                                 long total_seconds, const char* what, Sink& sink, long& status) {
  // curl_global_init runs once per process, even when several threads reach this at once.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  // Every failure returns its message; nullopt means the transfer completed.
  if (!curl) return std::string("the ") + what + " could not be requested";
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string agent = "zelkin-laptop/" + settings.running_version;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The first request and every redirect are limited to https.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which lets this run on threads other than
  // the main one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, total_seconds);
  // A stalled transfer ends long before the overall limit.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 512L);
  // Example: less than 512 bytes a second for 60 seconds ends the transfer, even when
  // total_seconds is 30 minutes.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // Lets libcurl refuse early when the server announces a larger size. on_data still enforces the
  // limit when no size is announced.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &control);
  if (!settings.extra_ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.extra_ca_file.c_str());
  // A cancel that came before this point skips the network entirely and is reported like one
  // during the transfer.
  CURLcode code = control.cancelled() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
  // Read before cleanup, while the handle still exists.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Order matters: cancel, size and the sink's write error each end libcurl with a less specific
  // code, so they are checked before the generic one.
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::string(kCancelled);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::string("the ") + what + " is larger than " + std::to_string(sink.limit) + " bytes";
  }
  if (sink.write_error) return std::string("the ") + what + " could not be saved: " + std::strerror(sink.write_error);
  if (code != CURLE_OK) {
    // The error buffer holds libcurl's more specific text when it was filled.
    std::string reason = error_text[0] ? error_text : curl_easy_strerror(code);
    return std::string("the ") + what + " could not be fetched: " + reason;
  }
  return std::nullopt;
}

// The process id, a per-process counter and a random number together keep names apart: between
// processes, between calls in one process, and from leftovers of an earlier run with the same pid.
std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(device());
}

void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
}

// Falls back when libarchive gives no message or an empty one.
std::string archive_problem(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? text : fallback;
}

// Copies the archive into `into` (a fresh, empty folder), refusing anything that could land outside it.
std::optional<std::string> unpack(const void* data, std::size_t size, const fs::path& into) {
  archive* reader = archive_read_new();
  // Releases are gzip archives; other filters could hand the bytes to outside programs.
  const bool gzip_built_in = archive_read_support_filter_gzip(reader) == ARCHIVE_OK;
  archive_read_support_format_tar(reader);
  archive* writer = archive_write_disk_new();
  // Never through a link already written, never "..": the checks below already refuse them; these
  // are a second guard inside libarchive itself.
  archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                             ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::optional<std::string> problem;
  if (!gzip_built_in) {
    problem = "the update archive cannot be read: this system's libarchive has no gzip of its own";
  } else if (archive_read_open_memory(reader, data, size) != ARCHIVE_OK) {
    problem = "the update archive cannot be read: " + archive_problem(reader, "unknown format");
  }
  archive_entry* entry = nullptr;
  // Runs only if opening succeeded. Any problem ends the loop with the message kept.
  while (!problem) {
    int status = archive_read_next_header(reader, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      problem = "the update archive is damaged: " + archive_problem(reader, "bad entry");
      break;
    }
    const char* raw_path = archive_entry_pathname(entry);
    // A missing path is treated as empty text. A path that safe_archive_path rejects ends the
    // unpack.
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
      // The link target is rewritten to a path under `into`, like the entry's own path below. A
      // link to the folder itself, an empty target, is refused.
      archive_entry_set_hardlink(entry, (into / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // The target is judged relative to the link's own place. links_escape checks again on disk
      // once everything is written.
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
    // Each block is written at its own offset. The loop ends on ARCHIVE_EOF, a read error or a
    // write failure.
    while ((status = archive_read_data_block(reader, &block, &block_size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(writer, block, block_size, offset) != ARCHIVE_OK) {
        problem = "the update could not be written: " + archive_problem(writer, "write failed");
        break;
      }
    }
    // A write failure already set problem, so only a read that ended with something other than
    // ARCHIVE_EOF is reported here.
    if (!problem && status != ARCHIVE_EOF) problem = "the update archive is damaged: " + archive_problem(reader, "bad data");
    if (!problem && archive_write_finish_entry(writer) != ARCHIVE_OK) {
      problem = "the update could not be written: " + archive_problem(writer, "write failed");
    }
  }
  // Closing is where libarchive applies what it deferred, such as folder times and permissions, so
  // a failure here fails the unpack too.
  if (!problem && archive_write_close(writer) != ARCHIVE_OK) {
    problem = "the update could not be written: " + archive_problem(writer, "write failed");
  }
  // Both handles are freed on every path, successful or not.
  archive_write_free(writer);
  archive_read_free(reader);
  return problem;
}

// After unpacking, every link must still resolve inside the folder, whatever other links it passes.
std::optional<std::string> links_escape(const fs::path& folder) {
  std::error_code error;
  // Resolved so that both sides of the comparison below are canonical paths.
  const fs::path base = fs::canonical(folder, error);
  if (error) return "the unpacked update cannot be checked";
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_symlink(error)) continue;
    fs::path resolved = fs::weakly_canonical(it->path(), error);
    if (error) return "the unpacked update cannot be checked";
    // Compares whole path components, not characters. Example: base /r/.incoming-1 and resolved
    // /r/.incoming-12/f differ in the last component and are refused, though a plain text prefix
    // would pass.
    auto [end, ignored] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    if (end != base.end()) {
      return "the update archive has a link outside its folder: " + fs::relative(it->path(), folder).string();
    }
  }
  // An iteration error fails the check rather than leaving the remaining entries unchecked.
  if (error) return "the unpacked update cannot be checked";
  return std::nullopt;
}

// The symlink test keeps the `current` link from counting as a version folder even if it leads to
// one.
bool is_version_folder(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.is_directory(error) && !entry.is_symlink(error) && parse_semver(entry.path().filename().string());
}

// Makes install_archive calls made through update_now in this process run one at a time.
std::mutex install_mutex;

// What an update, or the install script, left behind when the program or the computer stopped in
// the middle of it. The install script uses the same names while it runs, so only what has not
// changed for a while is taken for left over.
constexpr const char* kLeftoverPrefixes[] = {".incoming-", ".stale-", ".download-", ".current-"};
constexpr time_t kLeftoverSeconds = 10 * 60;

// Looks only at the top level of root. Each name matches at most one prefix, so the inner loop
// stops at the first match.
void remove_leftovers(const fs::path& root) {
  std::error_code error;
  const time_t now = ::time(nullptr);
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    for (const char* prefix : kLeftoverPrefixes) {
      if (name.rfind(prefix, 0) != 0) continue;
      struct stat info {};
      // lstat gives a link's own change time rather than its target's. Example: an entry last
      // changed 9 minutes ago stays, one changed 10 minutes ago goes.
      if (::lstat(entry.path().c_str(), &info) == 0 && now - info.st_mtime >= kLeftoverSeconds) {
        remove_quietly(entry.path());
      }
      break;
    }
  }
}

// Opens without following a link, requiring a folder when one is expected. errno is saved right
// after fsync because close may change it.
std::optional<std::string> flush(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return "the update could not be flushed to disk: " + path.filename().string() + ": " + std::strerror(errno);
  const bool synced = ::fsync(fd) == 0;
  const int fsync_error = errno;
  ::close(fd);
  if (!synced) return "the update could not be flushed to disk: " + std::string(std::strerror(fsync_error));
  return std::nullopt;
}

// Every file and folder of a fresh version on disk before `current` may lead to it: after a power
// cut, `current` never names files whose contents were still only in memory.
std::optional<std::string> flush_tree(const fs::path& folder) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_symlink(error)) continue;  // a link is written with its folder's entry
    const bool is_folder = it->is_directory(error);
    // Only regular files and folders are synced; other entries are skipped.
    if (!is_folder && !it->is_regular_file(error)) continue;
    if (auto problem = flush(it->path(), is_folder)) return problem;
  }
  if (error) return "the update could not be flushed to disk: " + error.message();
  // The top folder is synced last, after every entry inside it.
  return flush(folder, true);
}

// rename() over the old link replaces it in one step: `current` is never missing.
std::optional<std::string> switch_current(const fs::path& root, const fs::path& version_name) {
  std::error_code error;
  // The new link gets a unique hidden name first, because a symlink cannot be created over an
  // existing `current`.
  const fs::path link = root / (".current-" + random_suffix());
  fs::create_directory_symlink(version_name, link, error);
  if (!error) fs::rename(link, root / "current", error);
  if (error) {
    remove_quietly(link);
    return error.message();
  }
  // Syncing root makes the rename itself survive a power cut.
  return flush(root, true);
}

std::optional<std::string> unpacked_version_problem(const fs::path& folder, const std::string& version) {
  struct stat file {};
  const fs::path path = folder / kVersionInFolder;
  // lstat refuses a link in place of the version file. The 256-byte cap keeps the read below
  // small.
  if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_size > 256) {
    return std::string("the update archive has no version file (") + kVersionInFolder + ")";
  }
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return version_file_problem(text, version);
}

// The version noted when it was switched to and could not be started.
std::string did_not_start(const fs::path& root) {
  std::ifstream in(root / kDidNotStart, std::ios::binary);
  std::string text;
  std::getline(in, text);
  // Only the first line, cut to 256 characters. A missing file gives an empty string.
  return text.substr(0, 256);
}

bool is_current(const fs::path& root, const std::string& version) {
  std::error_code error;
  // True only when `current` names the same folder as root/version and that folder carries the
  // marker. install_archive writes the marker after all its checks.
  return fs::equivalent(root / "current", root / version, error) && fs::exists(root / version / kPerUserMarker, error);
}

// The downloaded file, mapped read-only: the signature is checked over exactly the bytes unpacked.
struct MappedFile {
  // Each field is released by the destructor, so the mapping, the descriptor and the file itself
  // go on every return from update_now.
  int fd = -1;
  void* data = nullptr;
  std::size_t size = 0;
  fs::path path;
  ~MappedFile() {
    if (data) ::munmap(data, size);
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  // Without a mapping the span is empty, which is how a zero-byte download is checked.
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data), data ? size : 0}; }
};

}  // namespace

// Steps in order: unpack into a hidden folder, check links, the program and the version file,
// write the marker, and flush everything. Only then is the folder moved into place and `current`
// switched. Older version folders are removed last.
std::optional<std::string> install_archive(const fs::path& given_root, const std::string& version,
                                           const void* archive, std::size_t size, const UpdateControl* control) {
  // The version becomes a folder name under root, so it must parse first.
  if (!parse_semver(version)) return "the offered version cannot name a folder";
  std::error_code error;
  // Canonical, so the comparisons with the canonical `current` below match.
  const fs::path root = fs::canonical(given_root, error);
  if (error) return "the installation folder cannot be found: " + error.message();
  const fs::path incoming = root / (".incoming-" + random_suffix());
  // create_directory returns false without setting error when the name already exists, so both
  // cases are refused.
  if (!fs::create_directory(incoming, error) || error) return "the update cannot be unpacked: " + error.message();
  // Every failure before the move into place deletes the half-built folder.
  auto fail = [&](std::string text) -> std::optional<std::string> {
    remove_quietly(incoming);
    return text;
  };
  if (auto problem = unpack(archive, size, incoming)) return fail(*problem);
  if (auto problem = links_escape(incoming)) return fail(*problem);
  struct stat program {};
  // The program must be a regular file, not a link, and executable by its owner.
  if (::lstat((incoming / kProgramInFolder).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      !(program.st_mode & S_IXUSR)) {
    return fail("the update archive does not hold the program (bin/zelkin-laptop)");
  }
  if (auto problem = unpacked_version_problem(incoming, version)) return fail(*problem);
  {
    FILE* marker = std::fopen((incoming / kPerUserMarker).c_str(), "wb");
    if (!marker || std::fclose(marker) != 0) return fail("the update could not be written: no space for its marker");
  }
  if (auto problem = flush_tree(incoming)) return fail(*problem);

  const fs::path target = root / version;
  // Resolved before switching, so it can be kept afterwards as the one step back.
  const fs::path previous = fs::canonical(root / "current", error);
  if (error) return fail("the running version's folder cannot be found: " + error.message());
  // Example: an offer equal to the running version is refused rather than replacing the folder in
  // use.
  if (previous == target) return fail("the offered version is already installed");
  // A program that quits meanwhile ends without switching.
  if (control && control->cancelled()) return fail(kCancelled);
  if (fs::exists(target, error)) {
    // Left by an update that never switched over; replaced whole.
    const fs::path aside = root / (".stale-" + random_suffix());
    // Moved aside first, so a slow or partial removal never leaves a half-deleted folder under the
    // version's name.
    fs::rename(target, aside, error);
    if (error) return fail("an older copy of the update cannot be moved aside: " + error.message());
    remove_quietly(aside);
  }
  // incoming and target both sit directly in root, so this is one rename within the same folder.
  fs::rename(incoming, target, error);
  if (error) return fail("the update cannot be put in place: " + error.message());
  // A failed switch leaves `current` on the previous folder, so only the new folder is removed.
  if (auto problem = switch_current(root, version)) {
    remove_quietly(target);
    return "the update cannot be switched to: " + *problem;
  }

  // One step back stays possible: the folder that was current is kept, older ones go.
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const fs::path path = entry.path();
    // Listing errors only leave older folders in place; the install has already succeeded.
    if (path == target || path == previous) continue;
    if (is_version_folder(entry)) remove_quietly(path);
  }
  return std::nullopt;
}

// Refuses unconfigured builds, non-https addresses and copies that are not per-user before
// anything else. It then fetches the manifest, downloads and verifies the archive, installs it and
// calls restart with the path through `current`.
UpdateOutcome update_now(const UpdateSettings& settings, const Installation& installation, UpdateControl& control,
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
  if (!control.begin()) return UpdateOutcome::failed("an update is already under way");
  // Calls control.finish() on every return once begin() has succeeded.
  struct Finish {
    UpdateControl& control;
    ~Finish() { control.finish(); }
  } finish{control};
  if (control.cancelled()) return UpdateOutcome::failed(kCancelled);
  // Calls never overlap, so whatever an interrupted update left is nobody's now.
  remove_leftovers(installation.root);

  std::vector<std::uint8_t> manifest;
  // The manifest is kept in memory, up to max_manifest_bytes, with a 60-second limit.
  Sink manifest_sink{.memory = &manifest, .limit = settings.max_manifest_bytes};
  long status = 0;
  if (auto problem = fetch(settings.endpoint, settings, control, 60, "update manifest", manifest_sink, status)) {
    return UpdateOutcome::failed(*problem);
  }
  // 204 means nothing is offered, returned as an empty outcome like NoUpdateOffered.
  if (status == 204) return {};
  if (status < 200 || status > 299) {
    return UpdateOutcome::failed("the update server answered with status " + std::to_string(status));
  }
  auto read = read_manifest(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()),
                            settings.running_version);
  if (auto* error = std::get_if<ManifestError>(&read)) return UpdateOutcome::failed(error->text);
  if (std::holds_alternative<NoUpdateOffered>(read)) return {};
  const auto& offer = std::get<UpdateOffer>(read);

  // A version that exec_installed noted as failing to start is not downloaded again.
  if (did_not_start(installation.root) == offer.version) {
    return UpdateOutcome::failed("version " + offer.version + " could not be started here; waiting for a newer one");
  }
  // Installed while this program ran (its restart waited, or failed): start it, no new download.
  if (is_current(installation.root, offer.version)) {
    restart(installation.executable);
    return {UpdateOutcome::Kind::Installed, {}, {}};
  }

  if (!https_address(offer.url)) return UpdateOutcome::failed("the update's download address is not an https address");
  // Straight to a file beside the versions, never whole in memory.
  MappedFile download;
  download.path = installation.root / (".download-" + random_suffix());
  // O_EXCL refuses an existing name; mode 0600 gives access only to the owner.
  download.fd = ::open(download.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (download.fd < 0) {
    // Cleared so the destructor does not unlink a file this call did not create.
    download.path.clear();
    return UpdateOutcome::failed(std::string("the update could not be saved: ") + std::strerror(errno));
  }
  Sink file_sink{.fd = download.fd, .limit = settings.max_download_bytes};
  // Up to thirty minutes for the archive itself.
  if (auto problem = fetch(offer.url, settings, control, 30 * 60, "update", file_sink, status)) {
    return UpdateOutcome::failed(*problem);
  }
  if (status < 200 || status > 299) {
    return UpdateOutcome::failed("the update download answered with status " + std::to_string(status));
  }
  download.size = file_sink.received;
  // mmap refuses a zero length, so an empty download stays unmapped and is checked as zero bytes.
  if (download.size > 0) {
    void* mapped = ::mmap(nullptr, download.size, PROT_READ, MAP_SHARED, download.fd, 0);
    if (mapped == MAP_FAILED) {
      return UpdateOutcome::failed(std::string("the update could not be read back: ") + std::strerror(errno));
    }
    download.data = mapped;
  }
  // Nothing of the download is unpacked before its signature, and what the signature names, is checked.
  std::string trusted_comment;
  if (auto problem = minisign_problem(settings.public_key, offer.signature, download.bytes(), &trusted_comment)) {
    return UpdateOutcome::failed(*problem);
  }
  // The trusted comment the signature covers is checked against the offer read from the manifest.
  if (auto problem = signed_offer_problem(trusted_comment, offer)) return UpdateOutcome::failed(*problem);

  // Held through the install and the restart call.
  std::lock_guard lock(install_mutex);
  if (auto problem =
          install_archive(installation.root, offer.version, download.data, download.size, &control)) {
    return UpdateOutcome::failed(*problem);
  }
  restart(installation.executable);
  return {UpdateOutcome::Kind::Installed, {}, {}};
}

// execv returns only on failure, so each call of start yields the error text.
std::string exec_installed(const Installation& installation, const std::vector<std::string>& arguments) {
  auto start = [&](const fs::path& program) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return std::string(std::strerror(errno));
  };
  std::string text = "the updated program could not be started (" + installation.executable.string() +
                     "): " + start(installation.executable);
  // Going back is possible only for a per-user copy that knows which version folder it started
  // from.
  if (installation.kind != Installation::Kind::PerUser || installation.running_folder.empty()) return text;
  std::error_code error;
  // failed is what `current` names now, and running is the folder this process came from. An error
  // in either ends the fallback.
  const fs::path failed = fs::canonical(installation.root / "current", error);
  const fs::path running = fs::canonical(installation.running_folder, error);
  // When `current` still names the running version, there is nothing to go back to.
  if (error || failed == running) return text;
  if (auto problem = switch_current(installation.root, running.filename())) {
    return text + "; going back to the version before it failed: " + *problem;
  }
  {
    // Written after switching back, so update_now declines this version. Truncating keeps the note
    // to one line.
    std::ofstream note(installation.root / kDidNotStart, std::ios::binary | std::ios::trunc);
    note << failed.filename().string() << "\n";
  }
  // The second attempt also goes through `current`, which now names the running version again.
  return text + "; nor the version before it: " + start(installation.executable);
}

}  // namespace zelkin::shell
