// The exclusive file lock that tells a running generator from a dead one: held by a live process
// it is seen from another, and the kernel frees it when the holder dies, however it dies.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::platform;
using orvanta::testing::TempDir;

namespace {

// A child process that takes the lock on `path`, says so through a pipe and waits to be killed.
pid_t hold_in_child(const fs::path& path) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    File lock = lock_exclusive(path);
    const char ok = lock.valid() ? 'y' : 'n';
    (void)!::write(fds[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char ok = 'n';
  (void)!::read(fds[0], &ok, 1);
  ::close(fds[0]);
  return ok == 'y' ? pid : -pid;
}

}  // namespace

TEST(FileLock, HeldByALiveProcessAndFreedWhenItIsKilled) {
  TempDir tmp;
  const fs::path path = tmp / "refresh.lock.generator";
  EXPECT_FALSE(locked_elsewhere(path)) << "no file: no holder";

  const pid_t holder = hold_in_child(path);
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(locked_elsewhere(path));
  bool busy = false;
  OsError error;
  EXPECT_FALSE(lock_exclusive(path, &busy, &error).valid());
  EXPECT_TRUE(busy) << error.text;

  ::kill(holder, SIGKILL);
  int st = 0;
  ::waitpid(holder, &st, 0);
  EXPECT_FALSE(locked_elsewhere(path));
  File mine = lock_exclusive(path, &busy);
  ASSERT_TRUE(mine.valid());
  EXPECT_FALSE(busy);
  mine.close();
  EXPECT_FALSE(locked_elsewhere(path));
}

TEST(FileLock, AFolderThatCannotHoldTheFileIsAnErrorNotBusy) {
  TempDir tmp;
  bool busy = true;
  OsError error;
  EXPECT_FALSE(lock_exclusive(tmp / "missing" / "x.lock", &busy, &error).valid());
  EXPECT_FALSE(busy);
  EXPECT_TRUE(error.not_found()) << error.text;
}
