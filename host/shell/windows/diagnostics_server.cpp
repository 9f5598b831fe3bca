#include "diagnostics_server.hpp"

#include <sddl.h>

#include <string>
#include <vector>

#include "diagnostics_pipe.hpp"

namespace zelkin::shell::windows {

namespace {

namespace pipe_protocol = win32::diagnostics_pipe;

// How long a connected client is given to ask, and to take the answer.
constexpr DWORD kQuestionMs = 2000;
constexpr DWORD kAnswerTakenMs = 5000;

class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_) CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Waits for an overlapped operation, the stop event or the limit; cancels the operation unless it
// finished. True with the bytes moved when it finished well; `error` says why not otherwise.
bool wait_for(HANDLE file, OVERLAPPED& overlapped, HANDLE stop, DWORD limit, DWORD& moved, DWORD& error) {
  const HANDLE handles[] = {overlapped.hEvent, stop};
  const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, limit);
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(file, &overlapped);
    GetOverlappedResult(file, &overlapped, &moved, TRUE);
    error = waited == WAIT_OBJECT_0 + 1 ? ERROR_OPERATION_ABORTED : WAIT_TIMEOUT;
    return false;
  }
  if (!GetOverlappedResult(file, &overlapped, &moved, FALSE)) {
    error = GetLastError();
    return false;
  }
  return true;
}

// Starts an overlapped operation's wait; false when it failed at once.
bool started(BOOL done) {
  return done || GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA;
}

HANDLE make_pipe(const std::wstring& name, const std::wstring& descriptor) {
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &security, nullptr))
    return INVALID_HANDLE_VALUE;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
  // The first instance only: a process that made a pipe of this name before does not get our
  // questions' answers mixed with its own.
  HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 64 * 1024, 4096, 0, &attributes);
  LocalFree(security);
  return pipe;
}

}  // namespace

std::unique_ptr<DiagnosticsServer> DiagnosticsServer::start(const std::wstring& application_id,
                                                            std::function<void(std::function<void()>)> post,
                                                            diagnostics::AskPage ask, std::string& error) {
  const std::wstring sid = pipe_protocol::user_sid();
  if (sid.empty()) {
    error = "the signed-in user is unknown";
    return nullptr;
  }
  std::unique_ptr<DiagnosticsServer> server(new DiagnosticsServer());
  server->name_ = pipe_protocol::pipe_name(application_id, sid);
  // Protected, with full access for this user alone.
  server->descriptor_ = L"D:P(A;;GA;;;" + sid + L")";
  server->post_ = std::move(post);
  server->ask_ = std::move(ask);
  server->first_ = make_pipe(server->name_, server->descriptor_);
  if (server->first_ == INVALID_HANDLE_VALUE) {
    error = "the diagnostics pipe could not be made (Windows error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  server->stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!server->stop_) {
    CloseHandle(server->first_);
    error = "no event for the diagnostics pipe";
    return nullptr;
  }
  server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
  return server;
}

DiagnosticsServer::~DiagnosticsServer() {
  if (stop_) SetEvent(stop_);
  if (thread_.joinable()) thread_.join();
  if (first_ != INVALID_HANDLE_VALUE) CloseHandle(first_);
  if (stop_) CloseHandle(stop_);
}

void DiagnosticsServer::serve() {
  HANDLE pipe = first_;
  first_ = INVALID_HANDLE_VALUE;
  while (pipe != INVALID_HANDLE_VALUE && WaitForSingleObject(stop_, 0) == WAIT_TIMEOUT) {
    Event connected;
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected.get();
    DWORD moved = 0;
    DWORD error = 0;
    const BOOL done = ConnectNamedPipe(pipe, &overlapped);
    const bool client = done || GetLastError() == ERROR_PIPE_CONNECTED ||
                        (GetLastError() == ERROR_IO_PENDING && wait_for(pipe, overlapped, stop_, INFINITE, moved, error));
    if (client) answer_one(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    pipe = WaitForSingleObject(stop_, 0) == WAIT_TIMEOUT ? make_pipe(name_, descriptor_) : INVALID_HANDLE_VALUE;
  }
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
}

void DiagnosticsServer::answer_one(HANDLE pipe) {
  Event io;
  OVERLAPPED overlapped{};
  overlapped.hEvent = io.get();
  DWORD moved = 0;
  DWORD error = 0;

  // The question: one short message, nothing else.
  char question[64];
  if (!started(ReadFile(pipe, question, sizeof question, nullptr, &overlapped)) ||
      !wait_for(pipe, overlapped, stop_, kQuestionMs, moved, error) ||
      std::string(question, moved) != pipe_protocol::kQuestion)
    return;

  // The page's answer, from the UI thread; the shared state outlives a late answer.
  struct Reply {
    Event ready;
    diagnostics::PageAnswer answer;
  };
  auto reply = std::make_shared<Reply>();
  post_([ask = ask_, reply] {
    ask([reply](diagnostics::PageAnswer answer) {
      reply->answer = std::move(answer);
      SetEvent(reply->ready.get());
    });
  });
  const HANDLE waits[] = {reply->ready.get(), stop_};
  const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, diagnostics::kPageAnswerMs + 1000);
  std::string message;
  if (waited == WAIT_OBJECT_0 + 1) return;
  if (waited != WAIT_OBJECT_0)
    message = "Ethe page did not answer in time";
  else if (!reply->answer.error.empty())
    message = "E" + reply->answer.error.substr(0, 4096);
  else if (reply->answer.json.size() > diagnostics::kMaxAnswerBytes)
    message = "Ethe page's answer is too long";
  else
    message = "A" + reply->answer.json;

  ResetEvent(io.get());
  overlapped = {};
  overlapped.hEvent = io.get();
  if (!started(WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped)) ||
      !wait_for(pipe, overlapped, stop_, kAnswerTakenMs, moved, error))
    return;
  // Disconnecting drops what the client has not read yet: wait for it to close its end.
  ResetEvent(io.get());
  overlapped = {};
  overlapped.hEvent = io.get();
  char rest[16];
  if (started(ReadFile(pipe, rest, sizeof rest, nullptr, &overlapped)))
    wait_for(pipe, overlapped, stop_, kAnswerTakenMs, moved, error);
}

}  // namespace zelkin::shell::windows
