#include "autostart.hpp"

#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwctype>
#include <vector>

namespace zelkin::shell::windows {

namespace {

// The approval list's value: 12 bytes, the first a state whose lowest bit set means switched off
// (3 when the user switched it off, with the time after it), 2 for allowed.
constexpr std::array<BYTE, 12> approved_entry{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class Key {
 public:
  Key(const std::wstring& path, REGSAM access, bool create) {
    const LONG result = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, access, nullptr,
                                                 &key_, nullptr)
                               : RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, access, &key_);
    status_ = result;
    if (result != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }
  bool missing() const { return status_ == ERROR_FILE_NOT_FOUND; }

 private:
  HKEY key_ = nullptr;
  LONG status_ = ERROR_SUCCESS;
};

bool delete_value(const std::wstring& key_path, const std::wstring& name) {
  Key key(key_path, KEY_SET_VALUE, false);
  if (!key.get()) return key.missing();
  const LONG result = RegDeleteValueW(key.get(), name.c_str());
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

// The executable a Run command names: the quoted path, or the text up to the first space.
std::wstring executable_of(const std::wstring& command) {
  if (!command.empty() && command.front() == L'"') {
    const auto end = command.find(L'"', 1);
    return command.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
  }
  return command.substr(0, command.find(L' '));
}

// Paths compared as the file system does: case and slash direction do not matter.
bool same_path(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const wchar_t x = a[i] == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(a[i]));
    const wchar_t y = b[i] == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(b[i]));
    if (x != y) return false;
  }
  return true;
}

// The longest Run value read: a command line's own limit.
constexpr DWORD max_command_bytes = 32768 * sizeof(wchar_t);

}  // namespace

RegistryAutostart::RegistryAutostart(std::wstring name, std::wstring command, std::wstring base_key)
    : name_(std::move(name)),
      command_(std::move(command)),
      run_key_(base_key + L"\\Run"),
      approved_key_(base_key + L"\\Explorer\\StartupApproved\\Run") {}

bool RegistryAutostart::turn_on() {
  Key run(run_key_, KEY_SET_VALUE, true);
  if (!run.get()) return false;
  const auto bytes = static_cast<DWORD>((command_.size() + 1) * sizeof(wchar_t));
  if (RegSetValueExW(run.get(), name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command_.c_str()), bytes) !=
      ERROR_SUCCESS)
    return false;
  // Allowed again, also where the user had switched it off in the system's list.
  Key approved(approved_key_, KEY_SET_VALUE, true);
  if (!approved.get()) return false;
  return RegSetValueExW(approved.get(), name_.c_str(), 0, REG_BINARY, approved_entry.data(),
                        static_cast<DWORD>(approved_entry.size())) == ERROR_SUCCESS;
}

bool RegistryAutostart::turn_off() {
  const bool run_removed = delete_value(run_key_, name_);
  const bool approval_removed = delete_value(approved_key_, name_);
  return run_removed && approval_removed;
}

std::optional<bool> RegistryAutostart::read_state() {
  Key run(run_key_, KEY_QUERY_VALUE, false);
  if (!run.get()) return run.missing() ? std::optional<bool>(false) : std::nullopt;
  DWORD type = 0;
  DWORD bytes = 0;
  LONG result = RegQueryValueExW(run.get(), name_.c_str(), nullptr, &type, nullptr, &bytes);
  if (result == ERROR_FILE_NOT_FOUND) return false;
  if (result != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;  // not a command the system would run
  if (bytes > max_command_bytes) return false;
  // A value left by a moved or older install starts another executable, not this one.
  std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  result = RegQueryValueExW(run.get(), name_.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got);
  if (result == ERROR_MORE_DATA || result == ERROR_FILE_NOT_FOUND) return false;  // changed meanwhile
  if (result != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::wstring command(text.data(), std::min<std::size_t>(got / sizeof(wchar_t), text.size()));
  command = command.substr(0, command.find(L'\0'));
  if (type == REG_EXPAND_SZ) {
    const DWORD needed = ExpandEnvironmentStringsW(command.c_str(), nullptr, 0);
    if (needed == 0 || needed > max_command_bytes / sizeof(wchar_t)) return false;
    std::vector<wchar_t> expanded(needed);
    if (ExpandEnvironmentStringsW(command.c_str(), expanded.data(), needed) == 0) return false;
    command = expanded.data();
  }
  if (!same_path(executable_of(command), executable_of(command_))) return false;

  Key approved(approved_key_, KEY_QUERY_VALUE, false);
  if (!approved.get()) return approved.missing() ? std::optional<bool>(true) : std::nullopt;
  BYTE entry[64];
  DWORD size = sizeof entry;
  result = RegQueryValueExW(approved.get(), name_.c_str(), nullptr, &type, entry, &size);
  if (result == ERROR_FILE_NOT_FOUND) return true;  // never listed: the system runs it
  if (result == ERROR_MORE_DATA) return true;       // not an entry of the list's form: ignored, as the system does
  if (result != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_BINARY || size == 0) return true;
  return (entry[0] & 1) == 0;
}

std::wstring hidden_start_command(const std::wstring& executable) { return L"\"" + executable + L"\" --hidden"; }

std::optional<std::wstring> roaming_program_folder(const std::wstring& application_id) {
  PWSTR path = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path)) || !path) {
    CoTaskMemFree(path);
    return std::nullopt;
  }
  std::wstring folder = path;
  CoTaskMemFree(path);
  if (folder.empty()) return std::nullopt;
  return folder + L"\\" + application_id;
}

}  // namespace zelkin::shell::windows
