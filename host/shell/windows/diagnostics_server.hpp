// The running program's side of the diagnostics pipe: a thread of its own waits for the user's
// zelkin-probe, takes one bounded question at a time, has the page answered on the UI thread and
// writes the answer back, each step within a time limit.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/diagnostics.hpp"

namespace zelkin::shell::windows {

class DiagnosticsServer {
 public:
  // Opens the pipe for this user only. `post` runs a task on the UI thread; there `ask` asks the
  // page. Nothing, with the reason, when the pipe cannot be made (another process holds its name).
  static std::unique_ptr<DiagnosticsServer> start(const std::wstring& application_id,
                                                  std::function<void(std::function<void()>)> post,
                                                  diagnostics::AskPage ask, std::string& error);
  // Stops the thread: a question being answered gets no answer.
  ~DiagnosticsServer();
  DiagnosticsServer(const DiagnosticsServer&) = delete;
  DiagnosticsServer& operator=(const DiagnosticsServer&) = delete;

 private:
  DiagnosticsServer() = default;
  void serve();
  void answer_one(HANDLE pipe);

  std::wstring name_;
  std::wstring descriptor_;
  std::function<void(std::function<void()>)> post_;
  diagnostics::AskPage ask_;
  HANDLE stop_ = nullptr;
  HANDLE first_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
};

}  // namespace zelkin::shell::windows
