/*
 * Tests the page rules with plain strings and the settings' origins, so no web view is needed. It
 * covers the content security policy and its connect-src entries, which calls may reach the
 * command channel, where the main frame may go, and how page addresses map into the resource
 * bundle. Each table test runs its cases through one function and prints the input when a case
 * fails.
 */
#include "app/page_policy.hpp"

#include <gtest/gtest.h>

#include "app/settings.hpp"

namespace zelkin::app {
namespace {

TEST(PagePolicy, ContentSecurityPolicyForTheLocalBackend) {
  // The backend address gives its origin over both http and ws. The report address gives only
  // http, with its key before the '@' dropped. The expected text keeps both entries side by side
  // as written.
  EXPECT_EQ(content_security_policy(settings::kLinuxCommandSources, "http://127.0.0.1:54321",
                                    "http://key@127.0.0.1:54321/1"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' ipc: http://ipc.localhost "
            "http://127.0.0.1:54321 ws://127.0.0.1:54321 http://127.0.0.1:54321; img-src 'self' data: blob:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:");
}

TEST(PagePolicy, HostedServicesAllowTheirWholeDomain) {
  // An https host is widened to its last two labels under a wildcard: a three-label host and a
  // five-label report host with a key both end as "*." plus their last two labels. There is no wss
  // form when with_websocket is false, and empty or unparsable input adds nothing.
  EXPECT_EQ(connect_sources_for("https://abcdefgh.supabase.co", true), "https://*.supabase.co wss://*.supabase.co");
  EXPECT_EQ(connect_sources_for("https://0123@o45.ingest.us.sentry.io/678", false), "https://*.sentry.io");
  EXPECT_EQ(connect_sources_for("", true), "");
  EXPECT_EQ(connect_sources_for("not an address", true), "");
  // An empty report address adds no entry, so connect-src ends right after the backend's two.
  std::string csp = content_security_policy(settings::kLinuxCommandSources, "https://abcdefgh.supabase.co", "");
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://ipc.localhost https://*.supabase.co wss://*.supabase.co;"),
            std::string::npos);
}

TEST(PagePolicy, OnWindowsThePageReachesTheCommandChannelOverHttps) {
  // With the Windows command sources, the channel entry is one https origin in place of the ipc
  // scheme and its plain-http form.
  EXPECT_EQ(content_security_policy(settings::kWindowsCommandSources, "https://abcdefgh.supabase.co",
                                    "https://0123@o45.ingest.us.sentry.io/678"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' https://ipc.localhost "
            "https://*.supabase.co wss://*.supabase.co https://*.sentry.io; img-src 'self' data: blob:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:");
}

TEST(PagePolicy, CommandsOnlyFromTheOwnOriginWithTheToken) {
  const std::string origin = "zelkin-app://localhost";
  const std::string token = "0123abcd";
  struct Case { const char* path; const char* origin; std::optional<std::string> command; };
  // The token must match in full: a changed character or a missing one is refused, as are a
  // missing token segment and an empty command. A percent-encoded command name comes back decoded.
  const Case cases[] = {
      {"/0123abcd/on_top", "zelkin-app://localhost", "on_top"},
      {"/0123abcd/plugin%3Aapp%7Cversion", "zelkin-app://localhost", "plugin:app|version"},
      {"/0123abcd/on_top", "null", std::nullopt},                        // a sandboxed frame
      {"/0123abcd/on_top", "http://127.0.0.1:54321", std::nullopt},      // another origin
      {"/0123abcd/on_top", "", std::nullopt},
      {"/0123abce/on_top", "zelkin-app://localhost", std::nullopt},      // wrong token: not the top frame
      {"/0123abc/on_top", "zelkin-app://localhost", std::nullopt},
      {"/on_top", "zelkin-app://localhost", std::nullopt},
      {"/0123abcd/", "zelkin-app://localhost", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(authorized_command(c.path, c.origin, origin, token), c.command) << c.path;
  // An empty expected token never authorizes, even when the first segment is empty too.
  EXPECT_EQ(authorized_command("//on_top", origin, origin, ""), std::nullopt);
}

TEST(PagePolicy, WindowsCallsByWholeAddress) {
  const std::string page = settings::kWindowsPageOrigin;
  const std::string channel = settings::kWindowsIpcOrigin;
  const std::string token = "0123abcd";
  struct Case { const char* url; const char* origin; std::optional<std::string> command; };
  // The channel must match in scheme, host and port exactly, though the host's case is ignored. A
  // host that only begins with the channel host is refused, and so is each of these: a userinfo
  // part, a query, a malformed escape, an escaped NUL and an empty command.
  const Case cases[] = {
      {"https://ipc.localhost/0123abcd/on_top", "https://zelkin-app.localhost", "on_top"},
      {"https://ipc.localhost/0123abcd/plugin%3Aapp%7Cversion", "https://zelkin-app.localhost", "plugin:app|version"},
      {"https://IPC.localhost/0123abcd/computer", "https://zelkin-app.localhost", "computer"},  // hosts ignore case
      {"https://ipc.localhost/0123abcd/on_top", "https://evil.example", std::nullopt},
      {"https://ipc.localhost/0123abcd/on_top", "null", std::nullopt},
      {"https://ipc.localhost/0123abce/on_top", "https://zelkin-app.localhost", std::nullopt},
      {"http://ipc.localhost/0123abcd/on_top", "https://zelkin-app.localhost", std::nullopt},   // not the channel
      {"https://ipc.localhost:8443/0123abcd/on_top", "https://zelkin-app.localhost", std::nullopt},
      {"https://ipc.localhost.evil/0123abcd/on_top", "https://zelkin-app.localhost", std::nullopt},
      {"https://x@ipc.localhost/0123abcd/on_top", "https://zelkin-app.localhost", std::nullopt},
      {"https://ipc.localhost/0123abcd/on_top?x=1", "https://zelkin-app.localhost", std::nullopt},
      {"https://ipc.localhost/0123abcd/on%zztop", "https://zelkin-app.localhost", std::nullopt},
      {"https://ipc.localhost/0123abcd/on%00top", "https://zelkin-app.localhost", std::nullopt},
      {"https://ipc.localhost/0123abcd/", "https://zelkin-app.localhost", std::nullopt},
      {"https://ipc.localhost", "https://zelkin-app.localhost", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(authorized_command_at(c.url, channel, c.origin, page, token), c.command) << c.url << " from " << c.origin;
}

TEST(PagePolicy, NavigationStaysOnTheProgramsOrigin) {
  const char* own = "zelkin-app://localhost";
  EXPECT_TRUE(navigation_allowed("zelkin-app://localhost/index.html", own));
  EXPECT_TRUE(navigation_allowed("zelkin-app://localhost", own));
  // A longer host that merely begins with the own origin's host is not the own origin, and the
  // command scheme is no page either.
  EXPECT_FALSE(navigation_allowed("zelkin-app://localhost.evil/index.html", own));
  EXPECT_FALSE(navigation_allowed("https://zelkin.example/", own));
  EXPECT_FALSE(navigation_allowed("ipc://localhost/x", own));
}

TEST(PagePolicy, ResourcePathsStayInsideThePage) {
  EXPECT_EQ(resource_path_for("/"), "/index.html");
  EXPECT_EQ(resource_path_for("/main.js"), "/main.js");
  // Doubled slashes collapse into one. A '..' that would climb above the page's root is refused,
  // as is a path without the leading slash.
  EXPECT_EQ(resource_path_for("/fonts//kalam.woff2"), "/fonts/kalam.woff2");
  EXPECT_EQ(resource_path_for("/../secret"), std::nullopt);
  EXPECT_EQ(resource_path_for("/fonts/../../x"), std::nullopt);
  EXPECT_EQ(resource_path_for("main.js"), std::nullopt);
}

TEST(PagePolicy, WindowsPageFilesByWholeAddress) {
  const char* own = settings::kWindowsPageOrigin;
  EXPECT_EQ(resource_path_at("https://zelkin-app.localhost/index.html", own), "/index.html");
  EXPECT_EQ(resource_path_at("https://zelkin-app.localhost", own), "/index.html");
  // The bare origin maps to the entry page as '/' does, and a query is dropped. A different host,
  // scheme or port is refused.
  EXPECT_EQ(resource_path_at("https://zelkin-app.localhost/main.js?v=2", own), "/main.js");
  EXPECT_EQ(resource_path_at("https://zelkin-app.localhost/fonts/../../x", own), std::nullopt);
  EXPECT_EQ(resource_path_at("https://ipc.localhost/index.html", own), std::nullopt);
  EXPECT_EQ(resource_path_at("http://zelkin-app.localhost/index.html", own), std::nullopt);
  EXPECT_EQ(resource_path_at("https://zelkin-app.localhost:444/index.html", own), std::nullopt);
  EXPECT_TRUE(navigation_allowed("https://zelkin-app.localhost/index.html", own));
  EXPECT_FALSE(navigation_allowed("https://zelkin-app.localhost.evil/index.html", own));
}

}  // namespace
}  // namespace zelkin::app
