/*
 * Builds each message in full, prefix and newline included, then writes and flushes it under one
 * mutex so that threads of this process cannot mix their lines. The banner is three separate
 * writes, so another thread's line can fall between them.
 */
#include "core/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvanta::core {
namespace {
std::mutex g_console_mutex;

void emit(std::string_view prefix, std::string_view msg) {
  std::string text;
  text.reserve(prefix.size() + msg.size() + 1);
  text.append(prefix).append(msg).push_back('\n');
  std::lock_guard lock(g_console_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

std::string rule60() {
  std::string r;
  // The character takes three bytes in UTF-8, so the result is 60 columns wide but 180 bytes long.
  for (int i = 0; i < 60; ++i) r += "═";
  return r;
}

void info(std::string_view msg) { emit("  ", msg); }
void step(std::string_view msg) { emit("\n▶ ", msg); }
void ok(std::string_view msg) { emit("  ✓ ", msg); }
void warn(std::string_view msg) { emit("  ⚠ ", msg); }
void fatal(std::string_view msg) { emit("\n✗ ", msg); }
void line(std::string_view msg) { emit("", msg); }
void gen_info(std::string_view msg) { emit("   · ", msg); }
void gen_ok(std::string_view msg) { emit("   ✓ ", msg); }
void gen_warn(std::string_view msg) { emit("   ⚠  ", msg); }

void banner() {
  const std::string r = rule60();
  line(r);
  line("  ORVANTA – LOCAL START");
  line(r);
}

}  // namespace orvanta::core
