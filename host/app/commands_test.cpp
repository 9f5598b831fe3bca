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

struct FakeRegistrar : shell::AutostartRegistrar {
  bool on = false;
  bool can_change = true;
  std::vector<std::string> log;
  bool turn_on() override {
    log.push_back("on");
    if (can_change) on = true;
    return can_change;
  }
  bool turn_off() override {
    log.push_back("off");
    if (can_change) on = false;
    return can_change;
  }
  std::optional<bool> read_state() override { return on; }
};

TEST(Commands, AutostartReadsOrSetsThenReplies) {
  FakeRegistrar registrar;
  Inline executor;
  bridge::Dispatcher dispatcher{make_commands({.autostart = &registrar}), executor, "0.1.1"};
  auto call = [&](std::string_view body) {
    bridge::Reply out = bridge::NoReply{};
    dispatcher.dispatch("autostart", body, [&](bridge::Reply r) { out = std::move(r); });
    return out;
  };
  struct {
    const char* body;
    bool can_change;
    std::string reply;  // JSON, or the refusal's start
    std::vector<std::string> log;
  } cases[] = {
      {"{}", true, "false", {}},
      {R"({"set":null})", true, "false", {}},
      {R"({"set":true})", true, "true", {"on"}},
      {R"({"set":true})", true, "true", {"on"}},
      {R"({"set":false})", false, "true", {"off"}},  // the turn-off failed: the box shows what is
      {R"({"set":"yes"})", true, "invalid args `set` for command `autostart`", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    registrar.log.clear();
    registrar.can_change = c.can_change;
    auto reply = call(c.body);
    if (auto* failure = std::get_if<bridge::Failure>(&reply)) EXPECT_EQ(failure->text.rfind(c.reply, 0), 0u) << failure->text;
    else EXPECT_EQ(std::get<bridge::Json>(reply).dump(), c.reply);
    EXPECT_EQ(registrar.log, c.log);
  }
}

TEST(Commands, UpdateNowRepliesByOutcome) {
  using Kind = shell::UpdateOutcome::Kind;
  struct {
    shell::UpdateOutcome outcome;
    const char* expect;  // "false", an error text, or "none"
  } cases[] = {
      {{Kind::NoUpdate, ""}, "false"},
      {shell::UpdateOutcome::failed("the update server answered with status 500"),
       "the update server answered with status 500"},
      {{Kind::Installed, ""}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    Inline executor;
    bridge::Dispatcher dispatcher{make_commands({.update_now = [&] { return c.outcome; }}), executor, "0.1.1"};
    int replies = 0;
    std::string got = "none";
    dispatcher.dispatch("update_now", "{}", [&](bridge::Reply r) {
      ++replies;
      if (auto* failure = std::get_if<bridge::Failure>(&r)) got = failure->text;
      else got = std::get<bridge::Json>(r).dump();
    });
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(replies, std::string(c.expect) == "none" ? 0 : 1);
  }
}

}  // namespace
}  // namespace zelkin::app
