// Public surface of viewer input and the cursor.
#pragma once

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
void initialize_allowed_input();
void initialize_pipeinput();
void initialize_keyboard_and_pointer();
int get_keystate(int *keys);

// 1 when mode names a cursor mode ("default", "arrow", "some", "most",
// "none" or any text beginning with "X"), else 0.
int known_cursors_mode(const char *mode);
void initialize_cursors_mode();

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
