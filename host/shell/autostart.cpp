#include "shell/autostart.hpp"

#include <fstream>
#include <system_error>

namespace zelkin::shell {

void apply_first_run_default(const std::optional<std::filesystem::path>& program_folder,
                             AutostartRegistrar& registrar) {
  if (!program_folder || program_folder->empty()) return;
  const std::filesystem::path marker = *program_folder / kAutostartMarker;
  // Anything of that name (a file, a folder, a dangling link) means the default was applied before.
  std::error_code error;
  const auto status = std::filesystem::symlink_status(marker, error);
  if (!error && status.type() != std::filesystem::file_type::not_found) return;
  error.clear();
  std::filesystem::create_directories(*program_folder, error);
  if (error) return;
  {
    std::ofstream file(marker, std::ios::binary | std::ios::trunc);
    if (!file) return;
    file.close();
    if (!file) return;
  }
  (void)registrar.turn_on();
}

bool autostart_command(AutostartRegistrar& registrar, std::optional<bool> set) {
  if (set) (void)(*set ? registrar.turn_on() : registrar.turn_off());
  return registrar.read_state().value_or(false);
}

}  // namespace zelkin::shell
