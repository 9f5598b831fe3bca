// The shell's Windows tests. Started with --second-copy ID, this program plays a later start of the
// program with the application id ID instead: it claims the lock, hands over and ends with 0. With
// --window-sizes it opens the main window on a fake browser and prints its sizes.
#include "single_instance.hpp"
#include "wide_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>

namespace zelkin::shell::windows {
int report_main_window_sizes();
}

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"--window-sizes") == 0) return zelkin::shell::windows::report_main_window_sizes();
  if (argc >= 3 && std::wcscmp(argv[1], L"--second-copy") == 0) {
    auto start = zelkin::shell::windows::this_start();
    start.arguments.erase(start.arguments.begin(), start.arguments.begin() + 2);
    const auto result = zelkin::shell::windows::claim_single_instance(argv[2], start, nullptr);
    if (result.guard) return 3;  // no first copy ran: the test's setting is wrong
    if (!result.diagnostic.empty()) std::fprintf(stderr, "hand-over: %s\n", result.diagnostic.c_str());
    return 0;
  }
  // Started with --record-link FILE URL, it plays the system's handler for https addresses: it
  // writes the address it was given to FILE.
  if (argc >= 4 && std::wcscmp(argv[1], L"--record-link") == 0) {
    FILE* file = _wfopen(argv[2], L"wb");
    if (!file) return 1;
    const std::string address = zelkin::win32::to_utf8(argv[3]);
    std::fwrite(address.data(), 1, address.size(), file);
    std::fclose(file);
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
