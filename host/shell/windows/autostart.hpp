// Start with the computer on Windows: a value named after the product in the user's Run key,
// marked as allowed in the system's start-up approval list (the list that Task Manager and the
// Settings app switch programs off in).
#pragma once

#include "shell/autostart.hpp"

#include <windows.h>

#include <optional>
#include <string>

namespace zelkin::shell::windows {

inline constexpr const wchar_t* current_version_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

class RegistryAutostart final : public AutostartRegistrar {
 public:
  // `command` is what the system runs at sign-in; `base_key` (under HKEY_CURRENT_USER) holds the
  // Run and Explorer\StartupApproved\Run keys.
  RegistryAutostart(std::wstring name, std::wstring command, std::wstring base_key = current_version_key);

  bool turn_on() override;
  // Removes the value (and its approval entry); true when neither is left.
  bool turn_off() override;
  // On when the Run value exists, starts the executable of `command` (not one of a moved or older
  // install) and the approval list does not mark it switched off; nothing when the registry cannot
  // be read.
  std::optional<bool> read_state() override;

 private:
  std::wstring name_;
  std::wstring command_;
  std::wstring run_key_;
  std::wstring approved_key_;
};

// The Run command for `executable`: the path quoted, then --hidden.
std::wstring hidden_start_command(const std::wstring& executable);

// This program's folder in the user's roaming application data, or nothing when the system does
// not tell where that is.
std::optional<std::wstring> roaming_program_folder(const std::wstring& application_id);

}  // namespace zelkin::shell::windows
