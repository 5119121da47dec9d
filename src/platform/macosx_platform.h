// The Mac OS X platform as the console backend sees it: the CoreGraphics
// display, posted-input and window-server calls, CGL and OpenGL, Carbon's
// event loop and timers, CoreServices, I/O Kit power management and the
// AppKit/Foundation pasteboard, under the platform's own names and shapes.
// The backend reaches the platform through this header alone; whatever
// implements it (this build's simulated console in platform/standin/, or
// the system's frameworks) lives in a folder of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- basic types ------------------------------------------------------------------------
typedef uint32_t CGDirectDisplayID;
typedef int32_t CGError;
typedef uint32_t CGOpenGLDisplayMask;
typedef int32_t CGWindowLevel;
typedef int32_t CGWindowLevelKey;
typedef uint32_t CGKeyCode;
typedef uint16_t CGCharCode;
typedef uint32_t CGButtonCount;
typedef int32_t CGWheelCount;
typedef int CGSConnection;
typedef int CGSWindow;
typedef int CGSValue;
typedef unsigned char boolean_t;
typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef double EventTimeout;
typedef double EventTimerInterval;

enum { kCGErrorSuccess = 0, kCGErrorFailure = 1000 };
enum { noErr = 0 };

struct CGPoint {
    double x, y;
};
struct CGSize {
    double width, height;
};
struct CGRect {
    CGPoint origin;
    CGSize size;
};
CGPoint CGPointMake(double x, double y);

// ---- CoreGraphics: the display -----------------------------------------------------------
#define kCGDirectMainDisplay CGMainDisplayID()
CGDirectDisplayID CGMainDisplayID();
size_t CGDisplayPixelsWide(CGDirectDisplayID d);
size_t CGDisplayPixelsHigh(CGDirectDisplayID d);
size_t CGDisplayBitsPerPixel(CGDirectDisplayID d);
size_t CGDisplayBitsPerSample(CGDirectDisplayID d);
size_t CGDisplaySamplesPerPixel(CGDirectDisplayID d);
size_t CGDisplayBytesPerRow(CGDirectDisplayID d);
void *CGDisplayBaseAddress(CGDirectDisplayID d);
CGOpenGLDisplayMask CGDisplayIDToOpenGLDisplayMask(CGDirectDisplayID d);

// Local-event suppression while input is injected.
enum { kCGEventFilterMaskPermitLocalMouseEvents = 1,
       kCGEventFilterMaskPermitLocalKeyboardEvents = 2,
       kCGEventFilterMaskPermitSystemDefinedEvents = 4 };
enum { kCGEventSuppressionStateSuppressionInterval = 0,
       kCGEventSuppressionStateRemoteMouseDrag = 1 };
CGError CGSetLocalEventsSuppressionInterval(double seconds);
CGError CGSetLocalEventsFilterDuringSuppressionState(uint32_t filter, uint32_t state);

// Screen-refresh callbacks: delivered only inside RunCurrentEventLoop.
typedef void (*CGScreenRefreshCallback)(uint32_t count, const CGRect *rects, void *userParameter);
CGError CGRegisterScreenRefreshCallback(CGScreenRefreshCallback cb, void *userParameter);
void CGUnregisterScreenRefreshCallback(CGScreenRefreshCallback cb, void *userParameter);

// ---- CoreGraphics: posted input, the old calls -------------------------------------------
CGError CGPostKeyboardEvent(CGCharCode keyChar, CGKeyCode virtualKey, boolean_t keyDown);
// Buttons after the count: left, right, other (only the first three are read).
CGError CGPostMouseEvent(CGPoint point, boolean_t updateMouseCursorPosition,
                         CGButtonCount buttonCount, boolean_t mouseButtonDown, ...);
CGError CGPostScrollWheelEvent(CGWheelCount wheelCount, int32_t wheel1, ...);

// ---- CoreGraphics: posted input, the event-object calls ----------------------------------
struct __CGEvent;
typedef __CGEvent *CGEventRef;
typedef void *CGEventSourceRef;
typedef uint32_t CGEventType;
typedef uint32_t CGMouseButton;
typedef uint32_t CGScrollEventUnit;
typedef uint32_t CGEventTapLocation;
enum { kCGEventLeftMouseDown = 1, kCGEventLeftMouseUp = 2, kCGEventRightMouseDown = 3,
       kCGEventRightMouseUp = 4, kCGEventMouseMoved = 5, kCGEventLeftMouseDragged = 6,
       kCGEventRightMouseDragged = 7, kCGEventKeyDown = 10, kCGEventKeyUp = 11,
       kCGEventScrollWheel = 22, kCGEventOtherMouseDown = 25, kCGEventOtherMouseUp = 26,
       kCGEventOtherMouseDragged = 27 };
enum { kCGMouseButtonLeft = 0, kCGMouseButtonRight = 1, kCGMouseButtonCenter = 2 };
enum { kCGScrollEventUnitPixel = 0, kCGScrollEventUnitLine = 1 };
enum { kCGHIDEventTap = 0 };
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton mouseButton);
CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units,
                                         uint32_t wheelCount, int32_t wheel1, ...);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);
void CFRelease(const void *cf);

// ---- window server (private calls) -------------------------------------------------------
// Window level keys and the levels they give.
enum { kCGBaseWindowLevelKey = 0, kCGMinimumWindowLevelKey = 1, kCGDesktopWindowLevelKey = 2,
       kCGBackstopMenuLevelKey = 3, kCGNormalWindowLevelKey = 4, kCGFloatingWindowLevelKey = 5,
       kCGTornOffMenuWindowLevelKey = 6, kCGDockWindowLevelKey = 7,
       kCGMainMenuWindowLevelKey = 8, kCGStatusWindowLevelKey = 9,
       kCGModalPanelWindowLevelKey = 10, kCGPopUpMenuWindowLevelKey = 11,
       kCGDraggingWindowLevelKey = 12 };
CGWindowLevel CGWindowLevelForKey(CGWindowLevelKey key);
CGSConnection CGSDefaultConnection();
CGError CGSNewConnection(void *attributes, CGSConnection *cid);
// Front-most first; the on-screen list is the subset currently shown.
CGError CGSGetWindowList(CGSConnection cid, CGSConnection owner, int max, int *list, int *count);
CGError CGSGetOnScreenWindowList(CGSConnection cid, CGSConnection owner, int max, int *list,
                                 int *count);
CGError CGSGetScreenRectForWindow(CGSConnection cid, CGSWindow wid, CGRect *rect);
CGError CGSGetWindowLevel(CGSConnection cid, CGSWindow wid, CGWindowLevel *level);
CGError CGSGetCurrentCursorLocation(CGSConnection cid, CGPoint *point);
int CGSCurrentCursorSeed();
CGError CGSGetGlobalCursorDataSize(CGSConnection cid, int *size);
// The image is tightly packed 0xAARRGGBB rows (rowBytes = 4 * width).
CGError CGSGetGlobalCursorData(CGSConnection cid, unsigned char *data, int *size, int *rowBytes,
                               CGRect *rect, CGPoint *hotSpot, int *depth, int *components,
                               int *bitsPerComponent);

// ---- CGL and OpenGL ----------------------------------------------------------------------
struct _CGLPixelFormatObject;
struct _CGLContextObject;
typedef _CGLPixelFormatObject *CGLPixelFormatObj;
typedef _CGLContextObject *CGLContextObj;
typedef int CGLPixelFormatAttribute;
typedef int CGLError;
typedef int GLint;
typedef int GLsizei;
typedef unsigned int GLenum;
typedef void GLvoid;
enum { kCGLNoError = 0, kCGLBadPixelFormat = 10002, kCGLBadContext = 10006 };
enum { kCGLPFAFullScreen = 54, kCGLPFADisplayMask = 84 };
#define GL_NO_ERROR 0
#define GL_INVALID_OPERATION 0x0502
#define GL_VIEWPORT 0x0BA2
#define GL_PACK_ALIGNMENT 0x0D05
#define GL_PACK_ROW_LENGTH 0x0D02
#define GL_PACK_SKIP_ROWS 0x0D03
#define GL_PACK_SKIP_PIXELS 0x0D04
#define GL_BGRA 0x80E1
#define GL_UNSIGNED_INT_8_8_8_8_REV 0x8367
CGLError CGLChoosePixelFormat(const CGLPixelFormatAttribute *attribs, CGLPixelFormatObj *pix,
                              GLint *npix);
CGLError CGLDestroyPixelFormat(CGLPixelFormatObj pix);
CGLError CGLCreateContext(CGLPixelFormatObj pix, CGLContextObj share, CGLContextObj *ctx);
CGLError CGLDestroyContext(CGLContextObj ctx);
CGLError CGLSetCurrentContext(CGLContextObj ctx);
CGLError CGLSetFullScreen(CGLContextObj ctx);
CGLError CGLClearDrawable(CGLContextObj ctx);
void glGetIntegerv(GLenum pname, GLint *params);
void glFinish();
void glPixelStorei(GLenum pname, GLint param);
GLenum glGetError();
// (x, y) is the rectangle's lower-left corner with the origin at the
// screen's bottom-left; rows come back bottom first, as the platform's
// read-back gives them. A failed read writes nothing and sets the error.
void glReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                  GLvoid *pixels);

// ---- Carbon ------------------------------------------------------------------------------
struct OpaqueEventLoopRef;
struct OpaqueEventLoopTimerRef;
typedef OpaqueEventLoopRef *EventLoopRef;
typedef OpaqueEventLoopTimerRef *EventLoopTimerRef;
typedef void (*EventLoopTimerProcPtr)(EventLoopTimerRef timer, void *userData);
typedef EventLoopTimerProcPtr EventLoopTimerUPP;
#define kEventDurationSecond 1.0
// Runs one turn: the command file is read, changed screen areas are
// reported to the refresh callbacks and due timers fire; then waits for the
// rest of the timeout unless something was delivered.
OSStatus RunCurrentEventLoop(EventTimeout timeout);
UInt32 GetCurrentButtonState();
EventLoopRef GetMainEventLoop();
EventLoopTimerUPP NewEventLoopTimerUPP(EventLoopTimerProcPtr proc);
void DisposeEventLoopTimerUPP(EventLoopTimerUPP upp);
OSStatus InstallEventLoopTimer(EventLoopRef loop, EventTimerInterval firstDelay,
                               EventTimerInterval interval, EventLoopTimerUPP proc,
                               void *userData, EventLoopTimerRef *outTimer);
OSStatus RemoveEventLoopTimer(EventLoopTimerRef timer);

// ---- CoreServices ------------------------------------------------------------------------
enum { OverallAct = 0, UsrActivity = 1, NetActivity = 2, HDActivity = 3, IdleActivity = 4 };
OSStatus UpdateSystemActivity(uint8_t activity);

// ---- I/O Kit power management ------------------------------------------------------------
typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef unsigned int io_connect_t;
#define KERN_SUCCESS 0
#define MACH_PORT_NULL 0
enum { kPMMinutesToDim = 1, kPMMinutesToSpinDown = 2, kPMMinutesToSleep = 3 };
kern_return_t IOMasterPort(mach_port_t bootstrap, mach_port_t *master);
io_connect_t IOPMFindPowerManagement(mach_port_t master);
kern_return_t IOPMGetAggressiveness(io_connect_t fb, unsigned long type, unsigned long *value);
kern_return_t IOPMSetAggressiveness(io_connect_t fb, unsigned long type, unsigned long value);

// ---- AppKit and Foundation: the general pasteboard ---------------------------------------
// The Objective-C message sends are plain functions here, one per message,
// named Class_message (a colon becomes an underscore between parts).
struct NSString;
struct NSData;
struct NSArray;
struct NSPasteboard;
struct NSLock;
typedef unsigned long NSStringEncoding;
enum : NSStringEncoding { NSWindowsCP1252StringEncoding = 12 };
extern NSString *const NSStringPboardType;

// An autorelease pool: objects handed out "autoreleased" live until it ends.
struct NSAutoreleasePool {
    NSAutoreleasePool();
    ~NSAutoreleasePool();
    NSAutoreleasePool(const NSAutoreleasePool &) = delete;
    NSAutoreleasePool &operator=(const NSAutoreleasePool &) = delete;
};

NSLock *NSLock_new();
void NSLock_lock(NSLock *l);
void NSLock_unlock(NSLock *l);
void NSLock_release(NSLock *l);

NSPasteboard *NSPasteboard_generalPasteboard();  // NULL: no pasteboard (outside the desktop)
long NSPasteboard_changeCount(NSPasteboard *pb);
NSString *NSPasteboard_availableTypeFromArray(NSPasteboard *pb, NSArray *types);
NSString *NSPasteboard_stringForType(NSPasteboard *pb, NSString *type);  // autoreleased
long NSPasteboard_declareTypes_owner(NSPasteboard *pb, NSArray *types, void *owner);
// Returns false where the platform raises NSException.
bool NSPasteboard_setString_forType(NSPasteboard *pb, NSString *s, NSString *type);

NSArray *NSArray_arrayWithObject(NSString *o);  // autoreleased
NSString *NSString_copy(NSString *s);           // owned: release it
void NSString_release(NSString *s);
NSString *NSString_alloc_initWithData_encoding(NSData *d, NSStringEncoding enc);  // owned
NSData *NSString_dataUsingEncoding_allowLossyConversion(NSString *s, NSStringEncoding enc,
                                                        bool lossy);  // autoreleased
NSData *NSData_dataWithBytes_length(const void *bytes, size_t n);   // autoreleased
const void *NSData_bytes(NSData *d);
size_t NSData_length(NSData *d);

// ---- the file system -----------------------------------------------------------------------
// The directory that stands for the file-system root when the backend runs
// a system program by its absolute path; "" on the console itself.
std::string macosx_system_root();
