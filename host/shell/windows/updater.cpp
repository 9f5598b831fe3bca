/*
 * Checks for an update, downloads it, verifies it and starts its installer. update_now fetches the
 * manifest into memory and the installer into a file in a fresh folder, both through fetch. fetch
 * opens one WinHTTP session per transfer, follows redirects itself, and stops on cancellation, on
 * its deadline or at the sink's byte limit. The installer is then reopened read-only, shared for
 * reading only, read back through that handle and checked with minisign. That still-open handle
 * passes into the VerifiedInstaller given to `ready`, which later goes to start_installer.
 */
#include "updater.hpp"

#include <shlobj.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell/minisign.hpp"
#include "shell/update_manifest.hpp"
#include "wide_text.hpp"

namespace zelkin::shell::windows {

namespace fs = std::filesystem;
using win32::to_utf8;
using win32::to_wide;

namespace {

// Returned as the failure text whenever a cancelled control is seen: before the manifest, on each
// pass of the redirect loop, before each read block and after verification.
constexpr const char* kCancelled = "the update was stopped: the program is ending";
// Hops 0 to 4 may redirect, so five redirects are followed in one transfer and a sixth is refused.
constexpr int kMaxRedirects = 5;
// As on Linux: 20 s to connect; a transfer that stalls for 60 s ends.
constexpr int kConnectMs = 20 * 1000;
constexpr int kStallMs = 60 * 1000;

// Text of a Windows or WinHTTP error code, in UTF-8. Codes in WinHTTP's range are looked up in
// winhttp.dll's message table and others in the system's. Trailing line breaks, spaces and periods
// are cut, so "The operation timed out.\r\n" becomes "The operation timed out". When nothing is
// found, the text is "error " followed by the number.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (winhttp && code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD length = FormatMessageW(flags, winhttp, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length && buffer) {
    std::wstring_view view(buffer, length);
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ' || view.back() == L'.'))
      view.remove_suffix(1);
    text = to_utf8(view);
  }
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageW allocate the text with LocalAlloc, so it
  // is given back with LocalFree.
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

bool https_address(std::string_view url) {
  if (url.substr(0, 8) != "https://") return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// The installer is saved under the name its address gives, which the signature's trusted comment
// names too; only plain names make a file name.
bool plain_installer_name(std::string_view name) {
  // 5 to 128 characters, not starting with a dot: "a.exe" (5) passes, while ".exe" fails on both
  // length and dot. Only letters, digits, dot, hyphen and underscore are allowed, so no separator,
  // drive colon or space reaches the file name.
  if (name.size() < 5 || name.size() > 128 || name.front() == '.') return false;
  for (unsigned char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'))
      return false;
  // The last four characters are lower-cased by hand, so "Setup.EXE" passes as well.
  std::string end(name.substr(name.size() - 4));
  for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return end == ".exe";
}

// Owns one WinHTTP handle (session, connection or request) and closes it on scope exit; it cannot
// be copied, so each handle is closed once. In fetch the request is declared after its connection,
// so it is closed first.
struct Handle {
  HINTERNET value = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value) WinHttpCloseHandle(value);
  }
};

// Owns one certificate context and frees it on scope exit. When no extra certificate is configured
// it stays empty, and fetch then leaves WinHTTP's own trust checks as they are.
struct Certificate {
  PCCERT_CONTEXT value = nullptr;
  Certificate() = default;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  ~Certificate() {
    if (value) CertFreeCertificateContext(value);
  }
};

// The test build's extra certificate, from a PEM or DER file.
std::optional<std::string> load_certificate(const std::string& file, Certificate& into) {
  HANDLE handle = CreateFileW(to_wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "the extra certificate cannot be read: " + system_text(GetLastError());
  std::vector<BYTE> bytes(64 * 1024);
  DWORD got = 0;
  const BOOL read = ReadFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
  CloseHandle(handle);
  // Only files under 64 KiB (65,536 bytes) are taken: a read that fills the whole buffer may be
  // cut short, and an empty file holds nothing.
  if (!read || got == 0 || got == bytes.size()) return std::string("the extra certificate cannot be read");
  bytes.resize(got);
  DWORD der_size = 0;
  std::vector<BYTE> der;
  // The first call, with no output buffer, only reports the decoded size. It fails when the bytes
  // are not base64 with a PEM header, and the bytes are then taken as DER just as they are.
  if (CryptStringToBinaryA(reinterpret_cast<const char*>(bytes.data()), got, CRYPT_STRING_BASE64HEADER, nullptr,
                           &der_size, nullptr, nullptr)) {
    der.resize(der_size);
    CryptStringToBinaryA(reinterpret_cast<const char*>(bytes.data()), got, CRYPT_STRING_BASE64HEADER, der.data(),
                         &der_size, nullptr, nullptr);
    der.resize(der_size);
  } else {
    der = bytes;
  }
  // Parses the DER; text that was neither PEM nor DER fails here.
  into.value = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!into.value) return std::string("the extra certificate is not a certificate");
  return std::nullopt;
}

// With the test build's certificate the system's unknown-authority refusal is set aside, so the
// server's certificate must then be either trusted by the system for this use or signed by the
// extra certificate (names and dates are still checked by WinHTTP).
bool server_trusted(HINTERNET request, const Certificate& extra) {
  // The server's certificate from the finished handshake; the Certificate guard frees it on every
  // return.
  Certificate server;
  DWORD size = sizeof(server.value);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server.value, &size) || !server.value)
    return false;
  // Accepted at once when the extra certificate's key verifies the signature on the server's
  // certificate, as for a server certificate it issued.
  if (CryptVerifyCertificateSignatureEx(0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                        const_cast<CERT_CONTEXT*>(server.value), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                        const_cast<CERT_CONTEXT*>(extra.value), 0, nullptr))
    return true;
  CERT_CHAIN_PARA chain_parameters{};
  chain_parameters.cbSize = sizeof(chain_parameters);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Otherwise the chain is built from the system stores plus the certificates the server sent (its
  // context's store), with no usage requirements.
  if (!CertGetCertificateChain(nullptr, server.value, nullptr, server.value->hCertStore, &chain_parameters, 0, nullptr,
                               &chain))
    return false;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  // The SSL policy gives its verdict in status.dwError, and the call's own success only means the
  // check ran, so both are required.
  const bool good = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
  CertFreeCertificateChain(chain);
  return good;
}

// Where a transfer's body goes: memory for the small manifest, a file for the installer.
struct Sink {
  // Exactly one destination is used: memory when this is non-null, otherwise `file`.
  std::vector<std::uint8_t>* memory = nullptr;
  HANDLE file = INVALID_HANDLE_VALUE;
  // Bytes allowed for the body. `received` counts what has been taken so far, across all reads of
  // the transfer.
  std::size_t limit = 0;
  std::size_t received = 0;
};

struct Address {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
};

std::optional<Address> crack(const std::string& url) {
  const std::wstring wide = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) return std::nullopt;
  Address address{std::wstring(parts.lpszHostName, parts.dwHostNameLength), parts.nPort,
                  std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength)};
  // The fragment is not sent.
  std::wstring extra(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
  extra = extra.substr(0, extra.find(L'#'));
  address.path += extra;
  if (address.path.empty()) address.path = L"/";
  return address;
}

// A response header as UTF-8. The first call only measures: a present header fails with
// ERROR_INSUFFICIENT_BUFFER and gives its byte size, while a missing one fails otherwise and gives
// nullopt. Values over 16 KiB are refused.
std::optional<std::string> header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 16 * 1024) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  // The second call sets `size` to the bytes written, without the terminating null, so the string
  // is cut to that.
  value.resize(size / sizeof(wchar_t));
  return to_utf8(value);
}

// GET over HTTPS only (each redirect too), within `total_ms` overall and the sink's size limit.
// Gives the final HTTP status in `status`.
std::optional<std::string> fetch(std::string url, const UpdateSettings& settings, const UpdateControl& control,
                                 const Certificate& extra, unsigned long long total_ms, const char* what, Sink& sink,
                                 DWORD& status) {
  // The deadline starts before the session opens, so connecting, every redirect and every read
  // count against `total_ms`. It is compared before each read; a single read is bounded by the
  // receive timeout set below.
  const std::string what_text(what);
  const unsigned long long deadline = GetTickCount64() + total_ms;
  const std::wstring agent = to_wide("zelkin-laptop/" + settings.running_version);
  Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.value) return "the " + what_text + " could not be requested: " + system_text(GetLastError());
  // The four limits are resolve, connect, send and receive. The first two get kConnectMs and the
  // last two kStallMs, so they bound each wait, not the transfer as a whole.
  WinHttpSetTimeouts(session.value, kConnectMs, kConnectMs, kStallMs, kStallMs);
  // Each pass makes one request: a redirect sets `url` and continues, and anything else returns.
  for (int hop = 0;; ++hop) {
    if (control.cancelled()) return std::string(kCancelled);
    if (!https_address(url)) return "the " + what_text + " address is not an https address";
    auto address = crack(url);
    if (!address) return "the " + what_text + " address is not an https address";
    // A failed connect leaves the request empty, so both failures report the same way, through
    // GetLastError.
    Handle connection(WinHttpConnect(session.value, address->host.c_str(), address->port, 0));
    Handle request(connection.value ? WinHttpOpenRequest(connection.value, L"GET", address->path.c_str(), nullptr,
                                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                         WINHTTP_FLAG_SECURE)
                                    : nullptr);
    if (!request.value) return "the " + what_text + " could not be requested: " + system_text(GetLastError());
    // Redirects are followed here, one by one, so that each is checked to be https.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.value, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    // With an extra certificate, WinHTTP's refusal of an unknown authority is turned off.
    // server_trusted then decides after the response arrives, before any status or body is used.
    if (extra.value) {
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(request.value, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
    }
    if (!WinHttpSendRequest(request.value, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.value, nullptr)) {
      return "the " + what_text + " could not be fetched: " + system_text(GetLastError());
    }
    if (extra.value && !server_trusted(request.value, extra))
      return "the " + what_text + " could not be fetched: the server's certificate is not trusted";
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return "the " + what_text + " could not be fetched: no status";
    // Only these codes are followed. Other 3xx codes fall through to the check below and return
    // with that status.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      if (hop >= kMaxRedirects) return "the " + what_text + " could not be fetched: too many redirects";
      auto location = header(request.value, WINHTTP_QUERY_LOCATION);
      if (!location) return "the " + what_text + " could not be fetched: a redirect without an address";
      // An address on the same server keeps its https origin; any other must be https itself.
      if (location->size() > 1 && (*location)[0] == '/' && (*location)[1] != '/') {
        const std::size_t path_start = url.find('/', 8);
        url = url.substr(0, path_start) + *location;
      } else {
        url = *location;
      }
      if (!https_address(url)) return "the " + what_text + " was redirected to an address that is not https";
      continue;
    }
    // A status outside 2xx is not an error here: fetch returns with `status` set and the caller
    // words the failure. A 2xx such as 204 goes on to read a body, which may be empty.
    if (status < 200 || status > 299) return std::nullopt;
    if (auto length = header(request.value, WINHTTP_QUERY_CONTENT_LENGTH)) {
      std::size_t announced = 0;
      // At most 19 digits, so stoull cannot overflow: 19 nines is about 1e19, below 2^64 (about
      // 1.8e19). A value that is not all digits is ignored, and the limit is then kept while
      // reading.
      bool number = !length->empty() && length->size() < 20;
      for (char c : *length) number = number && c >= '0' && c <= '9';
      if (number) announced = std::stoull(*length);
      if (number && announced > sink.limit)
        return "the " + what_text + " is larger than " + std::to_string(sink.limit) + " bytes";
    }
    // One 64 KiB buffer, reused for every read of this response.
    std::vector<std::uint8_t> block(64 * 1024);
    for (;;) {
      if (control.cancelled()) return std::string(kCancelled);
      if (GetTickCount64() > deadline) return "the " + what_text + " could not be fetched: it took too long";
      DWORD got = 0;
      if (!WinHttpReadData(request.value, block.data(), static_cast<DWORD>(block.size()), &got))
        return "the " + what_text + " could not be fetched: " + system_text(GetLastError());
      // A read of zero bytes marks the end of the body and ends the fetch with success.
      if (got == 0) return std::nullopt;
      // Compared with what is left, not with `received + got`, so the sum cannot overflow. With a
      // 1 MiB limit (1,048,576) and 1,000,000 bytes received, only 48,576 bytes remain, so a
      // 65,536-byte block is refused.
      if (got > sink.limit - sink.received)
        return "the " + what_text + " is larger than " + std::to_string(sink.limit) + " bytes";
      if (sink.memory) {
        sink.memory->insert(sink.memory->end(), block.begin(), block.begin() + got);
      } else {
        DWORD wrote = 0;
        // A short write counts as a failure too.
        if (!WriteFile(sink.file, block.data(), got, &wrote, nullptr) || wrote != got)
          return "the " + what_text + " could not be saved: " + system_text(GetLastError());
      }
      sink.received += got;
    }
  }
}

// Gives "<pid>-<counter>-<random>". The atomic counter keeps the names from one process distinct
// even when calls come from different threads; the random part varies names between processes with
// the same id.
std::wstring random_name() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  return std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) + L"-" + std::to_wstring(device());
}

// Downloads of earlier calls that were never started; a folder whose installer is still held (a
// verified installer waiting to start) cannot be removed and stays.
void remove_earlier_downloads(const fs::path& folder) {
  // Errors are swallowed: an unreadable folder gives an empty iteration, and an entry that cannot
  // be removed stays. A held installer is open without delete sharing, which is why removing its
  // folder fails.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// Owns a file handle and closes it on scope exit, unless release() has passed it on.
struct OpenFile {
  HANDLE value = INVALID_HANDLE_VALUE;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
  HANDLE release() {
    HANDLE handle = value;
    value = INVALID_HANDLE_VALUE;
    return handle;
  }
};

// The file's bytes, read through the handle that keeps it unchanged.
std::optional<std::string> read_whole(HANDLE file, std::size_t limit, std::vector<std::uint8_t>& bytes) {
  // The size comes from the open handle, and a file over `limit` is refused before anything is
  // allocated.
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > limit)
    return std::string("the update could not be read back");
  bytes.resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    // Reads in pieces of at most 1 MiB, so each count fits ReadFile's DWORD.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    // Zero bytes before the expected end means the file is shorter than its size said, and is
    // reported as a failure.
    if (!ReadFile(file, bytes.data() + done, want, &got, nullptr) || got == 0)
      return "the update could not be read back: " + system_text(GetLastError());
    done += got;
  }
  return std::nullopt;
}

}  // namespace

// Takes ownership of `held`, the read-shared handle that update_now opened on the verified file.
VerifiedInstaller::VerifiedInstaller(fs::path path, std::string version, HANDLE held)
    : path_(std::move(path)), version_(std::move(version)), held_(held) {}

VerifiedInstaller::~VerifiedInstaller() {
  // Closing the handle lets the file be changed or removed again. Both a null and an invalid
  // handle count as none.
  if (held_ != INVALID_HANDLE_VALUE && held_) CloseHandle(held_);
}

// Guards are declared in the order finish, cleanup, held, and are destroyed in reverse. On any
// failure the held file is therefore closed before its folder is removed, and the folder is
// removed before the control is released.
UpdateOutcome update_now(const UpdateSettings& settings, UpdateControl& control,
                         const std::function<void(std::shared_ptr<VerifiedInstaller>)>& ready) {
  // These checks come before control.begin(), so a build without updates never takes the one-call
  // slot.
  if (settings.endpoint.empty() || settings.public_key.empty())
    return UpdateOutcome::failed("updates are not configured in this build");
  if (!https_address(settings.endpoint)) return UpdateOutcome::failed("the update address is not an https address");
  if (settings.download_folder.empty()) return UpdateOutcome::failed("the folder for updates cannot be found");
  Certificate extra;
  if (!settings.extra_ca_file.empty()) {
    if (auto problem = load_certificate(settings.extra_ca_file, extra)) return UpdateOutcome::failed(*problem);
  }
  // From here on, every return passes through Finish, which calls control.finish() once.
  if (!control.begin()) return UpdateOutcome::failed("an update is already under way");
  struct Finish {
    UpdateControl& control;
    ~Finish() { control.finish(); }
  } finish{control};
  if (control.cancelled()) return UpdateOutcome::failed(kCancelled);

  std::vector<std::uint8_t> manifest;
  Sink manifest_sink{.memory = &manifest, .limit = settings.max_manifest_bytes};
  DWORD status = 0;
  if (auto problem = fetch(settings.endpoint, settings, control, extra, 60 * 1000, "update manifest", manifest_sink, status))
    return UpdateOutcome::failed(*problem);
  // 204 means the server offers nothing: an empty outcome is returned, and the body is not parsed.
  if (status == 204) return {};
  if (status < 200 || status > 299)
    return UpdateOutcome::failed("the update server answered with status " + std::to_string(status));
  auto read = read_manifest(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()),
                            settings.running_version, kWindowsUpdatePlatform);
  if (auto* error = std::get_if<ManifestError>(&read)) return UpdateOutcome::failed(error->text);
  // No newer version: the outcome still gets the reader's `older` value.
  if (auto* none = std::get_if<NoUpdateOffered>(&read)) {
    UpdateOutcome outcome;
    outcome.older_offer = none->older;
    return outcome;
  }
  const auto& offer = std::get<UpdateOffer>(read);
  if (!https_address(offer.url)) return UpdateOutcome::failed("the update's download address is not an https address");
  // The name must pass plain_installer_name before it is joined to a path.
  const std::string file_name = download_file_name(offer.url);
  if (!plain_installer_name(file_name))
    return UpdateOutcome::failed("the update's download address does not name an installer (.exe): " + file_name);

  std::error_code error;
  fs::create_directories(settings.download_folder, error);
  if (error) return UpdateOutcome::failed("the folder for updates cannot be made: " + error.message());
  // Calls never overlap, so whatever an earlier call left is nobody's now.
  remove_earlier_downloads(settings.download_folder);
  // A fresh folder for each call, so the CREATE_NEW below does not meet a file of the same name.
  const fs::path folder = settings.download_folder / random_name();
  // create_directory also returns false when the name already exists, and that is refused too.
  if (!fs::create_directory(folder, error) || error)
    return UpdateOutcome::failed("the folder for updates cannot be made: " + error.message());
  const fs::path path = folder / to_wide(file_name);
  bool keep = false;
  // `keep` stays false until verification passes. Cleanup holds references to `folder` and `keep`,
  // both declared before it, so they outlive it.
  struct Cleanup {
    const fs::path& folder;
    bool& keep;
    ~Cleanup() {
      std::error_code ignored;
      if (!keep) fs::remove_all(folder, ignored);
    }
  } cleanup{folder, keep};

  {
    // The write handle lives only in this block. It was opened with no sharing, so the read-only
    // open below would fail while it is still open.
    OpenFile download;
    download.value = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (download.value == INVALID_HANDLE_VALUE)
      return UpdateOutcome::failed("the update could not be saved: " + system_text(GetLastError()));
    Sink file_sink{.file = download.value, .limit = settings.max_download_bytes};
    // The installer gets 30 minutes overall, against the manifest's one minute.
    if (auto problem = fetch(offer.url, settings, control, extra, 30ull * 60 * 1000, "update", file_sink, status))
      return UpdateOutcome::failed(*problem);
    if (status < 200 || status > 299)
      return UpdateOutcome::failed("the update download answered with status " + std::to_string(status));
    // The data is flushed to disk before the handle closes and the file is read back.
    if (!FlushFileBuffers(download.value))
      return UpdateOutcome::failed("the update could not be saved: " + system_text(GetLastError()));
  }
  // From here on the file can be read, and run, but not changed, until the installer has started.
  OpenFile held;
  held.value = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (held.value == INVALID_HANDLE_VALUE)
    return UpdateOutcome::failed("the update could not be read back: " + system_text(GetLastError()));
  std::vector<std::uint8_t> bytes;
  // The bytes checked are the ones read through `held`, the same handle that keeps the file
  // unchanged until the installer starts.
  if (auto problem = read_whole(held.value, settings.max_download_bytes, bytes)) return UpdateOutcome::failed(*problem);
  std::string trusted_comment;
  // Checks the signature over these bytes with the compiled-in key and gives the trusted comment,
  // which signed_offer_problem then compares with the offer.
  if (auto problem = minisign_problem(settings.public_key, offer.signature, bytes, &trusted_comment))
    return UpdateOutcome::failed(*problem);
  if (auto problem = signed_offer_problem(trusted_comment, offer)) return UpdateOutcome::failed(*problem);
  // A quit that came during verification still wins: nothing is handed over.
  if (control.cancelled()) return UpdateOutcome::failed(kCancelled);
  keep = true;
  // release() passes the handle to the VerifiedInstaller, so `held` no longer closes it, and
  // `keep` stops Cleanup from removing the folder. `ready` runs before Installed is returned.
  ready(std::make_shared<VerifiedInstaller>(path, offer.version, held.release()));
  return {UpdateOutcome::Kind::Installed, {}, {}};
}

std::optional<std::string> start_installer(const VerifiedInstaller& installer, bool start_hidden) {
  // The command line is the quoted path followed by /PASSIVE /RUN, plus /HIDDEN when
  // `start_hidden`; the quotes keep spaces in the path together.
  std::wstring command = L"\"" + installer.path().wstring() + L"\" " + kInstallerPassive + L" " + kInstallerRun;
  if (start_hidden) command += std::wstring(L" ") + kInstallerRunHidden;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  const std::wstring folder = installer.path().parent_path().wstring();
  // CreateProcessW may write to its command-line buffer, so a mutable one is passed. The
  // installer's own folder is its working folder.
  if (!CreateProcessW(installer.path().c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                      &startup, &process))
    return "the update installer could not be started: " + system_text(GetLastError());
  // Both process handles are closed at once: the installer is not waited for.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return std::nullopt;
}

fs::path default_download_folder(const std::wstring& application_id) {
  wchar_t* local = nullptr;
  fs::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local)) && local)
    folder = fs::path(local) / application_id / L"updates";
  // The returned text is freed whether or not the call succeeded; freeing a null pointer does
  // nothing.
  CoTaskMemFree(local);
  return folder;
}

}  // namespace zelkin::shell::windows
