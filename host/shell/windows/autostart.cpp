#include "autostart.hpp"

#include <shlobj.h>

#include <array>
#include <cstring>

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
  LONG result = RegQueryValueExW(run.get(), name_.c_str(), nullptr, &type, nullptr, nullptr);
  if (result == ERROR_FILE_NOT_FOUND) return false;
  if (result != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;  // not a command the system would run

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
