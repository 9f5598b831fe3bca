#include "app/commands.hpp"

#include <gtest/gtest.h>

namespace zelkin::app {
namespace {

struct Recorder : shell::WindowRequests {
  std::vector<std::string> log;
  void unminimize() override { log.push_back("unminimize"); }
  void show() override { log.push_back("show"); }
  void focus() override { log.push_back("focus"); }
  void hide() override { log.push_back("hide"); }
  void set_above(bool on) override { log.push_back(on ? "above:on" : "above:off"); }
};

struct Inline : bridge::Executor {
  void run_on_worker(std::function<void()> t) override { t(); }
  void run_on_main(std::function<void()> t) override { t(); }
};

struct Fixture {
  Recorder window;
  std::vector<std::string> opened;
  std::optional<std::string> opener_error;
  Inline executor;
  bridge::Dispatcher dispatcher{make_commands({.main_window = [this] { return &window; },
                                               .open_link = [this](const std::string& url) {
                                                 opened.push_back(url);
                                                 return opener_error;
                                               }}),
                                executor, "0.1.1"};
  bridge::Reply call(std::string_view name, std::string_view body) {
    bridge::Reply out;
    dispatcher.dispatch(name, body, [&](bridge::Reply r) { out = std::move(r); });
    return out;
  }
};

TEST(Commands, PermissionsAreAlwaysGrantedInOrder) {
  Fixture f;
  auto reply = f.call("permissions", "{}");
  EXPECT_EQ(std::get<bridge::Json>(reply).dump(), R"({"screen":true,"accessibility":true})");
  EXPECT_EQ(std::get<bridge::Json>(f.call("ask_permission", R"({"which":"screen"})")), nullptr);
  EXPECT_TRUE(f.window.log.empty());
}

TEST(Commands, OnTopActsOnTheMainWindowAndRefusalsChangeNothing) {
  Fixture f;
  EXPECT_EQ(std::get<bridge::Json>(f.call("on_top", R"({"on":true})")), nullptr);
  EXPECT_EQ(f.window.log, (std::vector<std::string>{"unminimize", "show", "above:on"}));
  f.window.log.clear();
  EXPECT_TRUE(std::holds_alternative<bridge::Failure>(f.call("on_top", R"({"on":"yes"})")));
  EXPECT_TRUE(f.window.log.empty());
}

TEST(Commands, OpenLinkHandsOnlyHttpsToTheOpener) {
  Fixture f;
  auto refused = f.call("open_link", R"({"url":"http://zelkin.example"})");
  EXPECT_EQ(std::get<bridge::Failure>(refused).text, "only https addresses");
  EXPECT_TRUE(f.opened.empty());

  EXPECT_EQ(std::get<bridge::Json>(f.call("open_link", R"({"url":"https://zelkin.example/terms"})")), nullptr);
  EXPECT_EQ(f.opened, (std::vector<std::string>{"https://zelkin.example/terms"}));

  f.opener_error = "no handler for https";
  EXPECT_EQ(std::get<bridge::Failure>(f.call("open_link", R"({"url":"https://x"})")).text, "no handler for https");
}

}  // namespace
}  // namespace zelkin::app
