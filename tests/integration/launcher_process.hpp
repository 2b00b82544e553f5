// Runs the real orvanta binary in a temporary application folder for integration tests.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvanta::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Serialises the tests that start a server across test processes (ctest -j), so the port
// each one expects is not taken by a sibling.
class PortLock {
 public:
  PortLock() {
    fd_ = ::open("/tmp/orvanta-integration-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
 private:
  int fd_ = -1;
};

// A copy of the development application folder: the binary and the frontend side by side.
class AppFolder {
 public:
  AppFolder() {
    namespace fs = std::filesystem;
    const fs::path bin = ORVANTA_BIN_DIR;
    fs::create_directories(dir());
    fs::copy_file(bin / "orvanta", exe());
    write_text(dir() / "index.html", "<html>index</html>");
    write_text(dir() / "loading.html", "<html>loading</html>");
    write_text(dir() / "web" / "core.js", "console.log('core');");
  }
  std::filesystem::path dir() const { return tmp_.path() / "app"; }
  std::filesystem::path exe() const { return dir() / "orvanta"; }
  std::filesystem::path outside() const { return tmp_.path(); }
  // Complete data: config.js plus a category file.
  void add_data() const {
    write_text(dir() / "ff_data" / "config.js", "window.__CONFIG__ = {\"genDate\": \"Sep 12, 2026\"};\n");
    write_text(dir() / "ff_data" / "data_energy.json", "{\"wti_crude\": {}}");
  }
  // A development generator entry that writes complete data, or fails with `rc`.
  void add_generator(int rc = 0) const {
    const auto p = dir() / "commodity_dashboard";
    write_text(p, rc == 0 ? "#!/bin/sh\nmkdir -p ff_data\nprintf 'window.__CONFIG__ = {};' > ff_data/config.js\n"
                            "printf '{}' > ff_data/data_metals.json\necho generator-ran\n"
                          : "#!/bin/sh\nexit " + std::to_string(rc) + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // The development generator entry: the product's own generator role in this folder, unless the
  // build provides the separate entry executable.
  void add_real_generator() const {
    const auto built = std::filesystem::path(ORVANTA_BIN_DIR) / "commodity_dashboard";
    const auto entry = dir() / "commodity_dashboard";
    if (std::filesystem::exists(built)) {
      std::filesystem::copy_file(built, entry);
    } else {
      write_text(entry, "#!/bin/sh\nexec \"$(dirname \"$0\")/orvanta\" --run-generator\n");
      ::chmod(entry.c_str(), 0755);
    }
  }
 private:
  TempDir tmp_;
};

class Launcher {
 public:
  // `name` tells the console files of several launchers on one folder apart.
  Launcher(const AppFolder& folder, std::vector<std::string> args,
           std::map<std::string, std::string> env = {}, const std::string& name = "")
      : out_(folder.outside() / ("stdout" + name + ".txt")), err_(folder.outside() / ("stderr" + name + ".txt")) {
    std::vector<std::string> argv_store{folder.exe().string()};
    for (auto& a : args) argv_store.push_back(a);
    // Emptied here, before the child exists: a launcher started again under the same name must
    // not be read through its predecessor's console (its "Server running" line) in the moment
    // before the child has opened the files.
    write_text(out_, "");
    write_text(err_, "");
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::chdir(folder.outside().c_str());
      // Remote services point at a closed loopback port: no test reaches the internet.
      ::setenv("ORVANTA_UPSTREAM", "http://127.0.0.1:9", 1);
      // The simulator answers at once: refreshes against it need not keep the real services' pace.
      ::setenv("ORVANTA_UPSTREAM_RATE", "200", 1);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : argv_store) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Launcher() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  // Waits (generously) for the process to end; its exit status, or -signal.
  int wait(int seconds = 60) {
    for (int i = 0; i < seconds * 50; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 999;
  }
  // The port from "Server running at http://127.0.0.1:{port}/..." once it is printed.
  std::optional<int> wait_for_port(int seconds = 60) {
    static const std::regex re("Server running at http://127\\.0\\.0\\.1:(\\d+)/");
    for (int i = 0; i < seconds * 50; ++i) {
      std::smatch m;
      const std::string text = stdout_text();
      if (std::regex_search(text, m, re)) return std::stoi(m[1]);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  void interrupt() { ::kill(pid_, SIGINT); }
  void terminate() { ::kill(pid_, SIGTERM); }
  std::string stdout_text() const { return slurp(out_); }
  std::string stderr_text() const { return slurp(err_); }
 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace orvanta::testing
