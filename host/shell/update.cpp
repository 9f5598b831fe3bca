/*
 * Builds the restart arguments by dropping every "--hidden" the program was started with and
 * appending one exactly when the window is hidden now.
 */
#include "shell/update.hpp"

namespace zelkin::shell {

std::vector<std::string> restart_arguments(const std::vector<std::string>& started_with, bool window_hidden) {
  std::vector<std::string> out;
  for (const std::string& argument : started_with)
    if (argument != "--hidden") out.push_back(argument);
  if (window_hidden) out.push_back("--hidden");
  return out;
}

}  // namespace zelkin::shell
