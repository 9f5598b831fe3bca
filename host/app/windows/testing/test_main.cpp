// zelkin-laptop-test.exe: the program on a fake browser, for tests of its window, tray and single
// instance under Wine, which has no WebView2 runtime.
#include "app/windows/app.hpp"
#include "testing/fake_web_engine.hpp"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  return zelkin::app::windows::run(
      zelkin::shell::windows::testing::fake_engine_factory(std::make_shared<zelkin::shell::windows::testing::FakeEngineLog>()));
}
