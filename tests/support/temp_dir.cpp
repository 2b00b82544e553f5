/*
 * Creates a uniquely named folder under the system's temporary directory and deletes it, contents
 * included, on destruction.
 */
#include "support/temp_dir.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace orvanta::testing {

TempDir::TempDir() {
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    auto candidate = base / ("orvanta_test_" + platform::random_token(6));
    // False also when the name already exists, so a clash draws another token.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orvanta::testing
