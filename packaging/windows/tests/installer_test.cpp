// The per-user installer and the updater, under Wine. installer_test.sh prepares what only Linux
// tools make (the installers by makensis, minisign signatures, a test certificate, an HTTPS server
// on localhost) and names them in ZELKIN_TEST_FILES and ZELKIN_TEST_PORT.
#include <windows.h>

#include <gtest/gtest.h>
#include <shlobj.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "updater.hpp"

namespace zelkin::shell::windows {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.vantorel.zelkin.laptop";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* kProduct = L"Zelk In for laptop";
constexpr const char* kNewInstaller = "zelkin-laptop-0.1.2-windows-x86_64-setup.exe";
constexpr const char* kOldInstaller = "zelkin-laptop-0.1.0-windows-x86_64-setup.exe";

fs::path files() {
  const char* value = std::getenv("ZELKIN_TEST_FILES");
  return value ? fs::path(value) : fs::path();
}

int port() {
  const char* value = std::getenv("ZELKIN_TEST_PORT");
  return value ? std::atoi(value) : 0;
}

std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

fs::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  fs::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) folder = path;
  CoTaskMemFree(path);
  return folder;
}

fs::path install_folder() { return known_folder(FOLDERID_LocalAppData) / L"Programs" / kProduct; }
fs::path shortcut() { return known_folder(FOLDERID_Programs) / (std::wstring(kProduct) + L".lnk"); }
fs::path data_folder() { return known_folder(FOLDERID_RoamingAppData) / L"com.vantorel.zelkin.laptop"; }
fs::path starts_file() { return data_folder() / L"standin-starts.txt"; }

std::optional<std::wstring> registry_text(const wchar_t* key, const wchar_t* name) {
  wchar_t value[1024];
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

std::optional<std::wstring> installed_version() { return registry_text(kUninstallKey, L"DisplayVersion"); }

// Starts a program and waits for it to end; its exit status.
DWORD run(const fs::path& program, const std::wstring& arguments) {
  std::wstring command = L"\"" + program.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return 9999;
  WaitForSingleObject(process.hProcess, 120 * 1000);
  DWORD status = 9998;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status;
}

// Waits (up to a minute) for something another process does; whether it came.
template <typename Condition>
bool comes(Condition condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

// Every name under a folder (none when it does not exist).
std::set<fs::path> listing(const fs::path& folder) {
  std::set<fs::path> names;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    names.insert(it->path());
  return names;
}

bool running_copy() {
  return FindWindowExW(HWND_MESSAGE, nullptr, L"ZelkInHandOver", L"com.vantorel.zelkin.laptop") != nullptr;
}

// The uninstaller copies itself out of the folder it removes and runs from there: its first
// process ends at once, so the test waits for the uninstall entry to go.
void uninstall() {
  const auto uninstaller = install_folder() / L"uninstall.exe";
  ASSERT_TRUE(fs::exists(uninstaller));
  ASSERT_EQ(run(uninstaller, L"/S"), 0u);
  ASSERT_TRUE(comes([] { return !installed_version() && !fs::exists(install_folder()); }))
      << "the uninstaller did not finish";
}

void install(const std::wstring& switches) {
  ASSERT_EQ(run(files() / L"setup-0.1.1.exe", switches), 0u);
  ASSERT_EQ(installed_version(), L"0.1.1");
}

void clean_slate() {
  if (fs::exists(install_folder() / L"uninstall.exe")) uninstall();
  std::error_code ignored;
  fs::remove_all(data_folder(), ignored);
}

TEST(Installer, SilentInstallPutsProgramShortcutAndUninstallEntryInPlaceAndUninstallRemovesThemButNotTheData) {
  clean_slate();
  install(L"/S");
  for (const wchar_t* name : {L"zelkin-laptop.exe", L"WebView2Loader.dll", L"zelkin-probe.exe", L"uninstall.exe"})
    EXPECT_TRUE(fs::is_regular_file(install_folder() / name)) << fs::path(name).string();
  EXPECT_TRUE(fs::is_regular_file(shortcut()));
  EXPECT_EQ(registry_text(kUninstallKey, L"DisplayName"), kProduct);
  EXPECT_EQ(registry_text(kUninstallKey, L"InstallLocation"), install_folder().wstring());
  EXPECT_EQ(registry_text(kUninstallKey, L"UninstallString"),
            L"\"" + (install_folder() / L"uninstall.exe").wstring() + L"\"");
  EXPECT_FALSE(fs::exists(starts_file())) << "a silent install without /RUN starts nothing";

  // What the program and its user leave: data, the first-run marker, the start-with-the-computer entry.
  fs::create_directories(data_folder() / L"EBWebView");
  write(data_folder() / L"EBWebView" / L"Local State", "{}");
  write(data_folder() / L"autostart-chosen", "");
  const std::wstring command = L"\"" + (install_folder() / L"zelkin-laptop.exe").wstring() + L"\" --hidden";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kProduct, REG_SZ, command.c_str(),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const BYTE approved[12] = {2};
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedKey, kProduct, REG_BINARY, approved, sizeof(approved)),
            ERROR_SUCCESS);

  uninstall();
  EXPECT_FALSE(fs::exists(install_folder()));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_FALSE(registry_text(kUninstallKey, L"DisplayName"));
  EXPECT_FALSE(registry_text(kRunKey, kProduct));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    EXPECT_NE(RegQueryValueExW(key, kProduct, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  EXPECT_EQ(read_all(data_folder() / L"EBWebView" / L"Local State"), "{}") << "the user's data stays";
  EXPECT_FALSE(fs::exists(data_folder() / L"autostart-chosen")) << "a later install starts with the computer again";
}

// A running copy is asked to quit before its files are replaced or removed; one that does not
// quit is ended.
TEST(Installer, RunningCopyEndsBeforeReinstallAndUninstall) {
  struct Case {
    const char* name;
    bool stubborn;
  };
  for (const Case& c : {Case{"a copy that quits when asked", false}, Case{"a copy that does not quit", true}}) {
    SCOPED_TRACE(c.name);
    clean_slate();
    if (c.stubborn) SetEnvironmentVariableW(L"ZELKIN_STANDIN_STUBBORN", L"1");
    install(L"/S /RUN /HIDDEN");
    ASSERT_TRUE(comes(running_copy)) << "/RUN started no program";
    EXPECT_EQ(read_all(starts_file()), "start --hidden\n");

    install(L"/S /RUN");
    EXPECT_TRUE(comes(running_copy));
    uninstall();
    SetEnvironmentVariableW(L"ZELKIN_STANDIN_STUBBORN", nullptr);
    EXPECT_FALSE(running_copy());
    const std::string expected_quit = c.stubborn ? "" : "quit\n";
    EXPECT_EQ(read_all(starts_file()), "start --hidden\n" + expected_quit + "start\n" + expected_quit);
  }
}

class Updates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  void SetUp() override {
    ASSERT_FALSE(files().empty()) << "run by installer_test.sh";
    clean_slate();
    install(L"/S");
    std::error_code ignored;
    fs::remove(files() / "www" / "latest.json", ignored);
    fs::remove(files() / "www" / "moved.json.redirect", ignored);
  }
  void TearDown() override { clean_slate(); }

  static std::string https(const std::string& path) { return "https://localhost:" + std::to_string(port()) + path; }

  UpdateSettings settings() const {
    UpdateSettings s;
    s.endpoint = https("/latest.json");
    s.public_key = base64(read_all(files() / "maker.pub"));
    s.running_version = "0.1.1";
    s.download_folder = files() / "downloads";
    s.extra_ca_file = (files() / "tls.crt").string();
    return s;
  }

  static void offer(const std::string& version, const std::string& url, const std::string& signature_file) {
    write(files() / "www" / "latest.json",
          R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":"https://x/y.tar.gz","signature":"eA=="},)"
          R"("windows-x86_64":{"url":")" + url + R"(","signature":")" + base64(read_all(files() / "sig" / signature_file)) +
          R"("}}})");
  }

  UpdateOutcome update(const UpdateSettings& s) {
    installer_.reset();
    UpdateControl control;
    return update_now(s, control, [this](std::shared_ptr<VerifiedInstaller> ready) { installer_ = std::move(ready); });
  }

  std::shared_ptr<VerifiedInstaller> installer_;
};

TEST_F(Updates, SignedNewerInstallerIsStartedAndInstallsTheNewVersionAndStartsIt) {
  offer("0.1.2", https(std::string("/") + kNewInstaller), "good-0.1.2.minisig");
  UpdateOutcome outcome = update(settings());
  ASSERT_EQ(outcome.kind, UpdateOutcome::Kind::Installed) << outcome.error;
  ASSERT_TRUE(installer_);
  EXPECT_EQ(installer_->version(), "0.1.2");
  EXPECT_EQ(installer_->path().filename(), kNewInstaller);
  // Held until started: nothing can write the checked file.
  HANDLE writer = CreateFileW(installer_->path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_EQ(installed_version(), L"0.1.1") << "nothing is installed before the installer is started";

  ASSERT_EQ(start_installer(*installer_, true), std::nullopt);
  EXPECT_TRUE(comes([] { return installed_version() == L"0.1.2"; })) << "the installer did not install 0.1.2";
  EXPECT_TRUE(comes([] { return read_all(starts_file()) == "start --hidden\n"; }))
      << "the new version was not started: " << read_all(starts_file());
  installer_.reset();
}

// The whole program (on a fake browser whose page asks for the update and allows the restart):
// the verified installer is started once the page allows it, the program ends, and the new
// version is installed and started hidden, as the program's window was.
TEST_F(Updates, TheProgramStartsAVerifiedInstallerOnceThePageAllowsAndEnds) {
  const char* program = std::getenv("ZELKIN_TEST_PROGRAM");
  ASSERT_TRUE(program) << "run by installer_test.sh";
  offer("0.1.2", https(std::string("/") + kNewInstaller), "good-0.1.2.minisig");
  const UpdateSettings s = settings();
  const std::wstring key = std::wstring(s.public_key.begin(), s.public_key.end());
  const std::wstring ca = fs::path(s.extra_ca_file).wstring();
  const std::wstring endpoint(s.endpoint.begin(), s.endpoint.end());
  SetEnvironmentVariableW(L"ZELKIN_TEST_UPDATE_ENDPOINT", endpoint.c_str());
  SetEnvironmentVariableW(L"ZELKIN_TEST_UPDATE_PUBKEY", key.c_str());
  SetEnvironmentVariableW(L"ZELKIN_TEST_UPDATE_CA", ca.c_str());
  SetEnvironmentVariableW(L"ZELKIN_TEST_PAGE", L"update");
  const DWORD status = run(fs::path(program), L"--hidden");
  for (const wchar_t* name : {L"ZELKIN_TEST_UPDATE_ENDPOINT", L"ZELKIN_TEST_UPDATE_PUBKEY", L"ZELKIN_TEST_UPDATE_CA",
                              L"ZELKIN_TEST_PAGE"})
    SetEnvironmentVariableW(name, nullptr);
  EXPECT_EQ(status, 0u) << read_all(data_folder() / "zelkin-laptop.log");
  EXPECT_TRUE(comes([] { return installed_version() == L"0.1.2"; }))
      << "the installer did not install 0.1.2; log: " << read_all(data_folder() / "zelkin-laptop.log");
  EXPECT_TRUE(comes([] { return read_all(starts_file()) == "start --hidden\n"; }))
      << "the new version was not started: " << read_all(starts_file());
}

// A refused update through the program: it logs why and runs on, this version installed.
TEST_F(Updates, TheProgramRefusingAnUpdateLogsItAndRunsOn) {
  const char* program = std::getenv("ZELKIN_TEST_PROGRAM");
  ASSERT_TRUE(program) << "run by installer_test.sh";
  offer("0.1.2", https(std::string("/") + kNewInstaller), "other-key-0.1.2.minisig");
  const UpdateSettings s = settings();
  const std::wstring key(s.public_key.begin(), s.public_key.end());
  const std::wstring endpoint(s.endpoint.begin(), s.endpoint.end());
  SetEnvironmentVariableW(L"ZELKIN_TEST_UPDATE_ENDPOINT", endpoint.c_str());
  SetEnvironmentVariableW(L"ZELKIN_TEST_UPDATE_PUBKEY", key.c_str());
  SetEnvironmentVariableW(L"ZELKIN_TEST_UPDATE_CA", fs::path(s.extra_ca_file).c_str());
  SetEnvironmentVariableW(L"ZELKIN_TEST_PAGE", L"update");
  std::wstring command = L"\"" + fs::path(program).wstring() + L"\" --hidden";
  // What it says goes to its log, read below, not to this test's output.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nowhere = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = nowhere;
  startup.hStdError = nowhere;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                      &process);
  if (nowhere != INVALID_HANDLE_VALUE) CloseHandle(nowhere);
  for (const wchar_t* name : {L"ZELKIN_TEST_UPDATE_ENDPOINT", L"ZELKIN_TEST_UPDATE_PUBKEY", L"ZELKIN_TEST_UPDATE_CA",
                              L"ZELKIN_TEST_PAGE"})
    SetEnvironmentVariableW(name, nullptr);
  ASSERT_TRUE(started);
  const fs::path log = data_folder() / "zelkin-laptop.log";
  EXPECT_TRUE(comes([&] { return read_all(log).find("the update failed") != std::string::npos; })) << read_all(log);
  EXPECT_NE(read_all(log).find("signed with another key"), std::string::npos) << read_all(log);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it runs on";
  EXPECT_EQ(installed_version(), L"0.1.1");
  // Ended as the installer ends it: a start with --quit.
  EXPECT_EQ(run(fs::path(program), L"--quit"), 0u);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD status = 9999;
  GetExitCodeProcess(process.hProcess, &status);
  EXPECT_EQ(status, 0u);
  if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process.hProcess, 99);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_FALSE(fs::exists(starts_file())) << "nothing was started";
}

TEST_F(Updates, RefusedOffersInstallNothing) {
  struct Case {
    const char* name;
    std::function<void(UpdateSettings&)> arrange;
    std::string error_part;  // empty: no update offered, no error
  };
  const std::string new_url = https(std::string("/") + kNewInstaller);
  const Case cases[] = {
      {"a signature by another key", [&](UpdateSettings&) { offer("0.1.2", new_url, "other-key-0.1.2.minisig"); },
       "signed with another key"},
      {"a trusted comment naming another file",
       [&](UpdateSettings&) { offer("0.1.2", new_url, "other-file-0.1.2.minisig"); }, "signature is for"},
      {"an older release's signed installer offered as newer",
       [&](UpdateSettings&) { offer("0.1.2", https(std::string("/") + kOldInstaller), "good-0.1.0.minisig"); },
       "signature is for"},
      {"a downgrade", [&](UpdateSettings&) { offer("0.1.0", https(std::string("/") + kOldInstaller), "good-0.1.0.minisig"); },
       ""},
      {"the running version", [&](UpdateSettings&) { offer("0.1.1", new_url, "good-0.1.2.minisig"); }, ""},
      {"an installer over plain HTTP",
       [&](UpdateSettings&) {
         offer("0.1.2", "http://localhost:" + std::to_string(port()) + "/" + kNewInstaller, "good-0.1.2.minisig");
       },
       "not an https address"},
      {"a manifest over plain HTTP",
       [&](UpdateSettings& s) {
         offer("0.1.2", new_url, "good-0.1.2.minisig");
         s.endpoint = "http://localhost:" + std::to_string(port()) + "/latest.json";
       },
       "not an https address"},
      {"a redirect to plain HTTP",
       [&](UpdateSettings& s) {
         offer("0.1.2", new_url, "good-0.1.2.minisig");
         write(files() / "www" / "moved.json.redirect", "http://localhost:" + std::to_string(port()) + "/latest.json");
         s.endpoint = https("/moved.json");
       },
       "not https"},
      {"a server the system does not trust (no test certificate)",
       [&](UpdateSettings& s) {
         offer("0.1.2", new_url, "good-0.1.2.minisig");
         s.extra_ca_file.clear();
       },
       "could not be fetched"},
      {"an installer larger than allowed",
       [&](UpdateSettings& s) {
         offer("0.1.2", new_url, "good-0.1.2.minisig");
         s.max_download_bytes = 1000;
       },
       "larger than 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateSettings s = settings();
    c.arrange(s);
    const auto before = listing(s.download_folder);
    UpdateOutcome outcome = update(s);
    if (c.error_part.empty()) {
      EXPECT_EQ(outcome.kind, UpdateOutcome::Kind::NoUpdate) << outcome.error;
    } else {
      EXPECT_EQ(outcome.kind, UpdateOutcome::Kind::Failed);
      EXPECT_NE(outcome.error.find(c.error_part), std::string::npos) << outcome.error;
    }
    EXPECT_FALSE(installer_);
    EXPECT_EQ(installed_version(), L"0.1.1");
    const auto after = listing(s.download_folder);
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()))
        << "a refused download is not kept";
  }
  EXPECT_FALSE(fs::exists(starts_file())) << "nothing was started";
}

}  // namespace
}  // namespace zelkin::shell::windows
