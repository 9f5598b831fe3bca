// The program as a user meets it under Wine: zelkin-laptop-test.exe (the program on a fake browser)
// for its window, tray and single instance; zelkin-laptop.exe itself for a system without the
// WebView2 runtime, which Wine is.
#include "testing/desktop.hpp"
#include "tray_menu.hpp"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using zelkin::windows_testing::eventually;
using zelkin::windows_testing::pump;

constexpr UINT tray_icon_message = WM_APP + 1;

std::wstring beside_this_test(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(self).parent_path() / name).wstring();
}

std::filesystem::path data_folder() {
  PWSTR roaming = nullptr;
  SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming);
  std::filesystem::path path = std::filesystem::path(roaming) / L"com.vantorel.zelkin.laptop";
  CoTaskMemFree(roaming);
  return path;
}

std::filesystem::path log_file() { return data_folder() / L"zelkin-laptop.log"; }

// A started program, ended at the latest when the test ends.
class Started {
 public:
  Started(const std::wstring& program, const std::wstring& arguments, HANDLE standard_error = nullptr) {
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (standard_error) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
      startup.hStdError = standard_error;
    }
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, standard_error != nullptr, 0, nullptr, nullptr,
                        &startup, &process_))
      process_ = {};
  }
  ~Started() {
    if (!process_.hProcess) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  bool started() const { return process_.hProcess != nullptr; }
  DWORD id() const { return process_.dwProcessId; }
  bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit status once it ended within the limit (this thread's messages run meanwhile).
  std::optional<DWORD> ended(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const {
    if (!eventually([&] { return !running(); }, limit)) return std::nullopt;
    DWORD status = 0;
    GetExitCodeProcess(process_.hProcess, &status);
    return status;
  }

 private:
  PROCESS_INFORMATION process_{};
};

HWND window_of(DWORD process, const wchar_t* window_class) {
  struct Search {
    DWORD process;
    const wchar_t* window_class;
    HWND found;
  } search{process, window_class, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& search = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 63);
        if (owner == search.process && std::wstring_view(name) == search.window_class) {
          search.found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND main_window(const Started& program) { return window_of(program.id(), L"ZelkInMainWindow"); }
HWND tray_window(const Started& program) { return window_of(program.id(), L"ZelkInTray"); }

std::string read_log() {
  std::ifstream log(log_file(), std::ios::binary);
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

bool visible(HWND window) { return window && IsWindowVisible(window); }

// Opens the tray's menu as a right click does and picks its `item`-th entry with the keyboard.
bool choose_from_tray_menu(HWND tray, int item) {
  std::atomic<bool> chosen{false};
  std::thread chooser([&] {
    for (int i = 0; i < 400 && !chosen; ++i) {
      if (HWND menu = FindWindowW(L"#32768", nullptr); menu && IsWindowVisible(menu)) {
        // The menu's loop reads its thread's queue: the first Down selects the first item.
        const DWORD thread = GetWindowThreadProcessId(menu, nullptr);
        for (int down = 0; down <= item; ++down) PostThreadMessageW(thread, WM_KEYDOWN, VK_DOWN, 0);
        PostThreadMessageW(thread, WM_KEYDOWN, VK_RETURN, 0);
        chosen = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  PostMessageW(tray, tray_icon_message, 1, WM_RBUTTONUP);
  eventually([&] { return chosen.load(); });
  chooser.join();
  return chosen;
}

const std::wstring test_program = beside_this_test(L"zelkin-laptop-test.exe");

TEST(Program, OnlyTheExactHiddenArgumentKeepsTheWindowHidden) {
  const struct {
    const wchar_t* arguments;
    bool shown;
  } cases[] = {{L"", true}, {L"--hidden", false}, {L"other --hidden", false}, {L"--Hidden", true},
               {L"-hidden", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.arguments)));
    Started program(test_program, c.arguments);
    ASSERT_TRUE(program.started());
    // The tray icon comes with the end of start-up, after the first look at the window. A fresh
    // Wine prefix makes the first start slow.
    ASSERT_TRUE(eventually([&] { return tray_window(program) != nullptr; }, std::chrono::seconds(60)))
        << "running " << program.running() << ", log: " << read_log();
    HWND window = main_window(program);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(eventually([&] { return visible(window); }, std::chrono::milliseconds(c.shown ? 10000 : 1000)),
              c.shown);
    PostMessageW(tray_window(program), WM_COMMAND, zelkin::shell::windows::tray_quit_item, 0);
    EXPECT_EQ(program.ended(), 0u);
  }
}

// The installer and the uninstaller hand "--quit" over to a running copy and wait for it to end.
TEST(Program, SecondStartWithQuitEndsTheRunningCopyAsTheTraysQuitDoes) {
  Started program(test_program, L"--hidden");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(eventually([&] { return tray_window(program) != nullptr; }, std::chrono::seconds(60)))
      << "running " << program.running() << ", log: " << read_log();
  {
    Started second(test_program, L"--hidden --quit");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.ended(), 0u);
    EXPECT_EQ(tray_window(second), nullptr);
  }
  EXPECT_EQ(program.ended(), 0u);
}

const std::wstring run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::wstring product = L"Zelk In for laptop";

std::optional<std::wstring> run_value() {
  wchar_t text[2048];
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_CURRENT_USER, run_key.c_str(), product.c_str(), RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(text);
}

// Starts the program hidden, waits for the end of its start-up and quits it from the tray.
void start_and_quit(const std::function<bool()>& started_up) {
  Started program(test_program, L"--hidden");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(eventually([&] { return tray_window(program) != nullptr && started_up(); }, std::chrono::seconds(60)))
      << "running " << program.running() << ", log: " << read_log();
  PostMessageW(tray_window(program), WM_COMMAND, zelkin::shell::windows::tray_quit_item, 0);
  EXPECT_EQ(program.ended(), 0u);
}

// The first start registers the program to start hidden at sign-in and notes that in the data
// folder; once noted, the user's choice stands.
TEST(Program, FirstStartTurnsOnStartingWithTheComputerOnce) {
  const std::filesystem::path marker = data_folder() / L"autostart-chosen";
  std::error_code ignored;
  std::filesystem::remove(marker, ignored);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key.c_str(), product.c_str());

  start_and_quit([&] { return std::filesystem::exists(marker) && run_value().has_value(); });
  EXPECT_EQ(run_value(), L"\"" + test_program + L"\" --hidden");
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);

  // Switched off by the user: later starts leave it off.
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key.c_str(), product.c_str()), ERROR_SUCCESS);
  start_and_quit([] { return true; });
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_regular_file(marker));
}

// Runs `program` with `arguments` to its end; its standard output and exit status.
struct Ran {
  std::string output;
  std::optional<DWORD> status;
};
Ran run_to_end(const std::wstring& program, const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  Ran ran;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return ran;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = L"\"" + program + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const bool started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(write_end);
  if (started) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) ran.output.append(buffer, got);
    if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) {
      DWORD status = 0;
      GetExitCodeProcess(process.hProcess, &status);
      ran.status = status;
    } else {
      TerminateProcess(process.hProcess, 99);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  return ran;
}

// zelkin-probe asks the running program over its pipe: the fake browser's page does not answer,
// and the tool says that the program runs and why there is no answer; with none running, it says
// so.
TEST(Program, ProbeAsksTheRunningProgramForBrowserAddresses) {
  const std::wstring probe = beside_this_test(L"zelkin-probe.exe");
  {
    Started program(test_program, L"--hidden");
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return tray_window(program) != nullptr; }, std::chrono::seconds(60)))
        << "running " << program.running() << ", log: " << read_log();
    const Ran asked = run_to_end(probe, L"addresses --json");
    EXPECT_EQ(asked.status, 4u) << asked.output;
    EXPECT_NE(asked.output.find(R"("program":"no answer")"), std::string::npos) << asked.output;
    EXPECT_NE(asked.output.find(R"("reason":"no page in the fake browser")"), std::string::npos) << asked.output;
    PostMessageW(tray_window(program), WM_COMMAND, zelkin::shell::windows::tray_quit_item, 0);
    EXPECT_EQ(program.ended(), 0u);
  }
  const Ran alone = run_to_end(probe, L"addresses");
  EXPECT_EQ(alone.status, 0u) << alone.output;
  EXPECT_EQ(alone.output.rfind("Zelk In for laptop is not running", 0), 0u) << alone.output;
}

TEST(Program, CloseHidesSecondStartAndTrayBringItBackQuitEndsWithZero) {
  Started program(test_program, L"");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(eventually([&] { return visible(main_window(program)) && tray_window(program); },
                         std::chrono::seconds(60)))
      << "running " << program.running() << ", log: " << read_log();
  HWND window = main_window(program);

  // Closing hides: the window, the process and the tray icon stay.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return !visible(window); }));
  pump(std::chrono::milliseconds(500));
  EXPECT_TRUE(program.running());
  EXPECT_TRUE(IsWindow(window));
  EXPECT_NE(tray_window(program), nullptr);

  // A second start, even with --hidden, brings the window forward and ends with 0 without a tray
  // icon or window of its own.
  {
    Started second(test_program, L"--hidden");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.ended(), 0u);
    EXPECT_EQ(tray_window(second), nullptr);
    EXPECT_EQ(main_window(second), nullptr);
  }
  EXPECT_TRUE(eventually([&] { return visible(window); }));

  // The tray: a left click shows the hidden window, the menu's "Open Zelk In" too.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return !visible(window); }));
  PostMessageW(tray_window(program), tray_icon_message, 1, WM_LBUTTONUP);
  EXPECT_TRUE(eventually([&] { return visible(window); }));
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(eventually([&] { return !visible(window); }));
  ASSERT_TRUE(choose_from_tray_menu(tray_window(program), 0));
  EXPECT_TRUE(eventually([&] { return visible(window); }));

  // "Quit" from the menu ends the program with 0 and takes the icon away.
  ASSERT_TRUE(choose_from_tray_menu(tray_window(program), 1));
  EXPECT_EQ(program.ended(), 0u);
}

// Wine has no WebView2 runtime: the real program says so and what to install, on its standard
// error stream and in its log, shows no window, and ends with a failure status.
TEST(Program, WithoutTheWebViewRuntimeItSaysWhatToInstallAndEnds) {
#ifndef ZELKIN_WEBVIEW_PROGRAM
  GTEST_SKIP() << "zelkin-laptop.exe is not built here (no WebView2 SDK)";
#endif
  std::error_code ignored;
  std::filesystem::remove(log_file(), ignored);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::string said;
  std::optional<DWORD> status;
  bool window_seen = false;
  {
    Started program(beside_this_test(L"zelkin-laptop.exe"), L"", write_end);
    CloseHandle(write_end);
    ASSERT_TRUE(program.started());
    std::thread reader([&] {
      char buffer[512];
      DWORD got = 0;
      while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) said.append(buffer, got);
    });
    // Looks for a shown window or a tray icon of the program's for as long as it runs.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (program.running() && std::chrono::steady_clock::now() < limit) {
      if (visible(main_window(program)) || tray_window(program)) window_seen = true;
      pump(std::chrono::milliseconds(10));
    }
    status = program.ended(std::chrono::milliseconds(0));
    reader.join();
  }
  CloseHandle(read_end);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0u);
  EXPECT_FALSE(window_seen);
  EXPECT_EQ(said.rfind("Zelk In for laptop could not start", 0), 0u) << said;
  EXPECT_NE(said.find("Evergreen WebView2 Runtime"), std::string::npos) << said;
  const std::string logged = read_log();
  EXPECT_NE(logged.find("Zelk In for laptop could not start"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Evergreen WebView2 Runtime"), std::string::npos) << logged;
}

}  // namespace
