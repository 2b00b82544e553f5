/*
 * Checks the macOS start-up behaviour without needing a Mac: whether the native loop should run,
 * how a bundle started from a temporary location is moved to Applications, and how serving goes on
 * beside the loop. A fake platform plays back scripted answers and failures and records what the
 * shell asked of it. The relocation tests combine it with a real directory tree, and the loop
 * tests with a real loopback server. The last test uses the real platform object and checks how it
 * fails where Cocoa does not exist.
 */
#include "app/mac_shell.hpp"

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../integration/loopback_client.hpp"
#include "app/local_server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::app;
using namespace orvanta::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

struct Alert {
  std::string message, informative;
  std::vector<std::string> buttons;
};

// One started program; `wait` records whether the caller asked to block until it exits.
struct Command {
  std::vector<std::string> argv;
  bool wait;
};

// The user interface and the system as the shell sees them, scripted and recorded.
class FakeMac : public MacPlatform {
 public:
  explicit FakeMac(fs::path apps) : apps_(std::move(apps)) {}

  // Answers of the alerts in turn; -1 makes the alert throw (no Cocoa interface).
  std::vector<int> answers;
  // Commands (by program name) that cannot be started.
  std::vector<std::string> failing_commands;
  // Runs as the application loop; none makes starting the loop fail.
  std::function<void(const AppLoopHooks&)> loop;

  std::vector<Alert> alerts;
  std::vector<Command> commands;

  int alert(const std::string& message, const std::string& informative,
            const std::vector<std::string>& buttons) override {
    // Recorded before the answer is looked up, so an alert that throws is still counted. The
    // second alert reads answers[1], and once the script runs out the answer is 0, the first
    // button.
    alerts.push_back({message, informative, buttons});
    const int a = alerts.size() <= answers.size() ? answers[alerts.size() - 1] : 0;
    if (a < 0) throw std::runtime_error("no Cocoa");
    return a;
  }
  void run_app_loop(const AppLoopHooks& hooks) override {
    // This text matters: the fallback message checked in the simple-mode test quotes it.
    if (!loop) throw std::runtime_error("no Cocoa here");
    loop(hooks);
  }
  int run_command(const std::vector<std::string>& argv, bool wait) override {
    // A failing program throws before it is recorded, so `commands` holds just the ones that
    // started.
    for (const auto& f : failing_commands)
      if (argv.at(0) == f) throw std::runtime_error("cannot run " + f);
    commands.push_back({argv, wait});
    return 0;
  }
  void open_url(const std::string& url) override {
    // The URL list is locked because the shell may open a page while a test thread waits for it.
    // The alert and command lists have no lock, so read them after the call under test has
    // returned.
    std::lock_guard lock(m_);
    opened_.push_back(url);
    cv_.notify_all();
  }
  fs::path applications_folder() const override { return apps_; }

  std::vector<std::string> opened() {
    std::lock_guard lock(m_);
    return opened_;
  }
  void wait_opened(std::size_t n) {
    std::unique_lock lock(m_);
    // The predicate looks at the count, so a page opened before the wait began is not missed.
    // There is no timeout: if too few pages are opened, the test hangs here.
    cv_.wait(lock, [&] { return opened_.size() >= n; });
  }

 private:
  fs::path apps_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> opened_;
};

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void expect_alert(const Alert& a, const std::string& message, const std::string& informative,
                  const std::vector<std::string>& buttons) {
  EXPECT_EQ(a.message, message);
  EXPECT_EQ(a.informative, informative);
  EXPECT_EQ(a.buttons, buttons);
}

// A missing file reads as an empty string, so a comparison fails normally instead of throwing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MacShell, AppLoopOnMacOnlyInThePackagedBuildOrWhenAskedFor) {
  struct Case {
    bool packaged;
    Platform platform;
    std::optional<std::string> env;
    bool loop;
  };
  // The platform outranks everything: neither packaging nor the variable turns the loop on
  // elsewhere. On macOS an unpackaged build needs the variable set and non-empty, and "no" counts
  // as set because the value is not interpreted.
  const Case cases[] = {
      {true, Platform::macos, std::nullopt, true},
      {false, Platform::macos, std::nullopt, false},
      {false, Platform::macos, "", false},
      {false, Platform::macos, "1", true},
      {false, Platform::macos, "no", true},  // any non-empty value
      {true, Platform::linux_like, "1", false},
      {false, Platform::windows, "1", false},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      return name == "ORVANTA_MAC_APP" ? c.env : std::nullopt;
    };
    EXPECT_EQ(should_run_mac_app(c.packaged, c.platform, env), c.loop)
        << c.packaged << " " << static_cast<int>(c.platform) << " " << c.env.value_or("<unset>");
  }
  // This check takes no environment, so unlike the loop it cannot be requested for a development
  // build.
  EXPECT_TRUE(relocation_check_applies(true, Platform::macos));
  EXPECT_FALSE(relocation_check_applies(false, Platform::macos));
  EXPECT_FALSE(relocation_check_applies(true, Platform::linux_like));
}

TEST(MacShell, UnsafeLocations) {
  struct Case {
    const char* exe;
    int read_only;  // 1 read-only, 0 writable, -1 the probe fails
    bool unsafe;
  };
  // The first two are unsafe by path alone, since their probe reports a writable mount.
  // "/VolumesX" makes sure that the path is matched by whole component and not by bare prefix.
  const Case cases[] = {
      {"/Volumes/Orvanta/Orvanta.app/Contents/MacOS/Orvanta", 0, true},
      {"/private/var/folders/xy/T/AppTranslocation/1A2B/d/Orvanta.app/Contents/MacOS/Orvanta", 0, true},
      {"/Applications/Orvanta.app/Contents/MacOS/Orvanta", 0, false},
      {"/Applications/Orvanta.app/Contents/MacOS/Orvanta", 1, true},
      {"/Applications/Orvanta.app/Contents/MacOS/Orvanta", -1, false},  // cannot tell: safe
      {"/VolumesX/Orvanta.app/Contents/MacOS/Orvanta", 0, false},
  };
  for (const auto& c : cases) {
    ReadOnlyProbe probe = [&](const fs::path&) -> bool {
      if (c.read_only < 0) throw std::runtime_error("statvfs failed");
      return c.read_only == 1;
    };
    EXPECT_EQ(running_from_unsafe_location(c.exe, probe), c.unsafe) << c.exe << " " << c.read_only;
  }
  // The real probe: a writable temporary folder is safe, a path that does not exist cannot be
  // tested and counts as safe too.
  TempDir tmp;
  EXPECT_FALSE(on_read_only_mount(tmp.path()));
  EXPECT_FALSE(running_from_unsafe_location(tmp / "orvanta"));
  // The probe itself throws for a missing path; turning that into "safe" is the job of
  // running_from_unsafe_location, as the line above shows.
  EXPECT_THROW(on_read_only_mount(tmp / "missing" / "orvanta"), std::system_error);
}

TEST(MacShell, BundlePathIsThreeLevelsUpAndMustEndInApp) {
  EXPECT_EQ(bundle_path("/Volumes/Orvanta/Orvanta.app/Contents/MacOS/Orvanta"),
            fs::path("/Volumes/Orvanta/Orvanta.app"));
  EXPECT_EQ(bundle_path("/Volumes/Orvanta/Other.app/Contents/MacOS/Orvanta"), fs::path("/Volumes/Orvanta/Other.app"));
  // Three levels up from this path is "/Volumes", which has no .app ending. In the next case the
  // program sits directly in the bundle, so the climb overshoots it and also ends at "/Volumes".
  EXPECT_EQ(bundle_path("/Volumes/Orvanta/bin/orvanta"), std::nullopt);
  EXPECT_EQ(bundle_path("/Volumes/Orvanta/Orvanta.app/orvanta"), std::nullopt);
  EXPECT_EQ(bundle_path("orvanta"), std::nullopt);
}

// A bundle on a "disk image" (a temporary folder) and an Applications folder beside it.
class Relocation : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(bundle() / "Contents" / "MacOS" / "Orvanta", "binary");
    write_text(bundle() / "Contents" / "Resources" / "index.html", "<html>index</html>");
    write_text(bundle() / "Contents" / "Frameworks" / "Lib.framework" / "Versions" / "A" / "Lib", "lib");
    // The target is relative, as in real frameworks, so the link still resolves after the bundle
    // is copied elsewhere.
    fs::create_directory_symlink("A", bundle() / "Contents" / "Frameworks" / "Lib.framework" / "Versions" / "Current");
    fs::create_directories(apps());
  }
  fs::path bundle() const { return tmp / "Volumes" / "Orvanta" / "Orvanta.app"; }
  fs::path exe() const { return bundle() / "Contents" / "MacOS" / "Orvanta"; }
  // Lies inside the temporary folder, so tests can delete and recreate it without touching the
  // real Applications folder.
  fs::path apps() const { return tmp / "Applications"; }
  fs::path dest() const { return apps() / "Orvanta.app"; }
  TempDir tmp;
};

// Shown when no installed copy exists; the tests compare it word for word.
const char* const MOVE_TEXT =
    "Orvanta is currently running from a temporary location (DMG or download) and can crash there. "
    "The app will be copied to the Applications folder and relaunched from there.";
// Shown when an installed copy is found, in which case nothing is copied.
const char* const OPEN_TEXT =
    "Orvanta is already installed in the Applications folder and will be launched from there. "
    "Starting from the temporary location can crash.";

TEST_F(Relocation, MovesTheBundleKeepingLinksClearsQuarantineAndLaunchesTheCopy) {
  // A plain file already occupies the destination name. It must not pass for an installed app, and
  // it has to make way for the copied bundle folder.
  write_text(dest(), "a stray file, not an installed copy");
  FakeMac mac(apps());
  mac.answers = {0};
  relocate_from_unsafe_location(exe(), mac);

  ASSERT_EQ(mac.alerts.size(), 1u);
  expect_alert(mac.alerts[0], "Move Orvanta to Applications", MOVE_TEXT, {"Move & launch", "Cancel"});

  EXPECT_EQ(read_text(dest() / "Contents" / "MacOS" / "Orvanta"), "binary");
  EXPECT_EQ(read_text(dest() / "Contents" / "Resources" / "index.html"), "<html>index</html>");
  const fs::path link = dest() / "Contents" / "Frameworks" / "Lib.framework" / "Versions" / "Current";
  // A copy that followed links would leave a second real folder here instead of a link.
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::path("A"));
  EXPECT_TRUE(fs::exists(exe()));  // the original stays where it is
  // Nothing but the installed copy is left in the Applications folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps()), fs::directory_iterator()), 1);

  ASSERT_EQ(mac.commands.size(), 2u);
  // Quarantine is cleared first and waited for, so that the attribute is gone before the copy is
  // opened. The launch is not waited for, because the new instance runs on independently of this
  // one.
  EXPECT_THAT(mac.commands[0].argv, ElementsAre("xattr", "-dr", "com.apple.quarantine", dest().string()));
  EXPECT_TRUE(mac.commands[0].wait);
  EXPECT_THAT(mac.commands[1].argv, ElementsAre("open", dest().string()));
  EXPECT_FALSE(mac.commands[1].wait);
}

TEST_F(Relocation, ExistingCopyIsLaunchedAndNotReplaced) {
  // The content differs from the "binary" in the source bundle, so an overwrite would show. The
  // missing Resources folder likewise reveals whether anything was merged in.
  write_text(dest() / "Contents" / "MacOS" / "Orvanta", "installed");
  FakeMac mac(apps());
  mac.answers = {0};
  relocate_from_unsafe_location(exe(), mac);

  ASSERT_EQ(mac.alerts.size(), 1u);
  expect_alert(mac.alerts[0], "Move Orvanta to Applications", OPEN_TEXT, {"Open from Applications", "Cancel"});
  EXPECT_EQ(read_text(dest() / "Contents" / "MacOS" / "Orvanta"), "installed");
  EXPECT_FALSE(fs::exists(dest() / "Contents" / "Resources"));
  // A single command: an existing copy is opened as it is, without clearing quarantine.
  ASSERT_EQ(mac.commands.size(), 1u);
  EXPECT_THAT(mac.commands[0].argv, ElementsAre("open", dest().string()));
}

TEST_F(Relocation, CancelNoAlertOrNoBundleDoNothing) {
  struct Case {
    const char* name;
    bool installed;
    int answer;  // -1: the alert cannot be shown
    bool in_bundle;
    std::size_t alerts;
  };
  // Answer 1 is the second button, "Cancel". In the last row the answer 0 would accept, but it is
  // never asked for, because the path has no bundle above it.
  const Case cases[] = {
      {"cancel, no copy yet", false, 1, true, 1},
      {"cancel, copy there", true, 1, true, 1},
      {"alert unavailable", false, -1, true, 1},
      {"not in a bundle", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per row, so each row has to reset the Applications folder
    // itself.
    fs::remove_all(apps());
    fs::create_directories(apps());
    if (c.installed) write_text(dest() / "Contents" / "MacOS" / "Orvanta", "installed");
    FakeMac mac(apps());
    mac.answers = {c.answer};
    relocate_from_unsafe_location(c.in_bundle ? exe() : tmp / "Volumes" / "Orvanta" / "orvanta", mac);
    EXPECT_EQ(mac.alerts.size(), c.alerts);
    EXPECT_TRUE(mac.commands.empty());
    EXPECT_EQ(fs::exists(dest()), c.installed);
  }
}

TEST_F(Relocation, FailedCopyOrLaunchShowsMoveFailed) {
  struct Case {
    const char* name;
    bool apps_missing;               // the copy cannot be made
    std::vector<std::string> fails;  // commands that cannot be started
    std::vector<std::string> ran;    // programs that did run
    bool failed_alert;
    bool copied;
  };
  // The copy is not undone when launching fails: in the second row quarantine removal has run and
  // the bundle stays in place, yet the user is told that the move failed. In the third row the
  // failing xattr is swallowed and the launch goes ahead.
  const Case cases[] = {
      {"copy fails", true, {}, {}, true, false},
      {"launch fails", false, {"open"}, {"xattr"}, true, true},
      {"quarantine removal fails: ignored", false, {"xattr"}, {"open"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(apps());
    // Without the Applications folder the copy has no parent directory to go into, which is how
    // the first row provokes its failure.
    if (!c.apps_missing) fs::create_directories(apps());
    FakeMac mac(apps());
    // The first answer accepts the move and the second dismisses the failure alert, if one
    // appears.
    mac.answers = {0, 0};
    mac.failing_commands = c.fails;
    relocate_from_unsafe_location(exe(), mac);

    std::vector<std::string> ran;
    for (const auto& cmd : mac.commands) ran.push_back(cmd.argv[0]);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(fs::exists(dest() / "Contents" / "MacOS" / "Orvanta"), c.copied);
    ASSERT_EQ(mac.alerts.size(), c.failed_alert ? 2u : 1u);
    if (c.failed_alert) {
      EXPECT_EQ(mac.alerts[1].message, "Move failed");
      EXPECT_THAT(mac.alerts[1].informative,
                  HasSubstr("Please drag Orvanta into the Applications folder manually.\n\n"));
      // Being longer than the fixed sentence means that some detail of the error follows it.
      EXPECT_GT(mac.alerts[1].informative.size(),
                std::string("Please drag Orvanta into the Applications folder manually.\n\n").size());
      EXPECT_THAT(mac.alerts[1].buttons, ElementsAre("OK"));
    }
  }
  // A failing "Move failed" alert is ignored as well.
  fs::remove_all(apps());
  FakeMac mac(apps());
  // The move is accepted, the copy fails because the folder was just removed, and then the alert
  // reporting that failure throws too.
  mac.answers = {0, -1};
  EXPECT_NO_THROW(relocate_from_unsafe_location(exe(), mac));
  EXPECT_EQ(mac.alerts.size(), 2u);
}

// A real server on a loopback port, handed to the shell.
class AppLoop : public ::testing::Test {
 protected:
  // The server is constructed here, which fixes its port and the URL, but it does not serve until
  // a test hands it to the shell.
  void SetUp() override {
    write_text(tmp / "index.html", "<html>hi</html>");
    auto handler = std::make_shared<DashboardHandler>(ServerRoots{tmp.path(), tmp.path()}, default_services(), 0);
    server = std::make_unique<LocalServer>(0, handler);
    url = "http://127.0.0.1:" + std::to_string(server->port()) + "/index.html";
  }
  TempDir tmp;
  std::unique_ptr<LocalServer> server;
  std::string url;
};

TEST_F(AppLoop, ServesBesideTheLoopOpensThePageOnLaunchAndReopenStopsOnQuit) {
  FakeMac mac(tmp.path());
  int served_status = 0;
  // Stands in for the native loop and occupies the calling thread. The request in the middle can
  // be answered only if serving already runs on another thread, and stop_server then ends that
  // serving.
  mac.loop = [&](const AppLoopHooks& hooks) {
    hooks.open_page();  // launching has finished
    served_status = raw_request(server->port(), "GET /index.html HTTP/1.0\r\n\r\n").status;
    hooks.open_page();  // Dock click
    hooks.open_page();  // launched again
    hooks.stop_server();  // Command-Q
  };
  serve_with_mac_app(*server, url, mac);
  EXPECT_EQ(served_status, 200);
  EXPECT_THAT(mac.opened(), ElementsAre(url, url, url));
  EXPECT_TRUE(server->stopped());
}

TEST_F(AppLoop, WithoutCocoaServesInSimpleModeAndOpensThePageOnce) {
  FakeMac mac(tmp.path());  // no loop: starting it fails
  std::string served;
  // In simple mode the serving call below blocks this thread, so a second one plays the user. It
  // waits for the page to be opened, fetches it and stops the server; without that stop the call
  // would not return.
  std::thread user([&] {
    mac.wait_opened(1);
    served = raw_request(server->port(), "GET /index.html HTTP/1.0\r\n\r\n").body;
    server->stop();  // as Ctrl+C would
  });
  ::testing::internal::CaptureStdout();
  serve_with_mac_app(*server, url, mac);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Joining comes before `served` is read, since the other thread writes it.
  user.join();
  EXPECT_EQ(served, "<html>hi</html>");
  EXPECT_EQ(out, "  ⚠ macOS app loop unavailable (no Cocoa here) — simple mode.\n");
  EXPECT_THAT(mac.opened(), ElementsAre(url));
}

TEST(MacShell, RealPlatformOffMacOs) {
#if defined(__APPLE__)
  GTEST_SKIP() << "the real alert would need a user";
#else
  EXPECT_THROW(mac_alert("m", "i", {"OK"}), std::runtime_error);
  EXPECT_THROW(system_mac_platform().run_app_loop({}), std::runtime_error);
  EXPECT_EQ(system_mac_platform().applications_folder(), fs::path("/Applications"));
  // Commands: the exit status when waited for, an error when the program does not exist.
  auto& p = system_mac_platform();
  // The status 3 shows that the program's own exit code is passed through when waiting.
  EXPECT_EQ(p.run_command({"sh", "-c", "echo discarded; exit 3"}, true), 3);
  EXPECT_EQ(p.run_command({"true"}, false), 0);
  EXPECT_THROW(p.run_command({"/nonexistent/orvanta-tool"}, true), std::system_error);
  // The real relocation off macOS: no alert can be shown, so nothing is copied or launched.
  TempDir tmp;
  // A proper bundle path is used so that the relocation gets past the bundle check and reaches the
  // alert, whose failure it must absorb.
  write_text(tmp / "Orvanta.app" / "Contents" / "MacOS" / "Orvanta", "binary");
  EXPECT_NO_THROW(relocate_from_unsafe_location(tmp / "Orvanta.app" / "Contents" / "MacOS" / "Orvanta", p));
#endif
}

}  // namespace
