// A later start hands its working folder and arguments to the first copy and ends with 0.
#include "single_instance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace zelkin::shell::windows {
namespace {

void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Ended {
  DWORD status = 259;
  std::chrono::milliseconds took{0};
};

// Starts this test program as a later copy and runs the first copy's message loop meanwhile.
std::optional<Ended> start_second_copy(const std::wstring& application_id, const std::wstring& arguments) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --second-copy " + application_id + L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const auto started = std::chrono::steady_clock::now();
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, L"C:\\windows", &startup, &process))
    return std::nullopt;
  pump_until([&] { return WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0; }, std::chrono::seconds(30));
  Ended ended;
  GetExitCodeProcess(process.hProcess, &ended.status);
  ended.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ended;
}

TEST(SingleInstance, LaterStartHandsOverAndEndsWithZero) {
  const std::wstring id = L"com.vantorel.zelkin.laptop.test-handover";
  std::vector<HandOver> received;
  auto first = claim_single_instance(id, this_start(), [&](const HandOver& hand_over) { received.push_back(hand_over); });
  ASSERT_TRUE(first.guard);

  const auto ended = start_second_copy(id, L"--hidden \"two words\" \u00e9t\u00e9");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0u);
  pump_until([&] { return !received.empty(); }, std::chrono::seconds(2));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].arguments, (std::vector<std::wstring>{L"--hidden", L"two words", L"\u00e9t\u00e9"}));
  EXPECT_EQ(_wcsicmp(received[0].working_directory.c_str(), L"C:\\windows"), 0);

  // The lock goes with the first copy: the next start is a first copy again.
  first.guard.reset();
  auto again = claim_single_instance(id, this_start(), nullptr);
  EXPECT_TRUE(again.guard);
}

// A copy that holds the lock but has no window (still starting, or stuck); its lock may be one this
// start may not even open (an elevated copy's).
TEST(SingleInstance, LaterStartEndsWithZeroWhenTheFirstCopyCannotBeFound) {
  SECURITY_DESCRIPTOR nobody{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&nobody, SECURITY_DESCRIPTOR_REVISION));
  // An empty access list: no one but the holder's own handle can use the lock.
  ACL empty{};
  ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&nobody, TRUE, &empty, FALSE));
  SECURITY_ATTRIBUTES closed{sizeof closed, &nobody, FALSE};
  const struct {
    const wchar_t* id;
    SECURITY_ATTRIBUTES* access;
  } cases[] = {
      {L"com.vantorel.zelkin.laptop.test-no-window", nullptr},
      {L"com.vantorel.zelkin.laptop.test-closed-lock", &closed},
  };
  for (const auto& c : cases) {
    const std::wstring id = c.id;
    HANDLE lock = CreateMutexW(c.access, TRUE, (L"Local\\" + id + L".instance").c_str());
    ASSERT_NE(lock, nullptr);
    if (c.access) {
      // What the later start meets: the lock exists, but it may not open it.
      HANDLE opened = CreateMutexW(nullptr, TRUE, (L"Local\\" + id + L".instance").c_str());
      EXPECT_EQ(opened, nullptr);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      if (opened) CloseHandle(opened);
    }
    const auto ended = start_second_copy(id, L"");
    CloseHandle(lock);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0u) << "3: it ran as a first copy";
    EXPECT_GE(ended->took.count(), 1000);  // it looked for 40 × 25 ms
  }
}

TEST(SingleInstance, ForeignCopyDataIsRefused) {
  const std::wstring id = L"com.vantorel.zelkin.laptop.test-foreign";
  int calls = 0;
  auto first = claim_single_instance(id, this_start(), [&](const HandOver&) { ++calls; });
  ASSERT_TRUE(first.guard);
  HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"ZelkInHandOver", id.c_str());
  ASSERT_NE(window, nullptr);
  wchar_t unterminated[] = {L'x', L'y'};
  const struct {
    ULONG_PTR tag;
    DWORD bytes;
    void* data;
  } cases[] = {
      {0x1234, sizeof unterminated, unterminated},        // another program's message
      {0x5A4C4B31, sizeof unterminated, unterminated},    // not ended by a NUL
      {0x5A4C4B31, 3, unterminated},                      // odd byte count
      {0x5A4C4B31, 0, nullptr},                           // empty
  };
  for (const auto& c : cases) {
    COPYDATASTRUCT message{c.tag, c.bytes, c.data};
    EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&message)), FALSE);
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zelkin::shell::windows
