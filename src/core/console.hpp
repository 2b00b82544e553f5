// Console lines shared by the launcher and the generator. Every line is flushed at once because
// the generator child writes into the launcher's console.
#pragma once
#include <string_view>

namespace orvanta::core {

// Launcher forms.
void info(std::string_view msg);   // "  msg"
void step(std::string_view msg);   // "\n▶ msg"
void ok(std::string_view msg);     // "  ✓ msg"
void warn(std::string_view msg);   // "  ⚠ msg"
void fatal(std::string_view msg);  // "\n✗ msg"
void line(std::string_view msg);   // msg as it stands
void banner();                     // rule, "  ORVANTA – LOCAL START", rule

// Generator forms (per market and per source).
void gen_info(std::string_view msg);  // "   · msg"
void gen_ok(std::string_view msg);    // "   ✓ msg"
void gen_warn(std::string_view msg);  // "   ⚠  msg"

std::string rule60();  // 60 × "═"

}  // namespace orvanta::core
