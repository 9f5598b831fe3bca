// The per-user installer and the updater, under Wine. installer_test.sh prepares what only Linux
// tools make (the installers by makensis, minisign signatures, a test certificate, an HTTPS server
// on localhost) and names them in ZELKIN_TEST_FILES and ZELKIN_TEST_PORT.
#include <windows.h>

#include <gtest/gtest.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "updater.hpp"

namespace zelkin::shell::windows {
namespace {

namespace fs = std::filesystem;

// The per-user uninstall entry the installer writes under HKEY_CURRENT_USER. installed_version
// reads its DisplayVersion, and uninstall() treats the entry's absence, together with the missing
// install folder, as the sign that the uninstaller has finished.
constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.vantorel.zelkin.laptop";
// The per-user start-with-the-computer list. The first test writes a value named kProduct here,
// and the uninstaller must remove it.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Holds a binary value of the same name beside the Run entry. The uninstaller is expected to
// delete this value too.
constexpr const wchar_t* kApprovedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// Used as the install folder's name, as the shortcut's file name and as the value name in the Run
// and StartupApproved keys, so these must all agree.
constexpr const wchar_t* kProduct = L"Zelk In for laptop";
// The installer file names the HTTPS server serves from its root. kOldInstaller is only used to
// offer a downgrade or an older release's signed file.
constexpr const char* kNewInstaller = "zelkin-laptop-0.1.2-windows-x86_64-setup.exe";
constexpr const char* kOldInstaller = "zelkin-laptop-0.1.0-windows-x86_64-setup.exe";

// An empty path when the variable is unset, so paths built on it become relative. Updates::SetUp
// asserts that it is not empty.
fs::path files() {
  const char* value = std::getenv("ZELKIN_TEST_FILES");
  return value ? fs::path(value) : fs::path();
}

// Gives 0 when the variable is unset, and atoi also gives 0 for text that is not a number, so the
// URLs would then name port 0.
int port() {
  const char* value = std::getenv("ZELKIN_TEST_PORT");
  return value ? std::atoi(value) : 0;
}

// A file that cannot be opened reads as an empty string, because nothing is inserted. Checks such
// as an absent starts_file or log compare against that empty text.
std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Truncates any existing file. Binary mode keeps the text byte for byte, with no CRLF translation.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Uses the standard alphabet with padding. The libsodium length counts a trailing NUL, which the
// resize drops: 3 bytes give 4 characters plus the NUL, and the result is 4 characters.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Returns an empty path when the shell cannot resolve the folder. CoTaskMemFree is called on every
// path, including when `path` is still null.
fs::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  fs::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) folder = path;
  CoTaskMemFree(path);
  return folder;
}

// These paths mirror where the installer and the program put their files. starts_file is a text
// file that the installed program appends a line to on each start and each quit, as the expected
// texts below show.
fs::path install_folder() { return known_folder(FOLDERID_LocalAppData) / L"Programs" / kProduct; }
fs::path shortcut() { return known_folder(FOLDERID_Programs) / (std::wstring(kProduct) + L".lnk"); }
fs::path data_folder() { return known_folder(FOLDERID_RoamingAppData) / L"com.vantorel.zelkin.laptop"; }
fs::path starts_file() { return data_folder() / L"standin-starts.txt"; }

// Reads only REG_SZ values from HKEY_CURRENT_USER into a 1024-character buffer whose size is
// passed in bytes. A missing key or value, another type or a longer value all give nullopt.
std::optional<std::wstring> registry_text(const wchar_t* key, const wchar_t* name) {
  wchar_t value[1024];
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

// Gives nullopt when the product is not installed.
std::optional<std::wstring> installed_version() { return registry_text(kUninstallKey, L"DisplayVersion"); }

// A started program, ended at the latest when this goes. Its standard error stream goes to the
// file `standard_error` names (L"NUL": nowhere) when one is named.
class Process {
 public:
  // The command line quotes the program path so that spaces in it survive. Handles are inherited
  // only when a standard error file is named, so the child gets that file handle.
  Process(const fs::path& program, const std::wstring& arguments, const wchar_t* standard_error = nullptr) {
    std::wstring command = L"\"" + program.wstring() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    HANDLE error_file = INVALID_HANDLE_VALUE;
    if (standard_error) {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      error_file = CreateFileW(standard_error, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               CREATE_ALWAYS, 0, nullptr);
      // The file could not be opened, so no process is started, process_ stays zeroed and
      // started() is false.
      if (error_file == INVALID_HANDLE_VALUE) return;
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = error_file;
      startup.hStdError = error_file;
    }
    // On failure process_ is reset, so a partial fill cannot make started() true.
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, standard_error != nullptr, 0, nullptr,
                        nullptr, &startup, &process_))
      process_ = {};
    // Closes this process's copy of the file. The child keeps its own inherited handle until it
    // ends.
    if (error_file != INVALID_HANDLE_VALUE) CloseHandle(error_file);
  }
  // A process still running is ended with status 99. Waiting up to 10 s lets it actually go before
  // its handles are closed.
  ~Process() {
    if (!process_.hProcess) return;
    if (running()) TerminateProcess(process_.hProcess, 99);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return process_.hProcess != nullptr; }
  DWORD id() const { return process_.dwProcessId; }
  // A wait of zero polls the process: WAIT_TIMEOUT means it has not ended yet.
  bool running() const { return started() && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  // Its exit status once it has ended within `limit_ms`.
  std::optional<DWORD> ended(DWORD limit_ms) const {
    // A limit of 0 only checks whether it has ended. A timeout or a failed wait gives nullopt, the
    // same as a process that never started.
    if (!started() || WaitForSingleObject(process_.hProcess, limit_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    GetExitCodeProcess(process_.hProcess, &status);
    return status;
  }

 private:
  // Zero-initialized: a null hProcess is what started() tests.
  PROCESS_INFORMATION process_{};
};

// Starts a program and waits for it to end; its exit status.
DWORD run(const fs::path& program, const std::wstring& arguments) {
  // Gives 9999 when the program could not be started and 9998 when it did not end within two
  // minutes. Both differ from the 0 the callers expect.
  Process process(program, arguments);
  if (!process.started()) return 9999;
  return process.ended(120 * 1000).value_or(9998);
}

// The product version in an executable's version resource ("" without one).
std::wstring product_version(const fs::path& file) {
  // Reads the whole version resource, then looks up the first language/code-page pair to build the
  // string path. For example, language 0x0409 and code page 0x04b0 give
  // "\StringFileInfo\040904b0\ProductVersion".
  DWORD unused = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &unused);
  if (size == 0) return {};
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return {};
  struct Translation {
    WORD language;
    WORD code_page;
  };
  void* found = nullptr;
  UINT length = 0;
  // Without a translation table there is no key to build, so the result is empty.
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &found, &length) || length < sizeof(Translation))
    return {};
  const auto* translation = static_cast<const Translation*>(found);
  wchar_t query[64];
  swprintf(query, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translation->language,
           translation->code_page);
  if (!VerQueryValueW(data.data(), query, &found, &length) || length == 0) return {};
  const auto* text = static_cast<const wchar_t*>(found);
  // VerQueryValueW gives the length in characters for string values. wcsnlen stops at the
  // terminating NUL so that it is not copied into the result.
  return std::wstring(text, wcsnlen(text, length));
}

// A shown top-level window of a process (none yet: nullptr).
HWND shown_window_of(DWORD process) {
  // The callback is a captureless lambda converted to a function pointer, so the process id goes
  // in and the window comes out through the LPARAM.
  struct Search {
    DWORD process;
    HWND found;
  } search{process, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        // Windows of other processes and hidden windows are skipped. Returning FALSE stops the
        // enumeration at the first visible match.
        if (owner != search.process || !IsWindowVisible(window)) return TRUE;
        search.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A window's title and the texts of all its controls, one a line.
std::wstring texts_of(HWND window) {
  // Each text is read into a 2048-character buffer with at most 2047 characters, so longer texts
  // are cut off. Every text ends with a newline.
  auto text = [](HWND of) {
    wchar_t buffer[2048] = {};
    GetWindowTextW(of, buffer, 2047);
    return std::wstring(buffer) + L"\n";
  };
  std::wstring all = text(window);
  // EnumChildWindows visits all descendants, not only direct children. The child callback repeats
  // the reading because a captureless lambda cannot call `text`.
  EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t buffer[2048] = {};
        GetWindowTextW(child, buffer, 2047);
        *reinterpret_cast<std::wstring*>(data) += std::wstring(buffer) + L"\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return all;
}

// The program a shortcut starts, read as the shell reads it (empty when it cannot be read).
fs::path shortcut_target(const fs::path& link) {
  fs::path target;
  // S_FALSE (already initialized on this thread) still counts as success and needs its own
  // CoUninitialize. A failure such as a different apartment mode is not balanced.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IShellLinkW* shell_link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&shell_link)))) {
    IPersistFile* file = nullptr;
    if (SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      wchar_t path[MAX_PATH] = {};
      // SLGP_RAWPATH returns the stored path without expanding environment variables. A failed
      // load or lookup leaves `target` empty.
      if (SUCCEEDED(file->Load(link.c_str(), STGM_READ)) &&
          SUCCEEDED(shell_link->GetPath(path, MAX_PATH, nullptr, SLGP_RAWPATH)))
        target = path;
      file->Release();
    }
    shell_link->Release();
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return target;
}

// Waits (up to a minute) for something another process does; whether it came.
template <typename Condition>
bool comes(Condition condition) {
  // 600 tries 100 ms apart make about a minute. A last check after the final sleep catches a
  // condition met during it.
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
  // The error_code overloads make a missing folder yield an empty set instead of throwing.
  // Iteration stops at the first error.
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error))
    names.insert(it->path());
  return names;
}

bool running_copy() {
  // True while a message-only window with this class and title exists. The tests use it as the
  // sign that a copy of the program is running.
  return FindWindowExW(HWND_MESSAGE, nullptr, L"ZelkInHandOver", L"com.vantorel.zelkin.laptop") != nullptr;
}

// The uninstaller copies itself out of the folder it removes and runs from there: its first
// process ends at once, so the test waits for the uninstall entry to go.
void uninstall() {
  // The exit status only covers the first uninstaller process. The condition below waits for both
  // the entry and the folder to be gone.
  const auto uninstaller = install_folder() / L"uninstall.exe";
  ASSERT_TRUE(fs::exists(uninstaller));
  ASSERT_EQ(run(uninstaller, L"/S"), 0u);
  ASSERT_TRUE(comes([] { return !installed_version() && !fs::exists(install_folder()); }))
      << "the uninstaller did not finish";
}

void install(const std::wstring& switches) {
  // The served setup file is expected to register version 0.1.1, which settings() also gives as
  // the running version.
  ASSERT_EQ(run(files() / L"setup-0.1.1.exe", switches), 0u);
  ASSERT_EQ(installed_version(), L"0.1.1");
}

void clean_slate() {
  // Uninstalls only when an uninstaller is present. The data folder is then removed with errors
  // ignored, so each test starts with no install and no data.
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
  // starts_file only appears once the program has been started.
  EXPECT_FALSE(fs::exists(starts_file())) << "a silent install without /RUN starts nothing";

  // What the program and its user leave: data, the first-run marker, the start-with-the-computer entry.
  fs::create_directories(data_folder() / L"EBWebView");
  write(data_folder() / L"EBWebView" / L"Local State", "{}");
  write(data_folder() / L"autostart-chosen", "");
  // The size passed below is in bytes and includes the terminating NUL.
  const std::wstring command = L"\"" + (install_folder() / L"zelkin-laptop.exe").wstring() + L"\" --hidden";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kProduct, REG_SZ, command.c_str(),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  // A binary value of 12 bytes whose first byte is 2 and the rest zero. The uninstaller must
  // remove it like the Run value.
  const BYTE approved[12] = {2};
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedKey, kProduct, REG_BINARY, approved, sizeof(approved)),
            ERROR_SUCCESS);

  uninstall();
  EXPECT_FALSE(fs::exists(install_folder()));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_FALSE(registry_text(kUninstallKey, L"DisplayName"));
  EXPECT_FALSE(registry_text(kRunKey, kProduct));
  HKEY key = nullptr;
  // When the key is still there, the named value must not be. A missing key counts as removed as
  // well.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    EXPECT_NE(RegQueryValueExW(key, kProduct, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  EXPECT_EQ(read_all(data_folder() / L"EBWebView" / L"Local State"), "{}") << "the user's data stays";
  // The first-run marker is removed, unlike the data, so that a later install starts with the
  // computer again.
  EXPECT_FALSE(fs::exists(data_folder() / L"autostart-chosen")) << "a later install starts with the computer again";
}

// Asked to install (no switches) without Microsoft's WebView2 Runtime, the installer first says
// what to install; Cancel installs nothing. With the runtime registered it goes to its own pages.
TEST(Installer, AnAskingInstallSaysWhatToInstallWhenTheWebView2RuntimeIsMissing) {
  // The per-user registration whose "pv" value the installer consults. Each case deletes it and
  // then writes the case's version or nothing.
  constexpr const wchar_t* kRuntimeKey =
      L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  struct Case {
    const char* name;
    const wchar_t* registered_version;  // the "pv" value in the user's registration; nullptr: none
    bool says_missing;
  };
  const Case cases[] = {
      {"no runtime registered", nullptr, true},
      {"a registration whose version says not installed", L"0.0.0.0", true},
      {"a runtime registered for this user", L"120.0.2210.91", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean_slate();
    // The result is ignored, because the key may not exist yet.
    RegDeleteKeyW(HKEY_CURRENT_USER, kRuntimeKey);
    if (c.registered_version) {
      ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRuntimeKey, L"pv", REG_SZ, c.registered_version,
                                static_cast<DWORD>((wcslen(c.registered_version) + 1) * sizeof(wchar_t))),
                ERROR_SUCCESS);
    }
    Process setup(files() / L"setup-0.1.1.exe", L"");
    ASSERT_TRUE(setup.started());
    HWND shown = nullptr;
    // The lambda stores the found window in `shown` for the checks below.
    ASSERT_TRUE(comes([&] { return (shown = shown_window_of(setup.id())) != nullptr; })) << "the installer shows nothing";
    const std::wstring said = texts_of(shown);
    const bool names_runtime =
        said.find(L"needs Microsoft's Evergreen WebView2 Runtime, which is not installed") != std::wstring::npos &&
        said.find(L"https://developer.microsoft.com/microsoft-edge/webview2/") != std::wstring::npos;
    EXPECT_EQ(names_runtime, c.says_missing) << said;
    // Cancel on the question, closing on the installer's first page: both end it.
    PostMessageW(shown, c.says_missing ? WM_COMMAND : WM_CLOSE, c.says_missing ? IDCANCEL : 0, 0);
    EXPECT_TRUE(setup.ended(30 * 1000)) << "the installer did not end";
    EXPECT_FALSE(installed_version());
    EXPECT_FALSE(fs::exists(install_folder()));
  }
  // Leaves no registration behind for later tests.
  RegDeleteKeyW(HKEY_CURRENT_USER, kRuntimeKey);
}

// The installer made of the program itself (zelkin-laptop.exe with its WebView2Loader.dll), as
// a user gets it. Wine has no WebView2 Runtime, so the installed program can only say so and end.
TEST(Installer, TheProgramItselfInstallsStartsToTheMissingRuntimeAndUninstallsLeavingItsData) {
  // The path of the built program. The test compares the installed files byte for byte with it and
  // with the loader DLL beside it.
  const char* built = std::getenv("ZELKIN_TEST_REAL_PROGRAM");
  if (!built) {
    GTEST_SKIP() << "zelkin-laptop.exe is not built (no WebView2 SDK), so it has no installer here";
  }
  clean_slate();
  ASSERT_EQ(run(files() / L"setup-program.exe", L"/S"), 0u);
  const auto version = installed_version();
  ASSERT_TRUE(version);
  const fs::path program = install_folder() / L"zelkin-laptop.exe";
  EXPECT_EQ(read_all(program), read_all(built)) << "the installed program is the one built";
  EXPECT_EQ(read_all(install_folder() / L"WebView2Loader.dll"),
            read_all(fs::path(built).parent_path() / L"WebView2Loader.dll"));
  // Every installed executable carries the version the uninstall entry shows.
  for (const wchar_t* name : {L"zelkin-laptop.exe", L"zelkin-probe.exe", L"uninstall.exe"})
    EXPECT_EQ(product_version(install_folder() / name), *version) << fs::path(name).string();
  EXPECT_EQ(registry_text(kUninstallKey, L"DisplayName"), kProduct);
  EXPECT_EQ(registry_text(kUninstallKey, L"DisplayIcon"), program.wstring());
  // The shortcut is resolved as the shell would resolve it, and the program is then started
  // through that path.
  const fs::path target = shortcut_target(shortcut());
  EXPECT_EQ(target.wstring(), program.wstring()) << "the Start-menu shortcut starts the installed program";

  // Started as its shortcut starts it.
  const fs::path said = files() / "program-said.txt";
  std::optional<DWORD> status;
  {
    // The scope runs the Process destructor before the file is read. The destructor ends the
    // program if it is still running, so its standard error file is closed.
    Process started(target, L"", said.c_str());
    ASSERT_TRUE(started.started());
    status = started.ended(60 * 1000);
  }
  const std::string sentence =
      "Zelk In for laptop could not start: no WebView2 Runtime is installed: install Microsoft's Evergreen WebView2 "
      "Runtime (https://developer.microsoft.com/microsoft-edge/webview2/)";
  // No status means the program did not end within 60 s.
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 1u) << "it ends with its own failure status, not a crash";
  std::string text = read_all(said);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  EXPECT_EQ(text, sentence) << "all it says on its standard error stream";
  const fs::path log = data_folder() / L"zelkin-laptop.log";
  EXPECT_NE(read_all(log).find(sentence), std::string::npos) << read_all(log);
  EXPECT_FALSE(running_copy());

  uninstall();
  EXPECT_FALSE(fs::exists(install_folder()));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_FALSE(registry_text(kUninstallKey, L"DisplayName"));
  EXPECT_FALSE(registry_text(kRunKey, kProduct));
  // The log lies in the data folder, so it must survive the uninstall.
  EXPECT_NE(read_all(log).find(sentence), std::string::npos) << "the program's data stays";
}

// A running copy is asked to quit before its files are replaced or removed; one that does not
// quit is ended.
TEST(Installer, RunningCopyEndsBeforeReinstallAndUninstall) {
  struct Case {
    const char* name;
    bool stubborn;
  };
  // The same sequence runs once with a copy that quits when asked and once with one that ignores
  // the request.
  for (const Case& c : {Case{"a copy that quits when asked", false}, Case{"a copy that does not quit", true}}) {
    SCOPED_TRACE(c.name);
    clean_slate();
    // Set in this process's environment before installing, so the processes started from here
    // inherit it. It is cleared after the uninstall.
    if (c.stubborn) SetEnvironmentVariableW(L"ZELKIN_STANDIN_STUBBORN", L"1");
    // /RUN asks the installer to start the program it installed, and /HIDDEN adds --hidden to that
    // start, which the first expected line shows.
    install(L"/S /RUN /HIDDEN");
    ASSERT_TRUE(comes(running_copy)) << "/RUN started no program";
    EXPECT_EQ(read_all(starts_file()), "start --hidden\n");

    install(L"/S /RUN");
    EXPECT_TRUE(comes(running_copy));
    uninstall();
    SetEnvironmentVariableW(L"ZELKIN_STANDIN_STUBBORN", nullptr);
    EXPECT_FALSE(running_copy());
    const std::string expected_quit = c.stubborn ? "" : "quit\n";
    // A copy that quits adds a "quit" line each time it is asked, giving "start
    // --hidden\nquit\nstart\nquit\n". A copy that is ended writes nothing, giving "start
    // --hidden\nstart\n".
    EXPECT_EQ(read_all(starts_file()), "start --hidden\n" + expected_quit + "start\n" + expected_quit);
  }
}

// Each test starts with 0.1.1 freshly installed and with nothing served at latest.json or
// moved.json until the test writes it. Every install is removed afterwards.
class Updates : public ::testing::Test {
 protected:
  // sodium_init returns 0 on success, 1 when already initialized and a negative value on failure.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

  void SetUp() override {
    ASSERT_FALSE(files().empty()) << "run by installer_test.sh";
    clean_slate();
    install(L"/S");
    std::error_code ignored;
    // These files left over from another test would change what the server answers, so they are
    // removed first.
    fs::remove(files() / "www" / "latest.json", ignored);
    fs::remove(files() / "www" / "moved.json.redirect", ignored);
  }
  void TearDown() override { clean_slate(); }

  static std::string https(const std::string& path) { return "https://localhost:" + std::to_string(port()) + path; }

  UpdateSettings settings() const {
    UpdateSettings s;
    s.endpoint = https("/latest.json");
    // maker.pub holds the raw public key, which the settings take as base64.
    s.public_key = base64(read_all(files() / "maker.pub"));
    // Matches the version install() registers. Offers are compared with this version.
    s.running_version = "0.1.1";
    s.download_folder = files() / "downloads";
    s.extra_ca_file = (files() / "tls.crt").string();
    return s;
  }

  // Writes the manifest the server serves. For example, offer("0.1.2", u, "good-0.1.2.minisig")
  // serves version 0.1.2 and a windows-x86_64 entry with url u and the base64 of that signature
  // file. The linux entry holds a placeholder.
  static void offer(const std::string& version, const std::string& url, const std::string& signature_file) {
    write(files() / "www" / "latest.json",
          R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":"https://x/y.tar.gz","signature":"eA=="},)"
          R"("windows-x86_64":{"url":")" + url + R"(","signature":")" + base64(read_all(files() / "sig" / signature_file)) +
          R"("}}})");
  }

  UpdateOutcome update(const UpdateSettings& s) {
    // Cleared first so that an installer from an earlier call cannot pass for this call's result.
    // It stays null unless the callback hands one over.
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

  // nullopt is the success result of start_installer.
  ASSERT_EQ(start_installer(*installer_, true), std::nullopt);
  EXPECT_TRUE(comes([] { return installed_version() == L"0.1.2"; })) << "the installer did not install 0.1.2";
  EXPECT_TRUE(comes([] { return read_all(starts_file()) == "start --hidden\n"; }))
      << "the new version was not started: " << read_all(starts_file());
  // Released only after the install is confirmed.
  installer_.reset();
}

// What the program on a fake browser (zelkin-laptop-test.exe) is started with: its page asks for
// an update at once and allows the restart; the update comes from `endpoint`, checked with the
// test's key and certificate. Gone with this object.
class ProgramUpdating {
 public:
  // Sets the variables in this process's environment, so a program started while the object lives
  // inherits them. The narrow strings are widened byte by byte, which keeps ASCII text.
  ProgramUpdating(const std::string& endpoint, const UpdateSettings& s) {
    set(L"ZELKIN_TEST_UPDATE_ENDPOINT", std::wstring(endpoint.begin(), endpoint.end()));
    set(L"ZELKIN_TEST_UPDATE_PUBKEY", std::wstring(s.public_key.begin(), s.public_key.end()));
    set(L"ZELKIN_TEST_UPDATE_CA", fs::path(s.extra_ca_file).wstring());
    set(L"ZELKIN_TEST_PAGE", L"update");
  }
  ~ProgramUpdating() {
    // Clears every name set() was given, as long as kNames lists them all.
    for (const wchar_t* name : kNames) SetEnvironmentVariableW(name, nullptr);
  }
  ProgramUpdating(const ProgramUpdating&) = delete;
  ProgramUpdating& operator=(const ProgramUpdating&) = delete;

  static fs::path program() {
    const char* program = std::getenv("ZELKIN_TEST_PROGRAM");
    return program ? fs::path(program) : fs::path();
  }

 private:
  static constexpr const wchar_t* kNames[] = {L"ZELKIN_TEST_UPDATE_ENDPOINT", L"ZELKIN_TEST_UPDATE_PUBKEY",
                                              L"ZELKIN_TEST_UPDATE_CA", L"ZELKIN_TEST_PAGE"};
  static void set(const wchar_t* name, const std::wstring& value) { SetEnvironmentVariableW(name, value.c_str()); }
};

// The whole program: the verified installer is started once the page allows it, the program ends,
// and the new version is installed and started hidden, as the program's window was.
TEST_F(Updates, TheProgramStartsAVerifiedInstallerOnceThePageAllowsAndEnds) {
  ASSERT_FALSE(ProgramUpdating::program().empty()) << "run by installer_test.sh";
  offer("0.1.2", https(std::string("/") + kNewInstaller), "good-0.1.2.minisig");
  DWORD status = 9999;
  {
    const UpdateSettings s = settings();
    ProgramUpdating updating(s.endpoint, s);
    // run waits up to two minutes for the program to end.
    status = run(ProgramUpdating::program(), L"--hidden");
  }
  EXPECT_EQ(status, 0u) << read_all(data_folder() / "zelkin-laptop.log");
  EXPECT_TRUE(comes([] { return installed_version() == L"0.1.2"; }))
      << "the installer did not install 0.1.2; log: " << read_all(data_folder() / "zelkin-laptop.log");
  EXPECT_TRUE(comes([] { return read_all(starts_file()) == "start --hidden\n"; }))
      << "the new version was not started: " << read_all(starts_file());
}

// Refused updates through the whole program: each is logged, the program runs on until it is told
// to quit, this version stays installed, no installer is kept or started.
TEST_F(Updates, TheProgramRefusingAnUpdateLogsWhyAndRunsOn) {
  ASSERT_FALSE(ProgramUpdating::program().empty()) << "run by installer_test.sh";
  struct Case {
    const char* name;
    // Each case writes its offer and returns the endpoint the program is given. The two plain-HTTP
    // cases differ in which URL is not https.
    std::function<std::string()> arrange;  // offers the update; the endpoint the program asks
    std::string logged;
  };
  const std::string new_url = https(std::string("/") + kNewInstaller);
  const std::string plain = "http://localhost:" + std::to_string(port());
  const Case cases[] = {
      {"a signature by another key",
       [&] {
         offer("0.1.2", new_url, "other-key-0.1.2.minisig");
         return https("/latest.json");
       },
       "the update failed (the update is signed with another key than this program's)"},
      {"a trusted comment naming another file",
       [&] {
         offer("0.1.2", new_url, "other-file-0.1.2.minisig");
         return https("/latest.json");
       },
       "the update failed (the update's signature is for \"zelkin-laptop 0.1.2 zelkin-laptop-0.1.2-windows-x86_64.zip\""},
      {"a downgrade",
       [&] {
         offer("0.1.0", https(std::string("/") + kOldInstaller), "good-0.1.0.minisig");
         return https("/latest.json");
       },
       "the update server offers 0.1.0, older than this version 0.1.1; it is not installed"},
      {"an installer over plain HTTP",
       [&] {
         offer("0.1.2", plain + "/" + kNewInstaller, "good-0.1.2.minisig");
         return https("/latest.json");
       },
       "the update failed (the update's download address is not an https address)"},
      {"a manifest over plain HTTP",
       [&] {
         offer("0.1.2", new_url, "good-0.1.2.minisig");
         return plain + "/latest.json";
       },
       "the update failed (the update address is not an https address)"},
  };
  const fs::path log = data_folder() / "zelkin-laptop.log";
  // Where the program downloads updates to. After a refused offer it must contain no regular file.
  const fs::path downloads = known_folder(FOLDERID_LocalAppData) / L"com.vantorel.zelkin.laptop" / L"updates";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each case reads a fresh log, so a message from an earlier case cannot satisfy it.
    fs::remove(log, ignored);
    const std::string endpoint = c.arrange();
    std::optional<Process> started;
    {
      // The variables only matter when the process is created. Clearing them at the end of this
      // scope keeps the --quit start below from inheriting them.
      ProgramUpdating updating(endpoint, settings());
      // What it says goes to its log, read below, not to this test's output.
      started.emplace(ProgramUpdating::program(), L"--hidden", L"NUL");
    }
    ASSERT_TRUE(started->started());
    // The program is waited for until it has logged the expected refusal, up to a minute.
    EXPECT_TRUE(comes([&] { return read_all(log).find(c.logged) != std::string::npos; })) << read_all(log);
    EXPECT_TRUE(started->running()) << "it runs on";
    EXPECT_EQ(installed_version(), L"0.1.1");
    for (const auto& name : listing(downloads))
      EXPECT_FALSE(fs::is_regular_file(name)) << "a refused installer is not kept: " << name.string();
    // Ended as the installer ends it: a start with --quit.
    EXPECT_EQ(run(ProgramUpdating::program(), L"--quit"), 0u);
    EXPECT_EQ(started->ended(20 * 1000), std::optional<DWORD>(0));
  }
  // None of the cases may have started an installer that started the program, and nothing else
  // creates this file.
  EXPECT_FALSE(fs::exists(starts_file())) << "nothing was started";
}

TEST_F(Updates, RefusedOffersInstallNothing) {
  struct Case {
    const char* name;
    std::function<void(UpdateSettings&)> arrange;
    std::string error_part;  // empty: no update offered, no error
    // Only used when no update is offered, as in a downgrade, where the outcome must name the
    // refused version.
    std::string older_offer = {};  // with no update offered: the older version refused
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
       "", "0.1.0"},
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
         // Serving moved.json answers with a redirect to this plain HTTP address.
         write(files() / "www" / "moved.json.redirect", "http://localhost:" + std::to_string(port()) + "/latest.json");
         s.endpoint = https("/moved.json");
       },
       "not https"},
      {"a server the system does not trust (no test certificate)",
       [&](UpdateSettings& s) {
         offer("0.1.2", new_url, "good-0.1.2.minisig");
         // Without the test certificate the localhost server is not trusted, so fetching fails.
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
    // Taken before the attempt so that files from earlier cases do not count against this one.
    const auto before = listing(s.download_folder);
    UpdateOutcome outcome = update(s);
    if (c.error_part.empty()) {
      EXPECT_EQ(outcome.kind, UpdateOutcome::Kind::NoUpdate) << outcome.error;
      EXPECT_EQ(outcome.older_offer, c.older_offer);
    } else {
      EXPECT_EQ(outcome.kind, UpdateOutcome::Kind::Failed);
      EXPECT_NE(outcome.error.find(c.error_part), std::string::npos) << outcome.error;
    }
    EXPECT_FALSE(installer_);
    EXPECT_EQ(installed_version(), L"0.1.1");
    const auto after = listing(s.download_folder);
    // Both sets are sorted, so std::includes checks that nothing new appeared. For example, before
    // {a} and after {a, b} fails.
    EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()))
        << "a refused download is not kept";
  }
  EXPECT_FALSE(fs::exists(starts_file())) << "nothing was started";
}

}  // namespace
}  // namespace zelkin::shell::windows
