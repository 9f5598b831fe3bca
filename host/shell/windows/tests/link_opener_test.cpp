// Only plain https addresses reach the system's handler, which is asked on the opener thread while
// the caller goes on.
#include "link_opener.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zelkin::shell::windows {
namespace {

TEST(LinkOpener, RefusesAnythingButHttps) {
  bool asked = false;
  const OpenAddress never = [&](const std::wstring&) -> std::optional<std::string> {
    asked = true;
    return std::nullopt;
  };
  for (const char* url : {"http://example.com/", "file:///C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe",
                          "https://example.com/ x", "HTTPS://example.com/", " https://example.com/", "calc.exe", ""}) {
    EXPECT_EQ(open_link(url, {}, never), std::optional<std::string>("only https addresses")) << url;
  }
  EXPECT_FALSE(asked);
}

// A handler that takes its time (a browser starting, a stuck shell extension) does not hold up the
// caller, which runs the window's messages; its answer arrives afterwards on the opener thread.
TEST(LinkOpener, ReturnsWhileTheHandlerIsStillWorking) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> handler_started{false};
  std::wstring handed;
  const OpenAddress slow = [&](const std::wstring& address) -> std::optional<std::string> {
    handed = address;
    handler_started = true;
    released.wait();
    return std::string("the handler gave up");
  };
  std::promise<std::pair<std::optional<std::string>, DWORD>> answer;
  auto answered = answer.get_future();
  const DWORD caller = GetCurrentThreadId();
  EXPECT_EQ(open_link("https://zelkin.example/terms?x=\xC3\xA9", [&](const std::optional<std::string>& error) {
              answer.set_value({error, GetCurrentThreadId()});
            }, slow),
            std::nullopt);
  while (!handler_started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  const auto [error, thread] = answered.get();
  EXPECT_EQ(error, std::optional<std::string>("the handler gave up"));
  EXPECT_NE(thread, caller);
  EXPECT_EQ(handed, L"https://zelkin.example/terms?x=\u00e9");
}

// The system's own handler, with this test program registered for https: it is started with the
// address.
TEST(LinkOpener, DefaultHandlerStartsTheRegisteredProgram) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  const std::wstring record = std::wstring(folder) + L"zelkin-opened-link.txt";
  DeleteFileW(record.c_str());
  const std::wstring command = L"\"" + std::wstring(self) + L"\" --record-link \"" + record + L"\" \"%1\"";
  // The handler the system knows (in Wine's prefix: its own browser launcher) is put back after.
  const wchar_t* handler_key = L"https\\shell\\open\\command";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, handler_key, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  wchar_t previous[1024] = {};
  DWORD previous_bytes = sizeof previous - sizeof(wchar_t);
  const bool had_previous =
      RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(previous), &previous_bytes) == ERROR_SUCCESS;
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  struct Restore {
    HKEY key;
    bool had;
    const wchar_t* value;
    DWORD bytes;
    ~Restore() {
      if (had) RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
      else RegDeleteValueW(key, nullptr);
      RegCloseKey(key);
    }
  } restore{key, had_previous, previous, previous_bytes};

  std::promise<std::optional<std::string>> answer;
  auto answered = answer.get_future();
  EXPECT_EQ(open_link("https://zelkin.example/help", [&](const std::optional<std::string>& error) { answer.set_value(error); }),
            std::nullopt);
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answered.get(), std::nullopt);
  std::string recorded;
  for (int i = 0; i < 300 && recorded.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (FILE* file = _wfopen(record.c_str(), L"rb")) {
      char text[256] = {};
      recorded.assign(text, std::fread(text, 1, sizeof text - 1, file));
      std::fclose(file);
    }
  }
  DeleteFileW(record.c_str());
  EXPECT_EQ(recorded, "https://zelkin.example/help");
}

}  // namespace
}  // namespace zelkin::shell::windows
