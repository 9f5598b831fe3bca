// zelkin-laptop-test.exe: the program on a fake browser, for tests of its window, tray and single
// instance under Wine, which has no WebView2 runtime.
#include "app/windows/app.hpp"
#include "testing/fake_web_engine.hpp"
#include "wide_text.hpp"
#include "app/restart.hpp"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace {

std::string environment_or_empty(const wchar_t* name) {
  std::vector<wchar_t> value(4096);
  const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 || length >= value.size()) return {};
  return zelkin::win32::to_utf8(std::wstring_view(value.data(), length));
}

namespace shellw = zelkin::shell::windows;

// What the page would send to the command channel: `command` with no arguments, from the top
// frame of the page's origin, to the address the entry script names.
void call_from_page(const shellw::testing::FakeEngineLog& log, const std::string& command) {
  const std::string& script = log.options.start_script;
  const std::string marker = "const base = \"";
  const auto start = script.find(marker);
  if (start == std::string::npos || !log.options.on_request) return;
  const auto end = script.find('"', start + marker.size());
  const std::string base = script.substr(start + marker.size(), end - start - marker.size());
  const std::string& entry = log.options.entry_url;
  const std::string origin = entry.substr(0, entry.find('/', entry.find("//") + 2));
  shellw::WebRequest request;
  request.method = "POST";
  request.url = base + command;
  request.headers = {{"Origin", origin}};
  const std::string body = "{}";
  request.body.assign(body.begin(), body.end());
  log.options.on_request(request, [](shellw::WebResponse) {});
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Updates against the tests' own HTTPS server, signing key and certificate.
  const zelkin::app::windows::TestSettings test_settings{
      .update_endpoint = environment_or_empty(L"ZELKIN_TEST_UPDATE_ENDPOINT"),
      .update_public_key = environment_or_empty(L"ZELKIN_TEST_UPDATE_PUBKEY"),
      .update_ca_file = environment_or_empty(L"ZELKIN_TEST_UPDATE_CA"),
  };
  auto log = std::make_shared<shellw::testing::FakeEngineLog>();
  shellw::WebEngineFactory factory = shellw::testing::fake_engine_factory(log);
  // ZELKIN_TEST_PAGE=update: a page that asks for an update once the browser is up and allows the
  // restart (no zelk in runs).
  if (environment_or_empty(L"ZELKIN_TEST_PAGE") == "update") {
    log->page = [](const std::string& body) -> std::optional<std::string> {
      if (body == zelkin::app::kMayRestartQuery) return "true";
      return std::nullopt;
    };
    factory = [log, fake = std::move(factory)](shellw::WebEngineOptions options) {
      options.on_ready = [log, ready = std::move(options.on_ready)] {
        if (ready) ready();
        call_from_page(*log, "update_now");
      };
      return fake(std::move(options));
    };
  }
  return zelkin::app::windows::run(factory, test_settings);
}
