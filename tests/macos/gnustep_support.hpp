// Plain C++ face of the test-only GNUstep helpers (the driver is plain C++: with gcc's
// Objective-C runtime a C++ catch inside Objective-C++ does not catch C++ exceptions).
#pragma once

namespace orvanta_test {
void supply_activation_policy();
long activation_policy_set();  // the policy the shell asked for, -1 when none
void reopen_then_quit_soon();  // after the loop has started: a reopen, then the quit item
}  // namespace orvanta_test
