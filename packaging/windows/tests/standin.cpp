// Stands in for zelkin-laptop.exe inside the installer tests (Wine has no WebView2 runtime): notes
// each start and its arguments in the program's data folder, holds the single-instance lock and
// hand-over window as the program does, and ends on a "--quit" hand-over, or after two minutes so
// that a failed test leaves nothing running. With ZELKIN_STANDIN_STUBBORN set it ignores "--quit".
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "autostart.hpp"
#include "single_instance.hpp"
#include "wide_text.hpp"

using namespace zelkin::shell::windows;

namespace {

constexpr const wchar_t* kApplicationId = L"com.vantorel.zelkin.laptop";

void note(const std::string& line) {
  const auto folder = roaming_program_folder(kApplicationId);
  if (!folder) return;
  CreateDirectoryW(folder->c_str(), nullptr);
  std::ofstream(std::filesystem::path(*folder) / L"standin-starts.txt", std::ios::app | std::ios::binary) << line << "\n";
}

}  // namespace

int wmain() {
  const HandOver start = this_start();
  std::string line = "start";
  for (const auto& argument : start.arguments) line += " " + zelkin::win32::to_utf8(argument);
  note(line);
  const bool stubborn = std::getenv("ZELKIN_STANDIN_STUBBORN") != nullptr;
  auto claimed = claim_single_instance(kApplicationId, start, [stubborn](const HandOver& later) {
    for (const auto& argument : later.arguments)
      if (argument == L"--quit" && !stubborn) PostQuitMessage(0);
  });
  if (!claimed.guard) return 0;
  SetTimer(nullptr, 0, 120 * 1000, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER) break;
    DispatchMessageW(&message);
  }
  note("quit");
  return 0;
}
