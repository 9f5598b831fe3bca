#include "single_instance.hpp"

#include <shellapi.h>

#include <optional>
#include <thread>

namespace zelkin::shell::windows {

namespace {

constexpr const wchar_t* window_class = L"ZelkInHandOver";
// Marks our hand-over among WM_COPYDATA messages ("ZLK1").
constexpr ULONG_PTR hand_over_tag = 0x5A4C4B31;
// A working folder and a command line fit many times over; anything larger is not ours.
constexpr DWORD largest_hand_over = 256 * 1024;

std::wstring mutex_name(const std::wstring& application_id) { return L"Local\\" + application_id + L".instance"; }

// Working folder, then each argument, each ended by a NUL.
std::wstring encode(const HandOver& hand_over) {
  std::wstring data = hand_over.working_directory;
  data.push_back(L'\0');
  for (const auto& argument : hand_over.arguments) {
    data += argument;
    data.push_back(L'\0');
  }
  return data;
}

std::optional<HandOver> decode(const COPYDATASTRUCT& message) {
  if (message.dwData != hand_over_tag || !message.lpData || message.cbData == 0 ||
      message.cbData > largest_hand_over || message.cbData % sizeof(wchar_t) != 0)
    return std::nullopt;
  const std::wstring_view data(static_cast<const wchar_t*>(message.lpData), message.cbData / sizeof(wchar_t));
  if (data.back() != L'\0') return std::nullopt;
  HandOver hand_over;
  std::size_t start = 0;
  bool first = true;
  while (start < data.size()) {
    const std::size_t end = data.find(L'\0', start);
    const std::wstring part(data.substr(start, end - start));
    if (first) hand_over.working_directory = part;
    else hand_over.arguments.push_back(part);
    first = false;
    start = end + 1;
  }
  return hand_over;
}

LRESULT CALLBACK hand_over_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    auto* guard_handler = reinterpret_cast<std::function<void(const HandOver&)>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    const auto hand_over = decode(*reinterpret_cast<const COPYDATASTRUCT*>(lparam));
    if (!hand_over || !guard_handler || !*guard_handler) return FALSE;
    try {
      (*guard_handler)(*hand_over);
    } catch (...) {
      // Nothing may leave a window procedure; a failed show is ignored like any window request.
    }
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

bool register_class() {
  static const bool registered = [] {
    WNDCLASSW definition{};
    definition.lpfnWndProc = hand_over_procedure;
    definition.hInstance = GetModuleHandleW(nullptr);
    definition.lpszClassName = window_class;
    return RegisterClassW(&definition) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

std::string hand_over_to_first_copy(const std::wstring& application_id, const HandOver& hand_over,
                                    const HandOverTiming& timing) {
  HWND first = nullptr;
  for (int attempt = 0; attempt < timing.find_tries && !first; ++attempt) {
    first = FindWindowExW(HWND_MESSAGE, nullptr, window_class, application_id.c_str());
    if (!first) std::this_thread::sleep_for(timing.find_interval);
  }
  if (!first) return "the running copy's window was not found";
  DWORD first_pid = 0;
  GetWindowThreadProcessId(first, &first_pid);
  // The first copy may then bring its window to the front, which Windows otherwise refuses to a
  // program the user is not working in.
  AllowSetForegroundWindow(first_pid);
  const std::wstring data = encode(hand_over);
  COPYDATASTRUCT message{hand_over_tag, static_cast<DWORD>(data.size() * sizeof(wchar_t)),
                         const_cast<wchar_t*>(data.data())};
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(first, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&message), SMTO_ABORTIFHUNG | SMTO_BLOCK,
                           static_cast<UINT>(timing.delivery_limit.count()), &result))
    return "the running copy did not take the hand-over in time";
  if (!result) return "the running copy refused the hand-over";
  return {};
}

}  // namespace

struct SingleInstanceAccess {
  static SingleInstanceResult claim(const std::wstring& application_id, const HandOver& hand_over,
                                    std::function<void(const HandOver&)> on_hand_over, const HandOverTiming& timing) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name(application_id).c_str());
    const DWORD error = GetLastError();
    // A lock we may not open exists too: a copy with other rights (an elevated one) made it.
    if ((mutex && error == ERROR_ALREADY_EXISTS) || (!mutex && error == ERROR_ACCESS_DENIED)) {
      if (mutex) CloseHandle(mutex);
      return {nullptr, hand_over_to_first_copy(application_id, hand_over, timing)};
    }
    // Without a lock (out of resources) this copy simply runs alone.
    std::unique_ptr<SingleInstanceGuard> guard(new SingleInstanceGuard());
    guard->mutex_ = mutex;
    guard->on_hand_over_ = std::move(on_hand_over);
    if (register_class()) {
      guard->window_ = CreateWindowExW(0, window_class, application_id.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       GetModuleHandleW(nullptr), nullptr);
      if (guard->window_) {
        SetWindowLongPtrW(guard->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&guard->on_hand_over_));
        // An elevated first copy still takes the hand-over of a later start with the user's rights.
        ChangeWindowMessageFilterEx(guard->window_, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
      }
    }
    return {std::move(guard), {}};
  }
};

SingleInstanceGuard::~SingleInstanceGuard() {
  if (window_) DestroyWindow(window_);
  if (mutex_) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
}

SingleInstanceResult claim_single_instance(const std::wstring& application_id, const HandOver& hand_over,
                                           std::function<void(const HandOver&)> on_hand_over, HandOverTiming timing) {
  return SingleInstanceAccess::claim(application_id, hand_over, std::move(on_hand_over), timing);
}

HandOver this_start() {
  HandOver start;
  const DWORD length = GetCurrentDirectoryW(0, nullptr);
  if (length > 0) {
    start.working_directory.resize(length);
    const DWORD written = GetCurrentDirectoryW(length, start.working_directory.data());
    start.working_directory.resize(written < length ? written : 0);
  }
  int count = 0;
  if (LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) start.arguments.emplace_back(arguments[i]);
    LocalFree(arguments);
  }
  return start;
}

}  // namespace zelkin::shell::windows
