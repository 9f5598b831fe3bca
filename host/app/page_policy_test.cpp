#include "app/page_policy.hpp"

#include <gtest/gtest.h>

namespace zelkin::app {
namespace {

TEST(PagePolicy, ContentSecurityPolicyForTheLocalBackend) {
  EXPECT_EQ(content_security_policy("http://127.0.0.1:54321", "http://key@127.0.0.1:54321/1"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' ipc: http://ipc.localhost "
            "http://127.0.0.1:54321 ws://127.0.0.1:54321 http://127.0.0.1:54321; img-src 'self' data: blob:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:");
}

TEST(PagePolicy, HostedServicesAllowTheirWholeDomain) {
  EXPECT_EQ(connect_sources_for("https://abcdefgh.supabase.co", true), "https://*.supabase.co wss://*.supabase.co");
  EXPECT_EQ(connect_sources_for("https://0123@o45.ingest.us.sentry.io/678", false), "https://*.sentry.io");
  EXPECT_EQ(connect_sources_for("", true), "");
  EXPECT_EQ(connect_sources_for("not an address", true), "");
  std::string csp = content_security_policy("https://abcdefgh.supabase.co", "");
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://ipc.localhost https://*.supabase.co wss://*.supabase.co;"),
            std::string::npos);
}

TEST(PagePolicy, CommandsOnlyFromTheOwnOriginWithTheToken) {
  const std::string origin = "zelkin-app://localhost";
  const std::string token = "0123abcd";
  struct Case { const char* path; const char* origin; std::optional<std::string> command; };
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
  EXPECT_EQ(authorized_command("//on_top", origin, origin, ""), std::nullopt);
}

TEST(PagePolicy, NavigationStaysOnTheProgramsOrigin) {
  const char* own = "zelkin-app://localhost";
  EXPECT_TRUE(navigation_allowed("zelkin-app://localhost/index.html", own));
  EXPECT_TRUE(navigation_allowed("zelkin-app://localhost", own));
  EXPECT_FALSE(navigation_allowed("zelkin-app://localhost.evil/index.html", own));
  EXPECT_FALSE(navigation_allowed("https://zelkin.example/", own));
  EXPECT_FALSE(navigation_allowed("ipc://localhost/x", own));
}

TEST(PagePolicy, ResourcePathsStayInsideThePage) {
  EXPECT_EQ(resource_path_for("/"), "/index.html");
  EXPECT_EQ(resource_path_for("/main.js"), "/main.js");
  EXPECT_EQ(resource_path_for("/fonts//kalam.woff2"), "/fonts/kalam.woff2");
  EXPECT_EQ(resource_path_for("/../secret"), std::nullopt);
  EXPECT_EQ(resource_path_for("/fonts/../../x"), std::nullopt);
  EXPECT_EQ(resource_path_for("main.js"), std::nullopt);
}

}  // namespace
}  // namespace zelkin::app
