#include "app/url.hpp"

#include <gtest/gtest.h>

namespace zelkin::app {
namespace {

TEST(Url, ReadsWellFormedAddresses) {
  struct Case {
    const char* text;
    const char* origin;
    const char* path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"https://ipc.localhost/tok/on_top", "https://ipc.localhost", "/tok/on_top", std::nullopt},
      {"http://127.0.0.1:54321", "http://127.0.0.1:54321", "", std::nullopt},
      {"HTTPS://Zelkin-App.LOCALHOST/index.html", "https://zelkin-app.localhost", "/index.html", std::nullopt},
      {"https://a.supabase.co/rest/v1/rpc/x?select=*#top", "https://a.supabase.co", "/rest/v1/rpc/x", "select=*"},
      {"https://a.b?", "https://a.b", "", ""},
      {"http://[::1]:54321/x", "http://[::1]:54321", "/x", std::nullopt},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:127.0.0.1]", "/", std::nullopt},
      {"zelkin-app://localhost/fonts/kalam.woff2", "zelkin-app://localhost", "/fonts/kalam.woff2", std::nullopt},
      {"https://under_score.example:65535/%41", "https://under_score.example:65535", "/%41", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(origin_of(*url), c.origin);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
  }
}

TEST(Url, RefusesWhatIsMalformed) {
  const std::string cases[] = {
      "",
      "ipc.localhost/x",                    // no scheme
      "https:ipc.localhost/x",              // no "//"
      "https:/ipc.localhost/x",
      "1https://a.b/",                      // scheme must start with a letter
      "ht_tp://a.b/",
      "https://",                           // empty host
      "https:///x",
      "https://:443/x",
      "https://a..b/",                      // empty label
      "https://.a.b/",
      "https://a.b./",
      "https://a.b:/x",                     // empty port
      "https://a.b:0/x",                    // port out of range
      "https://a.b:65536/x",
      "https://a.b:123456/x",
      "https://a.b:8o/x",
      "https://a.b:-1/x",
      "https://user@a.b/x",                 // userinfo
      "https://user:pass@a.b/x",
      "https://a b.c/",                     // spaces and control characters
      "https://a.b/x y",
      "https://a.b/x\ty",
      "https://a.b/x\ny",
      " https://a.b/",
      "https://a.b/\x7f",
      "https://a.b/\xc3\xa9",               // raw non-ASCII
      "https://a.b\\x/",                    // backslash
      "https://a.b/\"x\"",
      "https://a.b/<x>",
      "https://a.b/x%",                     // broken escapes
      "https://a.b/x%4",
      "https://a.b/x%zz",
      "https://a%2eb/",                     // escapes in the host
      "https://a.b/[x]",                    // brackets outside an IPv6 host
      "https://[a.b]/",
      "https://[::1/",
      "https://[::1]x/",
      "https://[::1]:/",
      "https://a.b/#x#y",                   // two fragments
      "https://" + std::string(300, 'a'),   // longer than a host can be
  };
  for (const std::string& text : cases) EXPECT_EQ(parse_url(text), std::nullopt) << text;
}

TEST(Url, UserinfoIsPassedOverOnlyWhenAsked) {
  auto dsn = parse_url("https://0123abc:secret@o45.ingest.us.sentry.io/678", Userinfo::Skipped);
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(origin_of(*dsn), "https://o45.ingest.us.sentry.io");
  EXPECT_EQ(dsn->path, "/678");
  EXPECT_EQ(parse_url("https://a@b@c.d/", Userinfo::Skipped).value().host, "c.d");
  EXPECT_EQ(parse_url("https://@a.b/", Userinfo::Skipped).value().host, "a.b");
  EXPECT_EQ(parse_url("https://[x]@a.b/", Userinfo::Skipped), std::nullopt);
  EXPECT_EQ(parse_url("https://key@/", Userinfo::Skipped), std::nullopt);
}

TEST(Url, PercentDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"on_top", "on_top"},
      {"plugin%3Aapp%7Cversion", "plugin:app|version"},
      {"%e2%80%99", "\xe2\x80\x99"},
      {"a%2Fb", "a/b"},
      {"", ""},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"x%g1", std::nullopt},
      {"x%00y", std::nullopt},  // would end a C string early
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace zelkin::app
