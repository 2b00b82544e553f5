// Forced into both GNUstep compiles of the AppKit shell: declares what GNUstep's AppKit lacks
// (the test program supplies the method at run time, see gnustep_support.mm).
#import <AppKit/AppKit.h>

@interface NSApplication (OrvantaActivationPolicy)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)policy;
@end
