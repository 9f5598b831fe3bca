// Only plain https addresses reach the system's handler (which would start a browser here, so the
// successful path is not run in tests).
#include "link_opener.hpp"

#include <gtest/gtest.h>

namespace zelkin::shell::windows {
namespace {

TEST(LinkOpener, RefusesAnythingButHttps) {
  for (const char* url : {"http://example.com/", "file:///C:/Windows/notepad.exe", "C:\\Windows\\notepad.exe",
                          "https://example.com/ x", "HTTPS://example.com/", "calc.exe", ""}) {
    EXPECT_EQ(open_link(url), std::optional<std::string>("only https addresses")) << url;
  }
}

}  // namespace
}  // namespace zelkin::shell::windows
