// AppKit side of the macOS shell: modal alerts, and the application loop with its Dock icon, its
// one-item quit menu and a delegate that opens the page on launch and reopen and stops the server
// on terminate. Built on Apple systems only, with automatic reference counting.
#import <AppKit/AppKit.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/mac_shell.hpp"

namespace {

// What the delegate runs; set once before the loop starts.
orvanta::app::AppLoopHooks g_hooks;

NSString* ns_text(const std::string& s) {
  NSString* t = [NSString stringWithUTF8String:s.c_str()];
  return t != nil ? t : @"";
}

std::string exception_text(NSException* e) {
  NSString* reason = e.reason != nil ? e.reason : e.name;
  const char* utf8 = reason != nil ? reason.UTF8String : nullptr;
  return utf8 != nullptr ? std::string(utf8) : std::string("Cocoa exception");
}

// Errors of opening the browser or stopping the server are ignored.
void run_quietly(const std::function<void()>& f) {
  if (!f) return;
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

@interface OrvantaAppDelegate : NSObject <NSApplicationDelegate>
@end

@implementation OrvantaAppDelegate

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  run_quietly(g_hooks.open_page);
}

- (BOOL)applicationShouldHandleReopen:(NSApplication*)sender hasVisibleWindows:(BOOL)flag {
  run_quietly(g_hooks.open_page);
  return YES;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  run_quietly(g_hooks.stop_server);
}

@end

namespace {
// The application holds its delegate weakly; this keeps it alive as long as the process.
OrvantaAppDelegate* g_delegate = nil;

// Runs `body` with the shared application inside an autorelease pool; an Objective-C exception or
// a missing application becomes a std::runtime_error.
void with_application(const std::function<void(NSApplication*)>& body) {
  std::string failure;
  @autoreleasepool {
    @try {
      NSApplication* app = [NSApplication sharedApplication];
      if (app == nil) failure = "NSApplication is not available";
      else body(app);
    } @catch (NSException* e) {
      failure = exception_text(e);
    }
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace

namespace orvanta::app::detail {

int cocoa_alert(const std::string& message, const std::string& informative,
                const std::vector<std::string>& buttons) {
  long index = -1;
  with_application([&](NSApplication* app) {
    [app activateIgnoringOtherApps:YES];
    NSAlert* alert = [[NSAlert alloc] init];
    alert.messageText = ns_text(message);
    alert.informativeText = ns_text(informative);
    for (const std::string& b : buttons) [alert addButtonWithTitle:ns_text(b)];
    NSModalResponse response = [alert runModal];
    index = static_cast<long>(response - NSAlertFirstButtonReturn);
  });
  return static_cast<int>(index);
}

void cocoa_run_app_loop(const AppLoopHooks& hooks) {
  with_application([&](NSApplication* app) {
    g_hooks = hooks;
    [app setActivationPolicy:NSApplicationActivationPolicyRegular];
    g_delegate = [[OrvantaAppDelegate alloc] init];
    app.delegate = g_delegate;

    NSMenu* menu_bar = [[NSMenu alloc] init];
    NSMenuItem* app_item = [[NSMenuItem alloc] init];
    [menu_bar addItem:app_item];
    NSMenu* app_menu = [[NSMenu alloc] init];
    NSMenuItem* quit = [[NSMenuItem alloc] initWithTitle:@"Orvanta beenden"
                                                  action:@selector(terminate:)
                                           keyEquivalent:@"q"];
    [app_menu addItem:quit];
    app_item.submenu = app_menu;
    app.mainMenu = menu_bar;

    [app activateIgnoringOtherApps:YES];
    [app run];  // returns only when the loop is stopped; quitting ends the process
  });
}

}  // namespace orvanta::app::detail
