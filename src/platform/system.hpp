// The process's surroundings: its executable, environment, home folder and per-user data
// folder, the console, interrupt signals, and calendar conversions of the C library whose
// thread-safe forms differ between systems.
#pragma once
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace orvanta::platform {

enum class Os { linux_like, macos, windows };
Os current_os();

// Absolute path of the running executable; `argv0` made absolute is the fallback.
std::filesystem::path executable_path(const char* argv0);

// An environment variable (read as UTF-16 on Windows and handed back as UTF-8); none when unset.
std::optional<std::string> env(const std::string& name);
// A path from UTF-8 text: on Windows the text is widened to UTF-16, never read in the ANSI
// code page, so folders with non-ASCII names work.
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

// The file of a program named without its extension: on Windows "<path>.exe" when `path` has
// no extension (a program's file there carries it), elsewhere `path` as it is.
std::filesystem::path program_file(const std::filesystem::path& path, Os os = current_os());

// The user's home folder: HOME, or USERPROFILE on Windows; empty when unknown.
std::filesystem::path home_folder();

// Switches the Windows console to UTF-8 output so that the console lines' symbols print as
// they are; elsewhere consoles are UTF-8 already and nothing is done.
void use_utf8_console();

// Ignores the broken-pipe signal process-wide (POSIX systems): a peer that went away is then an
// error of the call, not the end of the process.
void ignore_broken_pipe();
// Calls `handler` (which may only set an atomic flag) on Ctrl+C and on a termination request.
void on_interrupt(void (*handler)(int));

// Broken-down local and UTC time of an epoch second (localtime_r/gmtime_r, localtime_s/gmtime_s).
std::tm local_tm(std::time_t t);
std::tm utc_tm(std::time_t t);

// Reads `text` whole by a strptime format into `out` (strptime on POSIX systems,
// std::get_time elsewhere); false when it does not match to its end.
bool parse_tm(const std::string& text, const char* format, std::tm& out);

// Lower-case name of the operating system ("linux", "darwin", "win32", or the kernel's name).
std::string os_identifier();

}  // namespace orvanta::platform
