#pragma once
// The auto-start registrar on XDG desktops: an entry in $XDG_CONFIG_HOME/autostart, which shadows a
// system-wide entry of the same file name in $XDG_CONFIG_DIRS/autostart.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/autostart.hpp"

namespace zelkin::shell {

struct XdgPlaces {
  std::filesystem::path config_home;               // $XDG_CONFIG_HOME
  std::vector<std::filesystem::path> config_dirs;  // $XDG_CONFIG_DIRS, most important first
};

// From $XDG_CONFIG_HOME and $XDG_CONFIG_DIRS with the XDG Base Directory defaults, read now (not cached).
XdgPlaces xdg_places_from_environment();

class XdgAutostart final : public AutostartRegistrar {
 public:
  XdgAutostart(XdgPlaces places, std::string file_name, std::string product_name, std::string executable,
               std::string icon);
  bool turn_on() override;
  bool turn_off() override;
  std::optional<bool> read_state() override;

  std::filesystem::path user_entry() const;

 private:
  bool system_entry_starts() const;

  XdgPlaces places_;
  std::string file_name_;
  std::string product_name_;
  std::string executable_;
  std::string icon_;
};

// A registrar that never registers: for a program run from its build folder, so a developer's
// sign-in never starts a build tree's executable. Reads off.
class NoAutostart final : public AutostartRegistrar {
 public:
  bool turn_on() override { return false; }
  bool turn_off() override { return true; }
  std::optional<bool> read_state() override { return false; }
};

// Whether `executable` lies in a CMake build folder (its folder's parent holds CMakeCache.txt).
bool in_build_tree(const std::filesystem::path& executable);

}  // namespace zelkin::shell
