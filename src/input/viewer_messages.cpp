// The viewer messages that are neither keys nor pointer events: clipboard
// text (and the remote-control requests that travel inside it), UltraVNC
// text chat with its optional chat-window helper, file-transfer permission
// and the UltraVNC requests this server has nothing to do for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "connections/settings.h"
#include "control/control.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "connections/connections.h"
#include "control/settings.h"
#include "input/input.h"
#include "platform/platform.h"
#include "login/settings.h"
#include "platform/settings.h"

namespace {

// Holds inputMutex under -threads; released on every way out, or earlier
// by release() before a remote-control request is run.
class InputLock {
public:
    InputLock() : held_(use_threads != 0) {
        if (held_) pthread_mutex_lock(&inputMutex);
    }
    ~InputLock() { release(); }
    void release() {
        if (held_) pthread_mutex_unlock(&inputMutex);
        held_ = false;
    }
    InputLock(const InputLock &) = delete;
    InputLock &operator=(const InputLock &) = delete;

private:
    bool held_;
};

// Holds a viewer's sendMutex while a message is written to it.
class SendLock {
public:
    SendLock(rfbClientPtr cl, bool take) : cl_(take ? cl : nullptr) {
        if (cl_) pthread_mutex_lock(&cl_->sendMutex);
    }
    ~SendLock() {
        if (cl_) pthread_mutex_unlock(&cl_->sendMutex);
    }
    SendLock(const SendLock &) = delete;
    SendLock &operator=(const SendLock &) = delete;

private:
    rfbClientPtr cl_;
};

const int kChatOpen = static_cast<int>(rfbTextChatOpen);
const int kChatClose = static_cast<int>(rfbTextChatClose);
const int kChatFinished = static_cast<int>(rfbTextChatFinished);
const int kChatMaxText = 4096;
const int kRemoteStrMax = 16384;

// Remote-control requests change the server: only a viewer that may do
// everything else (not view-only, with keys, pointer and clipboard) may send
// them. A view-only login keeps its mark even when -input clears the
// library's view-only flag so that its allowed letters reach the hooks.
bool has_full_rights(rfbClientPtr cl) {
    // The main loop clears the library's flag only after it has set the mark.
    if (!cl || __atomic_load_n(&cl->viewOnly, __ATOMIC_ACQUIRE)) return false;
    auto *cd = static_cast<ClientData *>(cl->clientData);
    if (cd && __atomic_load_n(&cd->login_viewonly, __ATOMIC_RELAXED) == 1) return false;
    AllowedInput in;
    get_allowed_input(cl, &in);
    return in.keystroke && in.motion && in.button && in.clipboard;
}

void run_remote_prefix_request(const std::string &request, rfbClientPtr cl, InputLock &lock) {
    rfbLog("remote_prefix command: '%s'\n", masked_request(request.c_str()).c_str());
    if (use_threads) {
        // A viewer thread never runs a request itself: the main loop picks
        // it up from the connect file or the shared buffer.
        if (client_connect_file && write_connect_file((request + "\n").c_str())) return;
        if (vnc_connect) {
            size_t n = request.size() < static_cast<size_t>(kRemoteStrMax) ? request.size()
                                                                           : kRemoteStrMax;
            memcpy(tavelo_remote_str, request.data(), n);
            tavelo_remote_str[n] = '\0';
            return;
        }
    }
    lock.release();
    std::string req = request;
    char *ans = process_remote_cmd(&req[0], 1);
    std::string answer = !ans ? "null" : (!*ans ? "none" : ans);
    free(ans);
    rfbLog("remote_prefix result:  '%s'\n", answer.c_str());
    std::string reply = std::string(remote_prefix) + answer;
    send_cut_text_to_client(cl, reply.data(), static_cast<int>(reply.size()));
}

// chat_window_client and the state of the helper's login, shared by the
// viewers' threads (the one that starts the helper, the helper's own and any
// that sends a chat message) under -threads.
std::mutex chat_mutex;
enum class HelperLogin { none, pending, accepted, refused };
HelperLogin helper_login = HelperLogin::none;
bool helper_starting = false;

const double kHelperWait = 10.0;   // for its connection, and again for its login

// The first "open" while no helper runs or is being started starts one.
bool claim_helper_start() {
    std::lock_guard<std::mutex> lock(chat_mutex);
    if (chat_window_client || helper_starting) return false;
    helper_starting = true;
    return true;
}

void end_helper_start() {
    std::lock_guard<std::mutex> lock(chat_mutex);
    helper_starting = false;
}

// The helper has logged in and is in normal operation, was refused, or is
// gone: the screen's login rules can be put back.
bool helper_login_settled() {
    std::lock_guard<std::mutex> lock(chat_mutex);
    if (!chat_window_client || helper_login == HelperLogin::refused) return true;
    return helper_login == HelperLogin::accepted &&
           chat_window_client->state == rfbClientRec::RFB_NORMAL;
}

// One connection on the listening socket within the helper's wait, without
// signals: under -threads an alarm would reach some other thread and leave
// accept() waiting for good.
int accept_helper(int sock) {
    const double end = dnow() + kHelperWait;
    for (;;) {
        int ms = static_cast<int>((end - dnow()) * 1000);
        if (ms <= 0) break;
        pollfd p{sock, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        int conn = accept(sock, nullptr, nullptr);
        if (conn >= 0 || (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)) {
            close(sock);
            return conn;
        }
    }
    wsock_timeout_sock = sock;
    wsock_timeout(SIGALRM);   // logs and closes the listening socket
    return -1;
}

// The helper's login window: only it may log in, with its own password,
// and it always shares the screen, until its login has settled.
void helper_login_window(rfbClientPtr cl) {
    rfbBool old_always = screen->alwaysShared, old_never = screen->neverShared;
    rfbPasswordCheckProcPtr old_check = screen->passwordCheck;
    void *old_passwd = screen->authPasswdData;
    screen->alwaysShared = TRUE;
    screen->neverShared = FALSE;
    screen->passwordCheck = password_check_chat_helper;
    // Without server passwords the library would let the helper in
    // unchecked: ask for VNC authentication while it connects.
    static char ask_for_auth[] = "";
    if (!old_passwd) screen->authPasswdData = ask_for_auth;
    // Under -threads its own thread takes the helper through the handshake;
    // it starts only now, with the window open.
    if (use_threads) rfbStartOnHoldClient(cl);
    const double end = dnow() + kHelperWait;
    while (!helper_login_settled() && dnow() < end) {
        if (use_threads) usleep(10000);
        else rfbPE(-1);
    }
    screen->alwaysShared = old_always;
    screen->neverShared = old_never;
    screen->passwordCheck = old_check;
    screen->authPasswdData = old_passwd;
}

// The chat-window helper: a local viewer started for the first chat "open".
void start_chat_helper() {
    int port = 0, sock = -1;
    for (int p = 7300; p < 7390 && sock < 0; p++) {
        sock = listen_tcp(p, htonl(INADDR_LOOPBACK), 0);
        if (sock >= 0) port = p;
    }
    if (sock < 0) return;

    if (!make_chat_helper_passwd(chat_helper_passwd, sizeof chat_helper_passwd)) {
        rfbLog("chat helper: no random bytes for its password.\n");
        close(sock);
        return;
    }
    char cmd[100];
    snprintf(cmd, sizeof cmd, "corvy -cmd VNC://localhost:%d -chatonly", port);

    // Reap an earlier helper that has ended.
    if (chat_helper_pid > 0 && waitpid(chat_helper_pid, nullptr, WNOHANG) != 0) chat_helper_pid = 0;
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        strzero(chat_helper_passwd);
        close(sock);
        return;
    }
    if (pid == 0) {
        setenv("VNCVIEWER_PASSWORD", chat_helper_passwd, 1);
        for (int fd = 3; fd < 256; fd++) close(fd);
        execlp("/bin/sh", "/bin/sh", "-c", cmd, static_cast<char *>(nullptr));
        perror("exec");
        _exit(1);
    }
    chat_helper_pid = pid;

    int conn = accept_helper(sock);
    if (conn < 0) {
        strzero(chat_helper_passwd);
        return;
    }

    rfbNewClientHookPtr old_hook = screen->newClientHook;
    screen->newClientHook = new_client_chat_helper;
    rfbClientPtr cl = create_new_client(conn, 0);
    screen->newClientHook = old_hook;
    if (cl) {
        {
            std::lock_guard<std::mutex> lock(chat_mutex);
            chat_window_client = cl;
            helper_login = HelperLogin::pending;
        }
        helper_login_window(cl);
    }
    strzero(chat_helper_passwd);
}

void send_chat(rfbClientPtr to, int length, char *text) {
    SendLock lock(to, use_threads != 0);
    if (length == kChatOpen) {
        rfbSendTextChatMessage(to, rfbTextChatOpen, const_cast<char *>(""));
    } else if (length == kChatClose) {
        rfbSendTextChatMessage(to, rfbTextChatClose, const_cast<char *>(""));
        rfbSendTextChatMessage(to, rfbTextChatFinished, const_cast<char *>(""));
    } else if (length == kChatFinished) {
        rfbSendTextChatMessage(to, rfbTextChatFinished, const_cast<char *>(""));
    } else if (length >= 0 && length <= kChatMaxText && text) {
        rfbSendTextChatMessage(to, static_cast<uint32_t>(length), text);
    }
}

}  // namespace

int make_chat_helper_passwd(char *out, size_t size) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (size < 2) return 0;
    size_t n = size - 1 < 8 ? size - 1 : 8;   // VNC authentication uses 8 characters
    const unsigned letters = sizeof alphabet - 1;
    const unsigned limit = 256 - 256 % letters;   // bytes at or above it would favour some letters
    size_t k = 0;
    while (k < n) {
        unsigned char raw[16];
        if (RAND_bytes(raw, sizeof raw) != 1) return 0;
        for (size_t j = 0; j < sizeof raw && k < n; j++) {
            if (raw[j] < limit) out[k++] = alphabet[raw[j] % letters];
        }
        OPENSSL_cleanse(raw, sizeof raw);
    }
    out[n] = '\0';
    return 1;
}

int send_cut_text_to_client(rfbClientPtr cl, const char *text, int len) {
    if (!cl || len < 0) return 0;
    std::string msg(sz_rfbServerCutTextMsg, '\0');
    msg[0] = static_cast<char>(rfbServerCutText);
    uint32_t n = htonl(static_cast<uint32_t>(len));
    memcpy(&msg[4], &n, 4);
    msg.append(text, static_cast<size_t>(len));
    SendLock lock(cl, true);
    if (rfbWriteExact(cl, msg.data(), static_cast<int>(msg.size())) < 0) {
        rfbLogPerror("send_cut_text_to_client: write");
        rfbCloseClient(cl);
        return 0;
    }
    return 1;
}

int check_sel_direction(const char *dir, const char *label, const char *sel, int len) {
    // Viewer threads check while a remote-control request may replace the
    // direction: its pointer is read once, atomically.
    const char *seldir = __atomic_load_n(&sel_direction, __ATOMIC_ACQUIRE);
    bool db = debug_sel || (seldir && strstr(seldir, "debug"));
    if (db) {
        int n = len < 39 ? len : 39;
        if (n < 0) n = 0;
        std::string head = sel ? std::string(sel, strnlen(sel, static_cast<size_t>(n))) : "";
        rfbLog("%s: '%s'\n", label, head.c_str());
    }
    bool ok = !seldir || !strcmp(seldir, "debug") || strstr(seldir, dir);
    if (db) {
        if (ok) rfbLog("%s: %s-ing it.\n", label, dir);
        else rfbLog("%s: NOT %s-ing it.\n", label, dir);
    }
    return ok ? 1 : 0;
}

void xcut_receive(char *text, int len, rfbClientPtr cl) {
    if (threads_drop_input) return;
    if (unixpw_in_progress) {
        rfbLog("xcut_receive: unixpw_in_progress, skipping.\n");
        return;
    }
    if (!watch_selection || view_only || !text || len <= 0) return;
    AllowedInput in;
    get_allowed_input(cl, &in);
    if (!in.clipboard) return;

    InputLock lock;
    const size_t plen = remote_prefix ? strlen(remote_prefix) : 0;
    if (plen && static_cast<size_t>(len) >= plen && !strncmp(text, remote_prefix, plen)) {
        if (!has_full_rights(cl)) {
            rfbLog("xcut_receive: remote_prefix request refused: the viewer lacks full input "
                   "rights.\n");
            return;
        }
        std::string rest(text + plen, strnlen(text + plen, static_cast<size_t>(len) - plen));
        if (rest.compare(0, 4, "cmd=") && rest.compare(0, 4, "qry=")) rest = "qry=" + rest;
        run_remote_prefix_request(rest, cl, lock);
        return;
    }
    if (!check_sel_direction("recv", "xcut_receive", text, len)) return;
    if (macosx_console) {
        macosx_set_sel(text, len);
    } else if (rawfb_vnc_reflect) {
        vnc_reflect_send_cuttext(text, len);
    }
}

// Viewers with the extended clipboard (TigerVNC, for one) send their text
// as UTF-8 through this hook instead of the plain one: fold it to Latin-1,
// the plain hook's character set, so that it takes the same road.
void xcut_receive_utf8(char *text, int len, rfbClientPtr cl) {
    if (!text || len <= 0) return;
    std::string latin1 = utf8_to_latin1(text, len);
    if (latin1.empty()) return;
    xcut_receive(&latin1[0], static_cast<int>(latin1.size()), cl);
}

std::string utf8_to_latin1(const char *s, int len) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    int k = 0;
    while (k < len && p[k]) {
        unsigned c = p[k];
        int extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2
                  : (c & 0xf8) == 0xf0 ? 3 : -1;
        if (extra < 0 || k + extra >= len) {
            out += '?';
            k++;
            continue;
        }
        unsigned cp = extra == 0 ? c : c & (0x3f >> extra);
        bool bad = false;
        for (int j = 1; j <= extra; j++) {
            if ((p[k + j] & 0xc0) != 0x80) bad = true;
            else cp = cp << 6 | (p[k + j] & 0x3f);
        }
        if (bad) {
            out += '?';
            k++;
            continue;
        }
        out += cp <= 0xff ? static_cast<char>(cp) : '?';
        k += extra + 1;
    }
    return out;
}

void kbd_release_all_keys(rfbClientPtr cl) {
    if (unixpw_in_progress) rfbLog("kbd_release_all_keys: unixpw_in_progress, skipping.\n");
}

void set_single_window(rfbClientPtr cl, int x, int y) {
    if (no_ultra_ext) return;
    if (unixpw_in_progress) {
        rfbLog("set_single_window: unixpw_in_progress, dropping client.\n");
        rfbCloseClient(cl);
    }
}

void set_server_input(rfbClientPtr cl, int status) {
    if (no_ultra_ext) return;
    if (unixpw_in_progress) {
        rfbLog("set_server_input: unixpw_in_progress, dropping client.\n");
        rfbCloseClient(cl);
    }
}

void set_text_chat(rfbClientPtr cl, int length, char *text) {
    if (no_ultra_ext) return;
    if (unixpw_in_progress) {
        rfbLog("set_text_chat: unixpw_in_progress, dropping client.\n");
        if (cl) rfbCloseClient(cl);
        return;
    }
    if (chat_window && length == kChatOpen && screen && claim_helper_start()) {
        start_chat_helper();
        end_helper_start();
    }
    saw_ultra_chat = 1;
    if (!screen) return;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr other = rfbClientIteratorNext(it)) {
        if (other == cl || other->state != rfbClientRec::RFB_NORMAL) continue;
        send_chat(other, length, text);
    }
    rfbReleaseClientIterator(it);
    if (length == kChatClose && cl) send_chat(cl, kChatFinished, nullptr);
}

namespace {

rfbBool check_chat_helper(rfbClientPtr cl, const char *response, int len) {
    if (!cl->host) {
        rfbLog("empty cl->host during chat_helper login\n");
        return FALSE;
    }
    if (strcmp(cl->host, "127.0.0.1")) {
        rfbLog("invalid cl->host during chat_helper login: %s\n", cl->host);
        return FALSE;
    }
    if (!chat_helper_passwd[0] || len != CHALLENGESIZE) return FALSE;
    unsigned char expect[CHALLENGESIZE];
    memcpy(expect, cl->authChallenge, CHALLENGESIZE);
    rfbEncryptBytes(expect, chat_helper_passwd);
    bool ok = CRYPTO_memcmp(expect, response, CHALLENGESIZE) == 0;
    OPENSSL_cleanse(expect, sizeof expect);
    if (!ok) return FALSE;
    rfbLog("chat_helper login accepted\n");
    return TRUE;
}

}  // namespace

rfbBool password_check_chat_helper(rfbClientPtr cl, const char *response, int len) {
    {
        std::lock_guard<std::mutex> lock(chat_mutex);
        if (cl != chat_window_client) {
            rfbLog("invalid client during chat_helper login\n");
            return FALSE;
        }
    }
    rfbBool ok = check_chat_helper(cl, response, len);
    std::lock_guard<std::mutex> lock(chat_mutex);
    if (cl == chat_window_client) helper_login = ok ? HelperLogin::accepted : HelperLogin::refused;
    return ok;
}

enum rfbNewClientAction new_client_chat_helper(rfbClientPtr cl) {
    cl->clientGoneHook = client_gone_chat_helper;
    rfbLog("new chat helper\n");
    return RFB_CLIENT_ACCEPT;
}

void client_gone_chat_helper(rfbClientPtr cl) {
    detach_own_thread(cl);
    rfbLog("finished chat helper\n");
    {
        // Held while the record is still there: the login window may be
        // looking at it from another thread.
        std::lock_guard<std::mutex> lock(chat_mutex);
        if (cl == chat_window_client) {
            chat_window_client = nullptr;
            helper_login = HelperLogin::none;
        }
    }
    if (chat_helper_pid > 0 && waitpid(chat_helper_pid, nullptr, WNOHANG) != 0) chat_helper_pid = 0;
}

void wsock_timeout(int sig) {
    rfbLog("sig: %d, wsock_timeout.\n", sig);
    if (wsock_timeout_sock >= 0) {
        close(wsock_timeout_sock);
        wsock_timeout_sock = -1;
    }
}

int get_file_transfer_permitted(rfbClientPtr cl) {
    if (unixpw_in_progress) {
        rfbLog("get_file_transfer_permitted: unixpw_in_progress, dropping client.\n");
        rfbCloseClient(cl);
        return FALSE;
    }
    if (view_only || !cl || cl->viewOnly) return FALSE;
    AllowedInput in;
    get_allowed_input(cl, &in);
    if (!in.files) return FALSE;
    if (!screen || !screen->permitFileTransfer) return FALSE;
    saw_ultra_file = 1;
    return TRUE;
}

int get_keyboard_led_state_hook(rfbScreenInfoPtr s) {
    if (unixpw_in_progress) rfbLog("get_keyboard_led_state_hook: unixpw_in_progress, skipping.\n");
    return 0;
}

// The X11 selections these serve do not exist without a display.
void resend_selection(const char *sel) {}
void selection_request() {}
void selection_send() {}
void cutbuffer_send() {}
