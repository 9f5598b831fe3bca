// The page server behind a fake browser that asks as WebView2 does: the page's fetch to the
// command channel is a cross-origin POST from the page's origin with an Origin header and a
// text/plain body; page files are GETs on the page's origin.
#include "page_server.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "app/page_policy.hpp"
#include "app/settings.hpp"
#include "shell/page_content_type.hpp"

namespace zelkin::shell::windows {
namespace {

// The page's files and the command channel are on two different origins. Every call is therefore
// cross-origin and needs the CORS headers these tests check.
const std::string kPageOrigin = settings::kWindowsPageOrigin;
const std::string kIpcOrigin = settings::kWindowsIpcOrigin;
// A fixed 64-character token. The refusal cases change each character or drop the last one, to
// show that the whole token must match.
const std::string kToken(64, 'a');
// The same policy string the server is given, so each file response's header can be compared with
// it exactly.
const std::string kPolicy =
    app::content_security_policy(settings::kWindowsCommandSources, "https://abc.supabase.co", "");

// Worker commands run when the test says, and their replies come back through the main-thread
// queue, as in the program.
struct QueuedExecutor : bridge::Executor {
  std::deque<std::function<void()>> work;
  void run_on_worker(std::function<void()> task) override { work.push_back(std::move(task)); }
  void run_on_main(std::function<void()> task) override { work.push_back(std::move(task)); }
  // Also runs tasks that earlier tasks queued, until none remain. Each task is moved out before
  // pop_front, so no reference points into the deque while the task pushes new work.
  void drain() {
    while (!work.empty()) {
      auto task = std::move(work.front());
      work.pop_front();
      task();
    }
  }
};

// echo answers on the main thread during the request. picture and big_picture run on the worker
// queue, so their answers arrive only after drain. broken returns a command error, which the
// refusal cases expect as 500.
std::vector<bridge::Command> commands() {
  return {
      {"echo", bridge::Runs::MainThread, {{"text", bridge::ArgType::Text}},
       [](const bridge::Args& args) -> bridge::Reply { return bridge::Json{{"echo", *args.text("text")}}; }},
      {"picture", bridge::Runs::Worker, {},
       [](const bridge::Args&) -> bridge::Reply { return bridge::Bytes{std::vector<std::uint8_t>{1, 2, 3}, false}; }},
      // Large and all alike: deflated on its way to the page.
      {"big_picture", bridge::Runs::Worker, {},
       [](const bridge::Args&) -> bridge::Reply { return bridge::Bytes{std::vector<std::uint8_t>(256 * 1024, 7), false}; }},
      {"broken", bridge::Runs::MainThread, {},
       [](const bridge::Args&) -> bridge::Reply { return bridge::Failure{bridge::Failure::Kind::CommandError, "it broke"}; }},
  };
}

// Stands in for WebView2: takes the engine options the program builds from the page server and
// hands over requests the way the browser's WebResourceRequested does.
class FakeBrowser final : public WebEngine {
 public:
  explicit FakeBrowser(WebEngineOptions options) : options(std::move(options)) {}
  void set_bounds(RECT) override {}
  void set_visible(bool) override {}
  void call_page(const std::string&, std::function<void(std::optional<std::string>, std::string)>) override {}
  void leave_page(std::function<void()> done) override { done(); }

  // The answer, if one came while the request was made; a later one joins `answers` when it comes.
  std::optional<WebResponse> send(const WebRequest& request) {
    bool handled = false;
    for (const auto& prefix : options.served_prefixes) {
      const std::string start = prefix.substr(0, prefix.size() - 1);  // "https://host/*"
      if (prefix.back() == '*' && request.url.compare(0, start.size(), start) == 0) handled = true;
    }
    if (!handled) return std::nullopt;  // the browser would go to the network
    // Comparing the count before and after tells an answer given during on_request from one given
    // later through the executor.
    const std::size_t before = answers.size();
    options.on_request(request, [this](WebResponse response) { answers.push_back(std::move(response)); });
    if (answers.size() == before) return std::nullopt;
    // Returns a copy; the answer also stays in answers.
    return answers.back();
  }

  WebEngineOptions options;
  std::vector<WebResponse> answers;
};

// Returns the first header with exactly this name; names are compared with case.
std::optional<std::string> header_of(const WebResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return std::nullopt;
}

std::string body_of(const WebResponse& response) { return std::string(response.body.begin(), response.body.end()); }

class PageServerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dispatcher and server exist before the factory
  // runs. browser is a raw pointer into the fake that engine owns for the fixture's lifetime. The
  // version given to the dispatcher is the one TheVersionQueryIsAnswered expects.
  PageServerTest()
      : dispatcher(commands(), executor, "0.1.1"),
        server({kPageOrigin, kIpcOrigin, kPolicy, kToken}, dispatcher) {
    WebEngineFactory factory = [this](WebEngineOptions options) -> std::unique_ptr<WebEngine> {
      auto made = std::make_unique<FakeBrowser>(std::move(options));
      browser = made.get();
      return made;
    };
    WebEngineOptions options;
    // The options come from the server's own answers, as the program builds them, so the first
    // test checks the server's addresses.
    options.entry_url = server.entry_url();
    options.served_prefixes = server.served_prefixes();
    options.start_script = server.start_script();
    options.on_request = [this](const WebRequest& request, RespondToWeb respond) {
      server.handle(request, std::move(respond));
    };
    engine = factory(std::move(options));
  }

  // A call as the page's entry point makes it.
  static WebRequest call(const std::string& command, const std::string& body) {
    WebRequest request;
    request.method = "POST";
    request.url = kIpcOrigin + "/" + kToken + "/" + command;
    request.headers = {{"Origin", kPageOrigin},
                       {"Content-Type", "text/plain;charset=UTF-8"},
                       {"Referer", kPageOrigin + "/"},
                       {"Accept", "*/*"}};
    request.body.assign(body.begin(), body.end());
    return request;
  }

  static WebRequest get(const std::string& url) {
    WebRequest request;
    request.method = "GET";
    request.url = url;
    // No Origin header: page files are fetched as plain same-origin GETs.
    request.headers = {{"Accept", "*/*"}};
    return request;
  }

  QueuedExecutor executor;
  bridge::Dispatcher dispatcher;
  PageServer server;
  FakeBrowser* browser = nullptr;
  std::unique_ptr<WebEngine> engine;
};

TEST_F(PageServerTest, TheBrowserIsGivenThePagesAddressesAndEntry) {
  EXPECT_EQ(browser->options.entry_url, kPageOrigin + "/index.html");
  EXPECT_EQ(browser->options.served_prefixes, (std::vector<std::string>{kPageOrigin + "/*", kIpcOrigin + "/*"}));
}

TEST_F(PageServerTest, AGoodCallIsAnsweredWithJsonThePageMayRead) {
  auto response = browser->send(call("echo", R"({"text":"hi"})"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(body_of(*response), R"({"echo":"hi"})");
  EXPECT_EQ(header_of(*response, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(*response, "Access-Control-Allow-Origin"), kPageOrigin);
}

// Every way a call can be refused before any command runs, and the refusal the page gets.
TEST_F(PageServerTest, CallsFromAnywhereButThePagesTopFrameWithItsTokenAreRefused) {
  struct Case {
    const char* what;
    std::function<void(WebRequest&)> change;
    int status;
  };
  // Each case changes one part of a valid echo call. The status tells the reasons apart: 403 for a
  // refused caller, 413 for size, 404 for an unknown command, 400 for bad arguments, 500 for a
  // command's own error.
  const Case cases[] = {
      {"wrong origin", [](WebRequest& r) { r.headers[0].second = "https://evil.localhost"; }, 403},
      {"origin of another scheme", [](WebRequest& r) { r.headers[0].second = "http://zelkin-app.localhost"; }, 403},
      {"no origin", [](WebRequest& r) { r.headers.erase(r.headers.begin()); }, 403},
      {"wrong token", [](WebRequest& r) { r.url = kIpcOrigin + "/" + std::string(64, 'b') + "/echo"; }, 403},
      {"token cut short", [](WebRequest& r) { r.url = kIpcOrigin + "/" + std::string(63, 'a') + "/echo"; }, 403},
      {"no token", [](WebRequest& r) { r.url = kIpcOrigin + "/echo"; }, 403},
      {"sub-frame or worker", [](WebRequest& r) { r.from_top_frame = false; }, 403},
      {"not a POST", [](WebRequest& r) { r.method = "GET"; }, 403},
      {"body over 1 MiB", [](WebRequest& r) { r.body.assign(kMaxCallBody + 1, ' '); }, 413},
      {"unknown command", [](WebRequest& r) { r.url = kIpcOrigin + "/" + kToken + "/update"; }, 404},
      {"arguments of the wrong type", [](WebRequest& r) { r.body.assign({'{', '}'}); }, 400},
      {"a command's own error", [](WebRequest& r) { r.url = kIpcOrigin + "/" + kToken + "/broken"; }, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebRequest request = call("echo", R"({"text":"hi"})");
    c.change(request);
    auto response = browser->send(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // Every refusal is plain text and never repeats the request's content back.
    EXPECT_EQ(header_of(*response, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(body_of(*response).empty());
    EXPECT_EQ(body_of(*response).find("hi"), std::string::npos);
  }
}

TEST_F(PageServerTest, ABodyOfExactlyTheLimitIsRead) {
  std::string body = R"({"text":")";
  // The 9-character prefix plus the x's plus the closing quote and brace make exactly kMaxCallBody
  // bytes. One byte more is the 413 case above.
  body += std::string(kMaxCallBody - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxCallBody);
  auto response = browser->send(call("echo", body));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST_F(PageServerTest, AnAddressOnALookAlikeHostIsNotTheChannel) {
  WebRequest request = call("echo", R"({"text":"hi"})");
  request.url = "https://ipc.localhost.example/" + kToken + "/echo";
  std::optional<WebResponse> response;
  // Sent straight to the server rather than through the fake browser's prefix check, so only the
  // server's own origin match can refuse it.
  server.handle(request, [&](WebResponse r) { response = std::move(r); });
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
}

TEST_F(PageServerTest, AWorkersReplyComesBackLaterAsRawBytes) {
  EXPECT_FALSE(browser->send(call("picture", "{}")));  // still running
  EXPECT_TRUE(browser->answers.empty());
  executor.drain();
  ASSERT_EQ(browser->answers.size(), 1u);
  const WebResponse* later = &browser->answers[0];
  EXPECT_EQ(later->status, 200);
  EXPECT_EQ(header_of(*later, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(later->body, (std::vector<std::uint8_t>{1, 2, 3}));
  // A small reply is sent as it is, without the deflated marker.
  EXPECT_FALSE(header_of(*later, kDeflatedHeader));
  EXPECT_EQ(header_of(*later, "Access-Control-Allow-Origin"), kPageOrigin);
}

TEST_F(PageServerTest, ADeflatedReplyIsMarkedForThePagesEntryPoint) {
  // 256 KiB of one repeated byte shrinks well, so the server deflates it. The marker has to be
  // listed in Access-Control-Expose-Headers, or the page's script could not read it across
  // origins.
  browser->send(call("big_picture", "{}"));
  executor.drain();
  ASSERT_EQ(browser->answers.size(), 1u);
  const WebResponse* reply = &browser->answers[0];
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(header_of(*reply, kDeflatedHeader), "1");
  EXPECT_EQ(header_of(*reply, "Access-Control-Expose-Headers"), kDeflatedHeader);
  EXPECT_LT(reply->body.size(), 256u * 1024u);
  ASSERT_GE(reply->body.size(), 2u);
  EXPECT_EQ(reply->body[0], 0x78);  // a zlib stream
}

TEST_F(PageServerTest, APreflightIsAnsweredForThePagesOriginOnly) {
  // A preflight from the page's origin gets 204 and allows POST. The same preflight from a foreign
  // origin gets 403 and no allow-origin header, so the browser would block the real call.
  WebRequest request = call("echo", "");
  request.method = "OPTIONS";
  auto allowed = browser->send(request);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 204);
  EXPECT_EQ(header_of(*allowed, "Access-Control-Allow-Origin"), kPageOrigin);
  EXPECT_EQ(header_of(*allowed, "Access-Control-Allow-Methods"), "POST");

  request.headers[0].second = "https://evil.localhost";
  auto refused = browser->send(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_FALSE(header_of(*refused, "Access-Control-Allow-Origin"));
}

TEST_F(PageServerTest, TheVersionQueryIsAnswered) {
  // The command name arrives percent-encoded, as "plugin:app|version" once decoded. The answer is
  // the dispatcher's version as a JSON string.
  auto response = browser->send(call("plugin%3Aapp%7Cversion", "{}"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(body_of(*response), "\"0.1.1\"");
}

// Every file compiled into the program is served with its bytes, its type and the policy.
TEST_F(PageServerTest, EveryPageFileIsServedWithThePolicy) {
  // Guards against an empty or near-empty compiled file table, which would let the loop pass
  // without checking anything.
  ASSERT_GT(kPageFileCount, 5u);
  for (std::size_t i = 0; i < kPageFileCount; ++i) {
    const std::string path = kPageFiles[i].path;
    SCOPED_TRACE(path);
    auto response = browser->send(get(kPageOrigin + path));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(header_of(*response, "Content-Security-Policy"), kPolicy);
    EXPECT_EQ(header_of(*response, "Content-Type"), std::string(page_content_type(path)));
    EXPECT_EQ(header_of(*response, "X-Content-Type-Options"), "nosniff");
    // The body is the whole compiled file, from begin to end.
    EXPECT_EQ(response->body.size(), static_cast<std::size_t>(kPageFiles[i].end - kPageFiles[i].begin));
  }
}

// The files the page cannot start without are there, whole.
TEST_F(PageServerTest, ThePagesMainFilesAreCompiledIn) {
  struct Case {
    const char* path;
    std::string starts_with;
  };
  // "/" and a path with a query string both serve the index. The wasm file is checked by its
  // leading magic bytes.
  const Case cases[] = {
      {"/", "<!doctype html"},
      {"/index.html", "<!doctype html"},
      {"/index.html?from=start", "<!doctype html"},
      {"/ocr/tesseract-core-lstm.wasm", std::string("\0asm", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = browser->send(get(kPageOrigin + c.path));
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200);
    std::string body = body_of(*response);
    // Only the prefix is lowercased, so "<!DOCTYPE html" and "<!doctype html" both pass; the wasm
    // bytes are unchanged by this.
    for (auto& ch : body.substr(0, c.starts_with.size())) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(body.substr(0, c.starts_with.size()), c.starts_with);
  }
  EXPECT_TRUE(find_page_file("/main.js"));
  EXPECT_TRUE(find_page_file("/style.css"));
}

TEST_F(PageServerTest, UnknownPathsAndEscapesAreNotFound) {
  // Dot segments, encoded dots and a doubled slash are never resolved into a known file. Each gets
  // 404, still carrying the policy header.
  const char* paths[] = {"/nope.js", "/../index.html", "/ocr/../../index.html", "/./index.html",
                         "/%2e%2e/index.html", "/index.html/..", "//index.html/../main.js"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto response = browser->send(get(kPageOrigin + path));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(header_of(*response, "Content-Security-Policy"), kPolicy);
  }
  // Page files answer only GET; a POST to a real file is also 404.
  WebRequest post = get(kPageOrigin + "/index.html");
  post.method = "POST";
  auto refused = browser->send(post);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);
}

TEST(ChannelToken, IsFreshAndLong) {
  const std::string first = random_channel_token();
  EXPECT_EQ(first.size(), 64u);
  // 64 lowercase hex characters.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls give different tokens, so each start gets its own.
  EXPECT_NE(first, random_channel_token());
}

}  // namespace
}  // namespace zelkin::shell::windows
