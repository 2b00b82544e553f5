// Processes: this process's id, whether another id is alive, a child process run in a working
// directory on the parent's console and waited for, short helper commands, and opening a URL in
// the default browser. All functions are thread-safe.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvanta::platform {

std::int64_t current_pid();

// Whether a process id names a live process, asked without disturbing it: the null signal on
// POSIX systems (only "no such process" means dead), OpenProcess on Windows (access denied means
// alive, any other failure dead). Ids of 0 or below are dead.
bool pid_alive(std::int64_t pid);

// The Windows probe, written against a replaceable kernel32 binding so that it is tested on
// every platform.
struct Kernel32 {
  virtual ~Kernel32() = default;
  // OpenProcess(access, inherit, pid); 0 when no handle was returned. Throws when the probe
  // itself fails.
  virtual std::uintptr_t open_process(std::uint32_t access, bool inherit, std::uint32_t pid) = 0;
  virtual void close_handle(std::uintptr_t handle) = 0;
  virtual std::uint32_t last_error() = 0;
};
// Windows values (named apart from the Windows headers' macros of the same meaning).
inline constexpr std::uint32_t WIN_PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr std::uint32_t WIN_ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t WIN_ERROR_INVALID_PARAMETER = 87;
bool pid_alive_windows(std::int64_t pid, Kernel32& k32);
bool pid_alive_posix(std::int64_t pid);

// The outcome of running a child to its end.
struct ChildExit {
  bool started = false;
  // Exit status when started: the program's exit code, or the negative signal number when a
  // signal ended it (POSIX systems).
  int status = 0;
  // When not started: the system's error number and a message naming the program.
  int error = 0;
  std::string error_text;
};

// Runs `program` with `args` in `working_dir`, sharing this process's console (standard input,
// output and error), and waits for it. The child inherits no other handle of this process, not
// even those libraries opened without close-on-exec.
ChildExit run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& working_dir);

// Runs a helper command found on the search path with its output discarded. With `wait`, answers
// its exit status (128 + signal when a signal ended it); without, answers 0 at once and reaps it
// in the background. Throws std::system_error when it cannot be started.
int run_command(const std::vector<std::string>& argv, bool wait);

// Opens a URL in the default browser (xdg-open, open, ShellExecuteW); errors are ignored.
void open_url(const std::string& url);

}  // namespace orvanta::platform
