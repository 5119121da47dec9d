// Public surface of viewer input and the cursor.
#pragma once

#include <rfb/rfb.h>

#include <rfb/rfb.h>

#include <string>

#include "input/settings.h"

struct _rfbScreenInfo;
int check_x11_pointer();
void disable_cursor_shape_updates(struct _rfbScreenInfo *s);
void check_add_keysyms();
void delete_added_keycodes(int bequiet);
void clear_modifiers(int init);
void clear_keys();
void clear_locks();
void autorepeat(int restore, int bequiet);
int get_keystate(int *keys);
void switch_to_xkb_if_better();
void initialize_modtweak();
int get_autorepeat_state();
int get_initial_autorepeat_state();
int sloppy_key_check(int keycode, rfbBool down, rfbKeySym keysym, int *new_keycode);

// 1 when mode names a cursor mode ("default", "arrow", "some", "most",
// "none" or any text beginning with "X"), else 0.
int known_cursors_mode(const char *mode);
void initialize_cursors_mode();
// multiple_cursors_mode becomes a copy of mode (nullptr: unset).
void replace_cursors_mode(const char *mode);
// Pointer events: from a viewer, or (mask -1) the queue drained under -threads.
void pointer_event(int mask, int x, int y, rfbClientPtr client);

// ---- key and pointer hooks ------------------------------------------------------------------

// The screen's kbdAddEvent hook; remote control calls it with no client.
void keyboard(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
// The screen's ptrAddEvent hook: x, y in served framebuffer pixels. A mask
// with bit 31 set only sends the deferred events.
void pointer_event(int mask, int x, int y, rfbClientPtr client);
// Key presses per second over the last window seconds (1.0 when not
// positive); repeat gets how often the newest key came again, 0 below 2.
double typing_rate(double window, int *repeat);
// Forgets the key history and the hooks' memory of earlier events.
void reset_keyboard_state();
void reset_pointer_state();
// Whether a key may be forwarded to a mirrored server: not view-only, K.
bool reflect_key_allowed(rfbClientPtr client);
// What a mirrored server gets of a pointer event: false when nothing (view-
// only, or neither M nor B); without M the position stays where the pointer
// is, without B the buttons stay as last forwarded.
bool reflect_pointer_fields(rfbClientPtr client, int *mask, int *x, int *y);
void update_x11_pointer_mask(int mask);
void do_button_mask_change(int mask, int button);
// A viewer that leaves with a button held would leave the desktop's button
// pressed: its departure is noted (any thread) and the main loop lets the
// buttons go.
void viewer_gone_from_pointer(rfbClientPtr client);
void release_gone_viewers_buttons();
void update_x11_pointer_position(int x, int y);

// The screen's kbdReleaseAllKeys hook.
void kbd_release_all_keys(rfbClientPtr client);

// ---- allowed input -----------------------------------------------------------------------
struct AllowedInput {
    int keystroke = 0;   // K
    int motion = 0;      // M
    int button = 0;      // B
    int clipboard = 0;   // C
    int files = 0;       // F
};
void get_allowed_input(rfbClientPtr client, AllowedInput *input);
// A viewer's own letters ("-" for the defaults, "=..." pinned, "_..." set by
// remote control), written by the main thread while the viewer's thread
// reads them: every write goes through here.
struct ClientData;
void set_input_letters(ClientData *cd, const char *letters);
// Replaces the defaults ("-") with the default letters of a normal or
// view-only viewer; false when the viewer had letters of its own or there
// are no such defaults.
bool settle_default_letters(ClientData *cd, bool view_only);
// The letters K, M, B, C, F of text (either case), each once, upper case,
// in the order they first appear; a new string the caller frees.
char *short_kmbcf(const char *text);
void initialize_allowed_input();
// Modifier state: keysym 0 counts the modifiers held; otherwise set stores
// down for a modifier (1) and a query answers 1/0; -1 (query) or 0 (set)
// for a keysym that is no modifier.
int track_mod_state(rfbKeySym keysym, rfbBool down, rfbBool set);
int skip_cr_when_scaling(const char *mode);

// ---- key remapping and the button map --------------------------------------------------------
struct KeyRemap {
    rfbKeySym from = 0;
    rfbKeySym to = 0;      // a decimal list of button digits when isbtn
    int isbtn = 0;
    KeyRemap *next = nullptr;
};
inline KeyRemap *keyremaps = nullptr;   // replaced whole, under inputMutex
void initialize_remap(const char *spec);
// The same at run time: a spec that cannot be read leaves the remapping in
// force and gives 0 instead of ending the program; 1 when replaced.
int reload_remap(const char *spec);
void add_remap(const char *line);
void apply_remap(rfbKeySym *keysym, int *isbutton);
void initialize_pointer_map(const char *text);
void initialize_keyboard_and_pointer();

// ---- the -pipeinput input target and stream ------------------------------------------------------
void initialize_pipeinput();
int check_pipeinput();
// Closes the stream of the -pipeinput command and ends the command if it
// does not end on its own within a moment.
void close_pipeinput();

// How a -pipeinput text reads: its options and what is left as the target.
struct PipeinputSpec {
    bool tee = false, reopen = false;
    bool any_option = false;   // some option word was recognised
    std::string target;        // "VID", "CONSOLE3", "UINPUT:...", ..., or a command
};
PipeinputSpec parse_pipeinput_spec(const char *text);
// The input target number a target text selects (1 VID ... 5 VNC), 0 for a
// command.
int pipeinput_target_of(const std::string &target);
// The stream's comment header, ending with "# END_OF_TOP".
const char *pipeinput_header();
// One stream line each, ending in a newline.
std::string pipeinput_keysym_line(int client_number, int down, rfbKeySym keysym);
std::string pipeinput_pointer_line(int client_number, int x, int y, int mask, int old_mask);

// ---- clipboard, chat, file-transfer and request hooks ------------------------------------
#include <rfb/rfb.h>
#include <cstddef>
#include <string>

void xcut_receive(char *text, int len, rfbClientPtr cl);
// The extended-clipboard (UTF-8) road into xcut_receive.
void xcut_receive_utf8(char *text, int len, rfbClientPtr cl);
// Latin-1 for UTF-8 text; characters beyond Latin-1 and broken bytes become '?'.
std::string utf8_to_latin1(const char *s, int len);
// 1 when clipboard text may go in direction "recv" or "send" under -seldir.
int check_sel_direction(const char *dir, const char *label, const char *sel, int len);
// One ServerCutText message to one viewer; 0 when it could not be written.
int send_cut_text_to_client(rfbClientPtr cl, const char *text, int len);
void kbd_release_all_keys(rfbClientPtr cl);
void set_single_window(rfbClientPtr cl, int x, int y);
void set_server_input(rfbClientPtr cl, int status);
void set_text_chat(rfbClientPtr cl, int length, char *text);
rfbBool password_check_chat_helper(rfbClientPtr cl, const char *response, int len);
enum rfbNewClientAction new_client_chat_helper(rfbClientPtr cl);
void client_gone_chat_helper(rfbClientPtr cl);
void wsock_timeout(int sig);
int get_file_transfer_permitted(rfbClientPtr cl);   // 1 = allowed
int get_keyboard_led_state_hook(rfbScreenInfoPtr s);
// Random letters and digits for the chat helper's VNC password (at most 8,
// NUL-terminated in size bytes); 0 when no random bytes were to be had.
int make_chat_helper_passwd(char *out, size_t size);
void resend_selection(const char *sel);
void selection_request();
void selection_send();
void cutbuffer_send();
