#include "shell/links.hpp"

#include <gtest/gtest.h>

namespace zelkin::shell {
namespace {

TEST(OpenLink, OnlyPlainHttpsAddressesPass) {
  struct Case { std::string url; bool allowed; };
  const Case cases[] = {
      {"https://zelkin.example/terms", true},
      {"https://", true},  // exactly 8 bytes is handed on
      {"https:/", false},
      {"", false},
      {"http://zelkin.example", false},
      {"HTTPS://zelkin.example", false},
      {"Https://zelkin.example", false},
      {" https://zelkin.example", false},
      {"https://zelkin.example/a b", false},
      {"https://zelkin.example/\t", false},
      {"https://zelkin.example/\n", false},
      {"https://zelkin.example/\v", false},
      {"https://zelkin.example/\f", false},
      {"https://zelkin.example/\r", false},
      {"https://x/\xC2\x85", false},          // next line
      {"https://x/\xC2\xA0", false},          // no-break space
      {"https://x/\xE1\x9A\x80", false},      // ogham space mark
      {"https://x/\xE2\x80\x80", false},      // en quad
      {"https://x/\xE2\x80\x8A", false},      // hair space
      {"https://x/\xE2\x80\x8B", true},       // zero width space is not white space
      {"https://x/\xE2\x80\xA8", false},      // line separator
      {"https://x/\xE2\x80\xA9", false},      // paragraph separator
      {"https://x/\xE2\x80\xAF", false},      // narrow no-break space
      {"https://x/\xE2\x81\x9F", false},      // medium mathematical space
      {"https://x/\xE3\x80\x80", false},      // ideographic space
      {"https://x/\xE1\xA0\x8E", true},       // mongolian vowel separator is no longer white space
      {"https://x/caf\xC3\xA9?q=1#top", true},
  };
  for (const auto& c : cases) {
    auto refusal = refuse_link(c.url);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.url;
    if (refusal) EXPECT_EQ(*refusal, "only https addresses");
  }
}

}  // namespace
}  // namespace zelkin::shell
