/*
 * Exercises the platform layer's file, process, calendar and path helpers, partly with scripted
 * operations and partly on the real system. The retry tests hand replace_file and remove_file an
 * ops object whose callbacks return chosen error codes and record each wait, so Windows rules run
 * on any host and nobody really sleeps. The tests on real files work in a TempDir of their own and
 * share no state. The process tests start the system shell, picked by the preprocessor, and read
 * the result from a ChildExit.
 */
#include <cerrno>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <vector>
#include <atomic>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::platform;
using orvanta::testing::TempDir;

namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string, so a comparison with non-empty text also fails when the file is missing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A rename that fails with the given codes in turn, then succeeds.
struct ScriptedRename {
  std::vector<unsigned> codes;
  int calls = 0;
  std::vector<double> sleeps;
  // Both lambdas capture this, so the ScriptedRename must stay in place and outlive the ops it
  // hands out.
  ReplaceOps ops(bool windows) {
    ReplaceOps o;
    o.windows = windows;
    o.rename = [this](const fs::path&, const fs::path&) -> unsigned {
      // Past the end of the list the rename reports 0, which is success: with codes {5, 5} the
      // first two calls return 5 and the third returns 0.
      const unsigned c = calls < static_cast<int>(codes.size()) ? codes[static_cast<std::size_t>(calls)] : 0u;
      ++calls;
      return c;
    };
    o.sleep = [this](double s) { sleeps.push_back(s); };
    return o;
  }
};

}  // namespace

TEST(ReplaceFile, RetriesOnlyWindowsSharingErrors) {
  struct Case {
    const char* name;
    bool windows;
    std::vector<unsigned> codes;
    bool raises;
    int calls;
  };
  // Twenty codes are more than the ten tries allowed, so the case ends because the retries stop
  // and not because the script runs out.
  const std::vector<unsigned> always32(20, 32u);
  const Case cases[] = {
      {"sharing violation ten times raises after ten tries", true, always32, true, 10},
      {"access denied twice then success", true, {5, 5}, false, 3},
      {"sharing violation nine times then success", true, std::vector<unsigned>(9, 32u), false, 10},
      {"file not found is not retried", true, {2}, true, 1},
      {"a POSIX permission error is not retried", false, {EACCES}, true, 1},
      {"a POSIX error whose number is 32 is not a sharing error", false, {32}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRename r;
    r.codes = c.codes;
    const auto ops = r.ops(c.windows);
    if (c.raises) EXPECT_THROW(replace_file("a", "b", ops), std::system_error);
    else EXPECT_NO_THROW(replace_file("a", "b", ops));
    EXPECT_EQ(r.calls, c.calls);
    // A wait lies between two tries and none follows the last one, so ten calls make nine sleeps,
    // and a single call makes none even when it fails.
    ASSERT_EQ(r.sleeps.size(), static_cast<std::size_t>(c.calls - 1));
    for (double s : r.sleeps) EXPECT_DOUBLE_EQ(s, 0.25);
  }
}

// Removing a lock file: a reader holding it on Windows makes the removal fail for a moment; it is
// retried as a replace is, and nothing else is.
TEST(RemoveFile, RetriesOnlyWindowsSharingErrors) {
  struct Case {
    const char* name;
    bool windows;
    std::vector<unsigned> codes;
    // The expected return value: remove_file reports a failure as false, where replace_file
    // throws.
    bool removed;
    int calls;
  };
  const Case cases[] = {
      {"sharing violation twice then removed", true, {32, 32}, true, 3},
      {"access denied once then removed", true, {5}, true, 2},
      {"sharing violation every time gives up after ten tries", true, std::vector<unsigned>(20, 32u), false, 10},
      {"another Windows error is not retried", true, {19}, false, 1},
      {"a POSIX error is not retried", false, {EACCES}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> sleeps;
    int calls = 0;
    RemoveOps ops;
    ops.windows = c.windows;
    ops.remove = [&](const fs::path&) -> unsigned {
      // The same script rule as in ScriptedRename: codes are used in order, then every further
      // call succeeds.
      const unsigned code = calls < static_cast<int>(c.codes.size()) ? c.codes[static_cast<std::size_t>(calls)] : 0u;
      ++calls;
      return code;
    };
    ops.sleep = [&](double s) { sleeps.push_back(s); };
    EXPECT_EQ(remove_file("refresh.lock", ops), c.removed);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(c.calls - 1));
  }
  // The real removal: a missing file is no error.
  TempDir tmp;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the removal starts.
  std::ofstream(tmp / "refresh.lock") << "{}";
  EXPECT_TRUE(remove_file(tmp / "refresh.lock"));
  EXPECT_FALSE(fs::exists(tmp / "refresh.lock"));
  EXPECT_TRUE(remove_file(tmp / "refresh.lock"));
}

TEST(ReplaceFile, ReplacesATargetThatAServerHoldsOpen) {
  TempDir dir;
  std::ofstream(dir / "target") << "old";
  std::ofstream(dir / "new") << "fresh";
  // The server streams the old file; it finishes while the writer waits between attempts.
  File reader = open_for_reading(dir / "target");
  ASSERT_TRUE(reader.valid());
  // The real rename is kept and only the sleep is replaced, so the test sees how the running
  // system treats an open target.
  ReplaceOps ops = system_replace_ops();
  int waits = 0;
  ops.sleep = [&](double) {
    ++waits;
    // Dropping the handle inside the wait makes the next attempt find the target closed. Without
    // it every retry on Windows would meet the same open file.
    reader = File{};
  };
  replace_file(dir / "new", dir / "target", ops);
  EXPECT_EQ(slurp(dir / "target"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "new"));
  // POSIX renames over an open file at once; Windows refuses (access denied) until it is closed.
  EXPECT_EQ(waits, current_os() == Os::windows ? 1 : 0);
}

// A reader that holds a data file open for as long as the replace takes (a slow client of the
// server) does not block the refresh's rename-over on any system: the replace succeeds at once,
// the reader still reads the whole old content, and a new open reads the new one.
TEST(ReplaceFile, ReaderHoldingTheFileDoesNotBlockTheReplace) {
  TempDir dir;
  // Far longer than the ten bytes read first and the 4096-byte buffer, so most of the old text has
  // to be read after the replaces.
  const std::string old_text(100000, 'o');
  std::ofstream(dir / "data_energy.json", std::ios::binary) << old_text;
  File reader = open_for_reading(dir / "data_energy.json");
  ASSERT_TRUE(reader.valid());
  char first[10];
  ASSERT_EQ(read_some(reader, first, sizeof first), 10);
  // The first round replaces the very file the reader has open; the second replaces its successor
  // while the reader still holds the old one.
  for (int round = 0; round < 2; ++round) {
    const std::string fresh = "fresh" + std::to_string(round);
    std::ofstream(dir / "next.tmp", std::ios::binary) << fresh;
    ReplaceOps ops = system_replace_ops();
    int waits = 0;
    ops.sleep = [&](double) { ++waits; };
    try {
      replace_file(dir / "next.tmp", dir / "data_energy.json", ops);
    } catch (const std::system_error& e) {
      // Windows without POSIX-semantics renames (Wine 8, file systems other than NTFS) refuses
      // for as long as the reader holds the file: there only short holds are safe.
      if (current_os() == Os::windows && round == 0)
        GTEST_SKIP() << "no POSIX-semantics rename here: a reader holding the file blocks the replace (" << e.what() << ")";
      // Only a refusal in round 0 shows that the system lacks such renames. Once one replace has
      // worked, a later refusal is a real failure, as is any refusal outside Windows.
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(slurp(dir / "data_energy.json"), fresh);
  }
  std::string rest(first, sizeof first);
  char buf[4096];
  // Reading goes on after the first ten bytes, which are already in rest, and stops at a count of
  // zero or less.
  for (long long n; (n = read_some(reader, buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(rest, old_text);
}

TEST(DurableWrite, UniqueFilesAreNewAndWrittenWhole) {
  TempDir dir;
  std::set<fs::path> names;
  for (int i = 0; i < 20; ++i) {
    fs::path created;
    // All twenty calls use the same folder, prefix and suffix, and no file is removed in between,
    // so each new name has to avoid the earlier ones. The chosen path comes back through the last
    // argument.
    File f = create_unique(dir.path(), ".tmp_", ".part", created);
    ASSERT_TRUE(f.valid());
    const std::string body = "body " + std::to_string(i);
    write_all(f, body.data(), body.size());
    sync_to_disk(f);
    f.close();
    EXPECT_EQ(slurp(created), body);
    EXPECT_TRUE(created.filename().string().starts_with(".tmp_"));
    EXPECT_TRUE(created.filename().string().ends_with(".part"));
    names.insert(created);
  }
  EXPECT_EQ(names.size(), 20u);
}

TEST(DurableWrite, ReadsBackAtOffsetsAndReportsMissingFiles) {
  TempDir dir;
  std::ofstream(dir / "data.txt", std::ios::binary) << "0123456789";
  File f = open_for_reading(dir / "data.txt");
  ASSERT_TRUE(f.valid());
  FileInfo info;
  ASSERT_TRUE(file_info(f, info));
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 10u);
  char buf[4] = {};
  // Offset 6 plus four bytes ends exactly at the file's size of ten, which still counts as a full
  // read. From offset 8 only two bytes are left, so the same request fails.
  EXPECT_TRUE(read_exact_at(f, 6, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_FALSE(read_exact_at(f, 8, buf, 4));  // short read

  OsError err;
  EXPECT_FALSE(open_for_reading(dir / "missing.txt", &err).valid());
  EXPECT_TRUE(err.not_found());
  EXPECT_FALSE(err.text.empty());
}

TEST(DurableWrite, ExclusiveCreateHasOneWinnerAmongRacingThreads) {
  TempDir dir;
  const fs::path target = dir / "claim";
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> winners{0}, taken{0};
    std::vector<std::thread> racers;
    for (int t = 0; t < 8; ++t)
      racers.emplace_back([&] {
        // Each racer has its own error object; only the atomic counters are shared between the
        // threads.
        OsError err;
        File f = create_exclusive(target, &err);
        if (f.valid()) ++winners;
        else if (err.code == EEXIST) ++taken;
      });
    for (auto& r : racers) r.join();
    EXPECT_EQ(winners.load(), 1) << "round " << round;
    // A loser counts only if its error is EEXIST. Any other failure raises neither counter and
    // shows up here as fewer than seven.
    EXPECT_EQ(taken.load(), 7) << "round " << round;
    // The winner's handle closes when its thread ends, but the file stays, so slow racers still
    // lose. It must go before the next round, or nobody could win that one.
    fs::remove(target);
  }
  // Writes reach the file; a missing folder is an error of its own kind.
  File f = create_exclusive(target);
  ASSERT_TRUE(f.valid());
  write_all(f, "abc", 3);
  f.close();
  EXPECT_EQ(slurp(target), "abc");
  OsError err;
  EXPECT_FALSE(create_exclusive(dir / "no-folder" / "claim", &err).valid());
  EXPECT_TRUE(err.not_found());
}

TEST(DurableWrite, PermissionBitsOfMissingFileAreNone) {
  TempDir dir;
  EXPECT_FALSE(permission_bits(dir / "missing").has_value());
  std::ofstream(dir / "present") << "x";
  EXPECT_TRUE(permission_bits(dir / "present").has_value());
}

TEST(ReadOnlyMount, AWritableFolderIsNotReadOnlyAndAMissingOneCannotBeTold) {
  TempDir dir;
  EXPECT_FALSE(on_read_only_mount(dir.path()));
  EXPECT_THROW(on_read_only_mount(dir / "no" / "such"), std::system_error);
}

TEST(DataRoot, NonAsciiFolderNamesSurviveTheRoundTrip) {
  TempDir dir;
  // The UTF-8 bytes are spelled as escapes so that the result does not depend on the source
  // encoding. The escape \x98 ends where it should because the following r is not a hex digit.
  const std::string name = "Daten \xC3\x98rvanta \xE6\x97\xA5\xE6\x9C\xAC";  // "Daten Ørvanta 日本"
  const fs::path p = dir.path() / path_from_utf8(name);
  fs::create_directories(p / "ff_data");
  std::ofstream(p / "ff_data" / "x.json") << "{}";
  EXPECT_TRUE(fs::is_regular_file(p / "ff_data" / "x.json"));
  EXPECT_EQ(path_to_utf8(p.filename()), name);
}

TEST(Processes, OwnProcessIsAliveAndImpossibleIdsAreDead) {
  EXPECT_TRUE(pid_alive(current_pid()));
  // On POSIX, kill() reads zero and negative numbers as process groups, so these ids need an
  // answer of their own and must not pass for a live process.
  for (std::int64_t pid : {0LL, -1LL, -4242LL}) EXPECT_FALSE(pid_alive(pid)) << pid;
}

namespace {
#ifdef _WIN32
const fs::path SHELL = "C:\\windows\\system32\\cmd.exe";
std::vector<std::string> shell_args(const std::string& script) { return {"/c", script}; }
#else
const fs::path SHELL = "/bin/sh";
std::vector<std::string> shell_args(const std::string& script) { return {"-c", script}; }
#endif
}  // namespace

TEST(Processes, ChildRunsInItsWorkingDirectoryAndReportsItsStatus) {
  TempDir dir;
#ifdef _WIN32
  const std::string script = "echo here> marker.txt & exit 3";
#else
  const std::string script = "echo here > marker.txt; exit 3";
#endif
  // The script names marker.txt without a folder, so the file appears in dir only if the child
  // really started there.
  const ChildExit out = run_child(SHELL, shell_args(script), dir.path());
  ASSERT_TRUE(out.started) << out.error_text;
  EXPECT_EQ(out.status, 3);
  EXPECT_TRUE(fs::exists(dir / "marker.txt"));
  EXPECT_EQ(run_child(SHELL, shell_args("exit 0"), dir.path()).status, 0);
}

#ifndef _WIN32
TEST(Processes, ChildEndedBySignalReportsTheNegativeSignalNumber) {
  TempDir dir;
  // The shell expands $$ to its own process id and so kills itself with signal 9, which is
  // reported as -9 and cannot be mistaken for an exit status.
  const ChildExit out = run_child(SHELL, shell_args("kill -9 $$"), dir.path());
  ASSERT_TRUE(out.started);
  EXPECT_EQ(out.status, -9);
}
#endif

TEST(Processes, MissingProgramOrFolderIsNotStarted) {
  TempDir dir;
  ChildExit out = run_child(dir / "no-such-program", {}, dir.path());
  EXPECT_FALSE(out.started);
  EXPECT_NE(out.error, 0);
  EXPECT_NE(out.error_text.find("no-such-program"), std::string::npos) << out.error_text;
  // Here the program exists and only the working folder is missing; that too counts as not
  // started, not as a child that ran and failed.
  out = run_child(SHELL, shell_args("exit 0"), dir / "no-such-folder");
  EXPECT_FALSE(out.started);
}

TEST(Calendar, UtcAndLocalBreakDown) {
  // One year of 365 days, five hours and 61 seconds; the 61 seconds carry into one minute and one
  // second. In std::tm years count from 1900 and months from 0, hence 71 and 0 below.
  const std::tm utc = utc_tm(86400 * 365 + 3600 * 5 + 61);  // 1971-01-01 05:01:01 UTC
  EXPECT_EQ(utc.tm_year, 71);
  EXPECT_EQ(utc.tm_mon, 0);
  EXPECT_EQ(utc.tm_mday, 1);
  EXPECT_EQ(utc.tm_hour, 5);
  EXPECT_EQ(utc.tm_min, 1);
  EXPECT_EQ(utc.tm_sec, 1);
  std::tm parsed{};
  ASSERT_TRUE(parse_tm("Sun, 06 Nov 1994 08:49:37 GMT", "%a, %d %b %Y %H:%M:%S GMT", parsed));
  EXPECT_EQ(parsed.tm_year, 94);
  EXPECT_EQ(parsed.tm_mon, 10);
  EXPECT_EQ(parsed.tm_hour, 8);
  // The text has to be used up completely: a matching start followed by more characters is
  // refused.
  EXPECT_FALSE(parse_tm("Sun, 06 Nov 1994 08:49:37 GMT trailing", "%a, %d %b %Y %H:%M:%S GMT", parsed));
}

// A program named without extension is found by its ".exe" file on Windows only.
TEST(ProgramFile, ExeSuffixOnWindowsOnly) {
  struct Case {
    const char* path;
    Os os;
    const char* expected;
  };
  const Case cases[] = {
      {"app/commodity_dashboard", Os::windows, "app/commodity_dashboard.exe"},
      {"app/commodity_dashboard.exe", Os::windows, "app/commodity_dashboard.exe"},
      {"app/tool.cmd", Os::windows, "app/tool.cmd"},
      {"app/commodity_dashboard", Os::linux_like, "app/commodity_dashboard"},
      {"app/commodity_dashboard", Os::macos, "app/commodity_dashboard"},
  };
  // The system is an argument, so all rows run on every host. generic_string() writes forward
  // slashes, which keeps the expected paths the same on Windows.
  for (const auto& c : cases)
    EXPECT_EQ(program_file(fs::path(c.path), c.os).generic_string(), c.expected) << c.path;
}
