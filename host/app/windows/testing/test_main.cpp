// zelkin-laptop-test.exe: the program on a fake browser, for tests of its window, tray and single
// instance under Wine, which has no WebView2 runtime.
#include "app/windows/app.hpp"
#include "testing/fake_web_engine.hpp"
#include "wide_text.hpp"

#include <windows.h>

#include <string>
#include <vector>

namespace {

std::string environment_or_empty(const wchar_t* name) {
  std::vector<wchar_t> value(4096);
  const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 || length >= value.size()) return {};
  return zelkin::win32::to_utf8(std::wstring_view(value.data(), length));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Updates against the tests' own HTTPS server, signing key and certificate.
  const zelkin::app::windows::TestSettings test_settings{
      .update_endpoint = environment_or_empty(L"ZELKIN_TEST_UPDATE_ENDPOINT"),
      .update_public_key = environment_or_empty(L"ZELKIN_TEST_UPDATE_PUBKEY"),
      .update_ca_file = environment_or_empty(L"ZELKIN_TEST_UPDATE_CA"),
  };
  return zelkin::app::windows::run(
      zelkin::shell::windows::testing::fake_engine_factory(std::make_shared<zelkin::shell::windows::testing::FakeEngineLog>()),
      test_settings);
}
