// Test-only Objective-C side of the shell driver (non-ARC, GNUstep): supplies
// -[NSApplication setActivationPolicy:], which GNUstep lacks, and drives the running application
// loop the way a user would: a reopen (Dock click), then the quit item of the main menu.
#import <AppKit/AppKit.h>
#include <objc/runtime.h>

#include <cstdio>

#include "gnustep_support.hpp"

namespace {

long g_policy = -1;

BOOL set_activation_policy(id, SEL, NSApplicationActivationPolicy policy) {
  g_policy = static_cast<long>(policy);
  return YES;
}

}  // namespace

@interface OrvantaShellTestDriver : NSObject
- (void)reopenThenQuit;
@end

@implementation OrvantaShellTestDriver
- (void)reopenThenQuit {
  NSApplication* app = [NSApplication sharedApplication];
  id delegate = [app delegate];
  BOOL handled = [delegate applicationShouldHandleReopen:app hasVisibleWindows:NO];
  std::printf("reopen-answer=%d\n", handled ? 1 : 0);
  NSMenu* bar = [app mainMenu];
  NSMenu* sub = [bar numberOfItems] == 1 ? [[bar itemAtIndex:0] submenu] : nil;
  if (sub == nil || [sub numberOfItems] != 1) {
    std::printf("menu=unexpected\n");
    std::fflush(stdout);
    std::exit(4);
  }
  NSMenuItem* quit = [sub itemAtIndex:0];
  std::printf("quit-item=%s|%s|%s\n", [[quit title] UTF8String], [[quit keyEquivalent] UTF8String],
              sel_getName([quit action]));
  std::fflush(stdout);
  [sub performActionForItemAtIndex:0];
}
@end

namespace orvanta_test {

void supply_activation_policy() {
  class_addMethod([NSApplication class], @selector(setActivationPolicy:),
                  reinterpret_cast<IMP>(&set_activation_policy), "c@:q");
}

long activation_policy_set() { return g_policy; }

void reopen_then_quit_soon() {
  static OrvantaShellTestDriver* driver = [[OrvantaShellTestDriver alloc] init];
  [driver performSelector:@selector(reopenThenQuit) withObject:nil afterDelay:0.5];
}

}  // namespace orvanta_test
