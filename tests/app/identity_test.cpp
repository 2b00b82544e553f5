/*
 * Covers what the program reports about itself and the stored acknowledgement of the risk notice.
 * The recipe tests fill a temporary folder with packaging files and decoys, then check which files
 * are selected and what changes their digest, also against the shell script used by the package
 * build. The version answer either reads that digest from a file or computes it live. The risk
 * notice tests write acknowledgement files by hand or through the recording function, and read
 * them back through the same answer.
 */
#include "app/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::app;
using orvanta::testing::TempDir;

namespace {

// Binary mode matters here: a text stream on Windows would turn "\n" into "\r\n" and so change the
// digests.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Platform, Labels) {
  EXPECT_EQ(platform_label("darwin"), "macOS");
  EXPECT_EQ(platform_label("win32"), "Windows");
  EXPECT_EQ(platform_label("linux"), "Linux");
  // A platform name without a label of its own is passed through unchanged.
  EXPECT_EQ(platform_label("freebsd14"), "freebsd14");
  EXPECT_TRUE(std::regex_match(runtime_version(), std::regex("\\d+\\.\\d+\\.\\d+")));
}

// Mixes files that belong to the recipe with ones that must be left out: a README, and scripts in
// icons, public and a nested CMakeFiles folder. From public only the notice counts.
class RecipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write(tmp / "build-linux.sh", "echo linux\n");
    write(tmp / "orvanta.iss", "[Setup]\r\n");
    write(tmp / "win" / "orvanta.wxs", "<Wix/>");
    write(tmp / "win" / "build.ps1", "Write-Host hi");
    write(tmp / "CPackConfig.cmake", "set(X 1)");
    write(tmp / "README.md", "not a recipe");
    write(tmp / "icons" / "make.sh", "icon tool");
    write(tmp / "public" / "RISK-NOTICE.txt", "Futures are risky.");
    write(tmp / "public" / "other.sh", "skipped folder");
    write(tmp / "nested" / "CMakeFiles" / "cache.cmake", "compiled cache");
  }
  TempDir tmp;
};

TEST_F(RecipeTest, FilesSortedWithSkippedFoldersAndTheNotice) {
  std::vector<std::string> rel;
  for (const auto& [r, full] : recipe_files(tmp.path())) {
    rel.push_back(r);
    EXPECT_EQ(full, tmp.path() / r);
  }
  // The order is by byte value, so the capital 'C' of CPackConfig.cmake sorts before the
  // lower-case names. It must be the same on each system because the digest depends on it.
  EXPECT_EQ(rel, (std::vector<std::string>{"CPackConfig.cmake", "build-linux.sh", "orvanta.iss",
                                           "public/RISK-NOTICE.txt", "win/build.ps1",
                                           "win/orvanta.wxs"}));
}

TEST_F(RecipeTest, DigestReactsToNamesAndBytesOnly) {
  const std::string base = packaging_fingerprint(tmp.path());
  // The fingerprint is 12 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(base, std::regex("[0-9a-f]{12}")));
  // Same content built in another order in another folder: same digest.
  TempDir other;
  // Copies just the six recipe files, in a different order from the one in SetUp; the decoys are
  // missing in the copy and must make no difference.
  for (const char* f : {"win/build.ps1", "win/orvanta.wxs", "public/RISK-NOTICE.txt", "orvanta.iss", "CPackConfig.cmake",
                        "build-linux.sh"}) {
    std::string text;
    ASSERT_TRUE(orvanta::core::read_file(tmp / f, text));
    write(other / f, text);
  }
  EXPECT_EQ(packaging_fingerprint(other.path()), base);

  write(tmp / "icons" / "new.sh", "ignored");
  write(tmp / "README.md", "changed, still not a recipe");
  EXPECT_EQ(packaging_fingerprint(tmp.path()), base);

  write(tmp / "orvanta.iss", "[Setup]\n");  // line endings count
  EXPECT_NE(packaging_fingerprint(tmp.path()), base);
  // Restoring the bytes brings the old digest back, so file times play no part in it.
  write(tmp / "orvanta.iss", "[Setup]\r\n");
  EXPECT_EQ(packaging_fingerprint(tmp.path()), base);

  write(tmp / "public" / "RISK-NOTICE.txt", "Futures are very risky.");
  EXPECT_NE(packaging_fingerprint(tmp.path()), base);
  write(tmp / "public" / "RISK-NOTICE.txt", "Futures are risky.");

  // The content stays the same and only the name changes, which shows that relative names are part
  // of the digest.
  fs::rename(tmp / "build-linux.sh", tmp / "build-deb.sh");
  EXPECT_NE(packaging_fingerprint(tmp.path()), base);

  // No folder, or no recipe: the digest of empty input.
  EXPECT_EQ(packaging_fingerprint(tmp / "missing"), "e3b0c44298fc");
}

TEST_F(RecipeTest, PackagingScriptComputesTheSameDigest) {
  // The package build writes the digest with packaging/fingerprint.sh; it must agree with the
  // program's own computation, skipped folders and the notice included.
  if (orvanta::platform::current_os() == orvanta::platform::Os::windows)
    GTEST_SKIP() << "the packaging script is a POSIX shell script, run by the Linux and macOS package builds";
  // The quotes keep a path with blanks in one piece; a single quote inside the path would break
  // the command.
  const std::string cmd = std::string(ORVANTA_SOURCE_DIR) + "/packaging/fingerprint.sh '" + tmp.path().string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  // One byte of the buffer is left unread; the expected output, 12 digits and a newline, fits
  // easily.
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  // A non-zero exit status of the script stops the test here, before its output is compared.
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), packaging_fingerprint(tmp.path()) + "\n");
}

TEST(VersionAnswer, PackagedReadsTheFingerprintFile) {
  TempDir tmp;
  // A packaged run reads packaging_fingerprint.txt and ignores the recipe folder. A missing file
  // or one with only white space gives no value, and the newline at the end of a real one is
  // trimmed.
  EXPECT_EQ(packaging_recipe(tmp.path(), true, tmp / "unused"), std::nullopt);
  write(tmp / "packaging_fingerprint.txt", "  \n\t ");
  EXPECT_EQ(packaging_recipe(tmp.path(), true, tmp / "unused"), std::nullopt);
  write(tmp / "packaging_fingerprint.txt", "0123456789ab\n");
  EXPECT_EQ(packaging_recipe(tmp.path(), true, tmp / "unused"), "0123456789ab");
  auto v = version_payload(tmp.path(), true);
  std::vector<std::string> keys;
  // The keys are compared in the order they are written, so reordering the fields of the payload
  // fails the test.
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "runtime", "platform", "packaging"}));
  // The version is written out here and again in the recording test, so both need changing with
  // each release.
  EXPECT_EQ(v["version"], "1.3.1");
  EXPECT_EQ(v["build"], "installer");
  const char* expected_platform = orvanta::platform::current_os() == orvanta::platform::Os::windows ? "Windows"
                                  : orvanta::platform::current_os() == orvanta::platform::Os::macos ? "macOS"
                                                                                                    : "Linux";
  EXPECT_EQ(v["platform"], expected_platform);
  EXPECT_EQ(v["packaging"], "0123456789ab");
  // A development run digests its recipe folder live.
  write(tmp / "recipe" / "a.sh", "x");
  EXPECT_EQ(packaging_recipe(tmp.path(), false, tmp / "recipe"), packaging_fingerprint(tmp / "recipe"));
}

// `ack` writes the raw file text, broken JSON included, to the place where `answer` looks for it.
class RiskNoticeTest : public ::testing::Test {
 protected:
  void ack(const std::string& text) { write(tmp / "ff_data" / "risk_notice_ack.json", text); }
  json answer() { return risk_notice_payload(tmp.path()); }
  TempDir tmp;
};

TEST_F(RiskNoticeTest, StoredVersionDecides) {
  // `at` is the expected `accepted_at`. A whole version number of 1 or more accepts, so 2 passes
  // and 0 does not, though its time is still reported. A missing version counts as not accepted
  // but keeps the time, while 1.5 loses the time too. An empty time becomes null, and broken or
  // non-object JSON reads as no acknowledgement.
  struct Case { std::string file; bool accepted; json at; };
  const std::vector<Case> cases = {
      {"", false, nullptr},
      {R"({"version": 2, "accepted_at": "2026-09-11T17:26:03"})", true, "2026-09-11T17:26:03"},
      {R"({"version": 1, "accepted_at": ""})", true, nullptr},
      {R"({"version": 0, "accepted_at": "2026-09-11T17:26:03"})", false, "2026-09-11T17:26:03"},
      {R"({"accepted_at": "x"})", false, "x"},
      {R"({"version": null})", false, nullptr},
      {R"({"version": 1.5, "accepted_at": "x"})", false, nullptr},
      {R"({"version": "1"})", false, nullptr},
      {R"({"version": 1, "accepted_at": "2026-09)", false, nullptr},
      {R"([1])", false, nullptr},
  };
  for (const auto& c : cases) {
    ack(c.file);
    auto a = answer();
    EXPECT_EQ(a["accepted"], c.accepted) << c.file;
    // This is the version of the current notice, not the stored one, so it stays 1 whatever the
    // file says.
    EXPECT_EQ(a["version"], 1) << c.file;
    EXPECT_EQ(a["accepted_at"], c.at) << c.file;
  }
  fs::remove(tmp / "ff_data" / "risk_notice_ack.json");
  EXPECT_EQ(answer(), (json{{"accepted", false}, {"version", 1}, {"accepted_at", nullptr}}));
}

TEST_F(RiskNoticeTest, RecordingStoresVersionTimeAndBuild) {
  auto a = record_risk_notice_ack(tmp.path(), 1'780'000'000.0);
  std::string text;
  ASSERT_TRUE(orvanta::core::read_file(tmp / "ff_data" / "risk_notice_ack.json", text));
  auto stored = json::parse(text);
  EXPECT_EQ(stored["version"], 1);
  // Only the shape of the time is checked; the value itself is compared below, between the answer
  // and the file.
  EXPECT_TRUE(std::regex_match(stored["accepted_at"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d")));
  EXPECT_EQ(stored["app_version"], "1.3.1");
  EXPECT_EQ(a, (json{{"accepted", true}, {"version", 1}, {"accepted_at", stored["accepted_at"]}}));
}

TEST_F(RiskNoticeTest, FailedWriteRaisesLeavesNoTemporaryAndStaysNotAccepted) {
  // A folder in the file's place makes the final rename fail, for root as well.
  fs::create_directories(tmp / "ff_data" / "risk_notice_ack.json" / "x");
  EXPECT_THROW(record_risk_notice_ack(tmp.path(), 1'780'000'000.0), std::exception);
  EXPECT_EQ(answer()["accepted"], false);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(tmp / "ff_data")) names.push_back(e.path().filename().string());
  // The folder put there above must be the only entry left, so the temporary file was removed
  // after the failed rename.
  EXPECT_EQ(names, (std::vector<std::string>{"risk_notice_ack.json"}));

#ifndef _WIN32  // POSIX permission bits
  if (::geteuid() != 0) {
    fs::remove_all(tmp / "ff_data");
    // Version 0 is a valid record that does not accept, so the check at the end would notice if
    // the failed write had replaced it.
    ack(R"({"version": 0})");
    ::chmod((tmp / "ff_data").c_str(), 0555);
    // Mode 0555 forbids creating files in the folder, so this write fails earlier than the rename
    // in the case above. The mode is restored afterwards so that the temporary folder can be
    // deleted.
    EXPECT_THROW(record_risk_notice_ack(tmp.path(), 1'780'000'000.0), std::exception);
    ::chmod((tmp / "ff_data").c_str(), 0755);
    EXPECT_EQ(answer()["accepted"], false);
  }
#endif
}

}  // namespace
