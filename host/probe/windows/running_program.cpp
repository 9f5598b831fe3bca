// The running Windows program's answer over its diagnostics pipe.
#include "../tool/running_program.hpp"

#include <windows.h>

#include <string>
#include <vector>

#include "app/settings.hpp"
#include "diagnostics_pipe.hpp"
#include "wide_text.hpp"

namespace zelkin::probe::tool {

namespace {

namespace pipe = win32::diagnostics_pipe;

std::string system_message(DWORD code) {
  return "Windows error " + std::to_string(code);
}

// Waits for an overlapped operation on `file` until `deadline`; cancels it when time runs out.
bool finish(HANDLE file, OVERLAPPED& overlapped, DWORD& transferred, ULONGLONG deadline, DWORD& error) {
  const ULONGLONG now = GetTickCount64();
  const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  if (WaitForSingleObject(overlapped.hEvent, wait) != WAIT_OBJECT_0) {
    CancelIoEx(file, &overlapped);
    GetOverlappedResult(file, &overlapped, &transferred, TRUE);
    error = WAIT_TIMEOUT;
    return false;
  }
  if (!GetOverlappedResult(file, &overlapped, &transferred, FALSE)) {
    error = GetLastError();
    return false;
  }
  return true;
}

}  // namespace

ProgramAnswer ask_running_program(std::chrono::milliseconds timeout) {
  const std::wstring name = pipe::pipe_name(win32::to_wide(settings::kAppId), pipe::user_sid());
  if (name.empty()) return {ProgramAnswer::Kind::cannot_ask, "the signed-in user is unknown"};
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  HANDLE file = INVALID_HANDLE_VALUE;
  for (;;) {
    file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return {ProgramAnswer::Kind::not_running, "not running"};
    // Another question is being answered: wait for the pipe to be free again.
    if (error != ERROR_PIPE_BUSY || GetTickCount64() >= deadline)
      return {ProgramAnswer::Kind::no_answer, "its diagnostics pipe could not be opened (" + system_message(error) + ")"};
    WaitNamedPipeW(name.c_str(), 100);
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(file, &mode, nullptr, nullptr);

  ProgramAnswer answer{ProgramAnswer::Kind::no_answer, ""};
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD transferred = 0;
  DWORD error = 0;
  const std::string question = pipe::kQuestion;
  if (!WriteFile(file, question.data(), static_cast<DWORD>(question.size()), nullptr, &overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    answer.text = "the question could not be sent (" + system_message(GetLastError()) + ")";
  } else if (!finish(file, overlapped, transferred, deadline, error)) {
    answer.text = error == WAIT_TIMEOUT ? "it did not take the question in time"
                                        : "the question could not be sent (" + system_message(error) + ")";
  } else {
    // The answer, read in pieces up to the bound.
    std::string message;
    std::vector<char> piece(64 * 1024);
    for (;;) {
      ResetEvent(overlapped.hEvent);
      transferred = 0;
      error = 0;
      bool more = false;
      if (!ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), nullptr, &overlapped) &&
          GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA) {
        error = GetLastError();
      } else if (!finish(file, overlapped, transferred, deadline, error)) {
        more = error == ERROR_MORE_DATA;
        if (more) error = 0;
      }
      if (error) {
        answer.text = error == WAIT_TIMEOUT ? "it did not answer in time"
                                            : "its answer could not be read (" + system_message(error) + ")";
        message.clear();
        break;
      }
      if (transferred > pipe::kMaxMessageBytes - message.size()) {
        answer.text = "its answer is longer than any it gives";
        message.clear();
        break;
      }
      message.append(piece.data(), transferred);
      if (!more) break;
    }
    if (!message.empty()) {
      if (message[0] == 'A')
        answer = {ProgramAnswer::Kind::answered, message.substr(1)};
      else if (message[0] == 'E')
        answer.text = message.substr(1);
      else
        answer.text = "its answer is not of the expected form";
    } else if (answer.text.empty()) {
      answer.text = "it gave an empty answer";
    }
  }
  CloseHandle(overlapped.hEvent);
  CloseHandle(file);
  return answer;
}

}  // namespace zelkin::probe::tool
