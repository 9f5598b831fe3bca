#include "windows_platform.hpp"

#include "wide_text.hpp"

#include <tlhelp32.h>

#include <algorithm>

namespace zelkin::probe::windows {

namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string file_name(std::wstring_view path) {
  const auto separator = path.find_last_of(L"\\/");
  return win32::to_utf8(separator == std::wstring_view::npos ? path : path.substr(separator + 1));
}

}  // namespace

std::optional<std::vector<std::string>> ToolhelpProcessLister::executable_names() {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) return std::nullopt;
  std::vector<std::string> names;
  do {
    // The system's idle process has no image; leave out the empty name it would give.
    const std::string name = file_name(entry.szExeFile);
    if (!name.empty()) names.push_back(name);
  } while (Process32NextW(snapshot.get(), &entry));
  return names;
}

std::optional<std::string> ToolhelpProcessLister::own_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return std::nullopt;  // longer than any Windows path
    path.resize(path.size() * 2);
  }
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return win32::to_utf8(path);
}

std::map<DWORD, std::string> listed_process_names() {
  std::map<DWORD, std::string> names;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) return names;
  do {
    names[entry.th32ProcessID] = file_name(entry.szExeFile);
  } while (Process32NextW(snapshot.get(), &entry));
  return names;
}

std::optional<std::string> process_image_name(DWORD pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  wchar_t path[32768];
  DWORD length = static_cast<DWORD>(std::size(path));
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &length)) return std::nullopt;
  return file_name(std::wstring_view(path, length));
}

}  // namespace zelkin::probe::windows
