// Reverse connections: the server connects out to listening viewers,
// optionally through repeaters (a pre-string pairs the two sides) and proxies.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connections/connections.h"
#include "control/settings.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "login/login.h"
#include "login/settings.h"
#include "ssl/ssl.h"

namespace {

struct EscapeRow { char after; char gives; };
const EscapeRow kEscapes[] = {
    {'r', '\r'}, {'n', '\n'}, {'t', '\t'}, {'a', '\a'}, {'b', '\b'},
    {'v', '\v'}, {'f', '\f'}, {'\\', '\\'}, {'c', ','},
};

// Applies the escapes to the text before the first zero byte; what follows
// it is kept, so a block keeps its size and gains zero bytes at the end.
void apply_escapes(std::string &block) {
    size_t text_end = block.find('\0');
    if (text_end == std::string::npos) text_end = block.size();
    std::string out;
    for (size_t i = 0; i < text_end; ++i) {
        char c = block[i];
        if (c != '\\' || i + 1 >= text_end) {
            out += c;
            continue;
        }
        char next = block[i + 1];
        bool known = false;
        for (const EscapeRow &e : kEscapes) {
            if (e.after == next) {
                out += e.gives;
                known = true;
                break;
            }
        }
        if (known) {
            ++i;
        } else {
            out += c;   // the backslash stays; the next character is taken as it is
        }
    }
    std::string tail = block.substr(text_end);
    size_t size = block.size();
    block = out + tail;
    if (block.size() < size) block.append(size - block.size(), '\0');
}

bool is_appshare() { return subwin && getenv("TAVELO_APPSHARE_ACTIVE"); }

int env_ms(const char *name, int fallback) {
    const char *v = getenv(name);
    return v ? atoi(v) : fallback;
}

// Event processing for a pause of total_ms, as viewers need it to progress
// while the next target is connected to.
void pump_for(int total_ms, int rounds, int first_rounds) {
    int done = 0;
    bool first = true;
    while (done < total_ms) {
        auto t0 = std::chrono::steady_clock::now();
        int n = first ? first_rounds : rounds;
        for (int i = 0; i < n; ++i) rfbPE(-1);
        first = false;
        done += static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0).count());
        if (done >= total_ms) break;
        usleep(100 * 1000);
        done += 100;
    }
}

// The alarm of one attempt ends the program, which takes the log's lock and
// the whole clean-up: a signal handler may do neither, since the signal may
// interrupt the very thread that holds that lock (or a viewer's thread under
// -threads). The handler only writes the signal's number into a pipe; a
// thread of its own reads it and ends the program, while the attempt stays
// where the alarm found it.
int alarm_pipe[2] = {-1, -1};

void alarm_entry(int sig) {
    const int saved_errno = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t r = write(alarm_pipe[1], &b, 1);
    (void)r;
    errno = saved_errno;
}

void alarm_watcher() {
    unsigned char b = 0;
    for (;;) {
        ssize_t r = read(alarm_pipe[0], &b, 1);
        if (r == 1) reverse_connect_timeout(b);   // does not return
        if (r < 0 && errno == EINTR) continue;
        return;
    }
}

bool alarm_watch_ready() {
    static const bool ready = [] {
        if (pipe2(alarm_pipe, O_CLOEXEC) != 0) return false;
        std::thread(alarm_watcher).detach();
        return true;
    }();
    return ready;
}

void arm_alarm() {
    if (first_conn_timeout <= 0) return;
    signal(SIGALRM, alarm_watch_ready() ? alarm_entry : reverse_connect_timeout);
    rfbLog("reverse_connect: using alarm() timeout of %d seconds.\n", first_conn_timeout);
    alarm(static_cast<unsigned>(first_conn_timeout));
}

void disarm_alarm() {
    if (first_conn_timeout <= 0) return;
    alarm(0);
    signal(SIGALRM, SIG_DFL);
}

bool write_prestring(int sock, const char *pre, int len) {
    const char *p = pre;
    while (len > 0) {
        ssize_t n = write(sock, p, static_cast<size_t>(len));
        if (n <= 0) return false;
        p += n;
        len -= static_cast<int>(n);
    }
    return true;
}

// The viewers the screen has now. Counted here rather than read from
// client_count, which the main loop's housekeeping brings up to date only
// after this returns.
int viewers_now() {
    if (!screen) return 0;
    int n = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientIteratorNext(it)) ++n;
    rfbReleaseClientIterator(it);
    return n;
}

bool is_local_host(const std::string &h) { return h == "localhost" || h == "127.0.0.1"; }

[[noreturn]] void exit_connect_or_exit() {
    rfbLogEnable(1);
    rfbLog("exiting under -connect_or_exit\n");
    if (gui_pid > 0) {
        rfbLog("killing gui_pid %d\n", gui_pid);
        kill(gui_pid, SIGTERM);
    }
    clean_up_exit(1);
}

void drop_ipv6_client_ip() {
    free(ipv6_client_ip_str);
    ipv6_client_ip_str = nullptr;
}

// One target; 1 when a viewer was connected.
int connect_one(const std::string &item_in) {
    std::string item = item_in;
    if (item.empty()) return 0;
    if (item.size() > 1024) {
        rfbLog("reverse_connect: string too long: %d bytes\n", static_cast<int>(item.size()));
        return 0;
    }
    if (!screen) {
        rfbLog("reverse_connect: screen not setup yet.\n");
        return 0;
    }
    if (unixpw_in_progress) return 0;

    if (item.compare(0, 11, "repeater://") == 0 && item.find('+') != std::string::npos) {
        std::string rest = item.substr(11);
        size_t plus = rest.find('+');
        item = "repeater=" + rest.substr(plus + 1) + "+" + rest.substr(0, plus);
    }
    std::string host_text = item;
    char *pre = nullptr;
    int pre_len = 0;
    if (item.find('=') != std::string::npos && item.find('+') != std::string::npos &&
        (item.compare(0, 3, "pre") == 0 || item.compare(0, 9, "repeater=") == 0)) {
        pre = get_repeater_string(item.c_str(), &pre_len);
        host_text = item.substr(item.rfind('+') + 1);
    }
    std::string host;
    int port = reverse_host_port(host_text, &host);
    if (port < 1 || port > 65535) {
        // The port would be cut to 16 bits and reach some other viewer.
        rfbLog("reverse_connect: invalid port: %s\n", host_text.c_str());
        rfbLog("reverse_connect: %s failed\n", host_text.c_str());
        free(pre);
        return 0;
    }

    rfbClientPtr cl = nullptr;
    if (!use_openssl) {
        if (use_stunnel && !is_local_host(host) && !getenv("STUNNEL_DISABLE_LOCALHOST")) {
            rfbLog("reverse_connect: error host not localhost in -stunnel mode.\n");
            free(pre);
            return 0;
        }
        if (unixpw && !is_local_host(host)) {
            if (!getenv("UNIXPW_DISABLE_LOCALHOST")) {
                rfbLog("reverse_connect: error not localhost in -unixpw\n");
                free(pre);
                return 0;
            }
            rfbLog("reverse_connect: warning disabling localhost constraint in -unixpw\n");
        }
        drop_ipv6_client_ip();
        arm_alarm();
        // The connection is always our own: the library's reverse connect
        // waits without limit and starts the client before the mark that
        // skips authentication could be taken away.
        int sock = connect_proxy ? proxy_connect(host.c_str(), port)
                                 : connect_tcp(host.c_str(), port);
        disarm_alarm();
        if (sock >= 0) {
            if (pre && pre_len > 0 && !write_prestring(sock, pre, pre_len)) {
                close(sock);
                sock = -1;
            }
        }
        if (sock >= 0) {
            // Only a viewer reached directly may be spared the password: a
            // repeater or proxy hands the connection to whoever asks it.
            bool direct = !connect_proxy && !(pre && pre_len > 0);
            bool no_auth = direct && getenv("TAVELO_REVERSE_CONNECTION_NO_AUTH") != nullptr;
            cl = create_new_client(sock, no_auth ? 0 : 1);
            if (cl && no_auth) {
                // Asked for in the environment: this viewer skips the password.
                cl->reverseConnection = TRUE;
                if (use_threads) rfbStartOnHoldClient(cl);
            }
        }
        drop_ipv6_client_ip();
        bool silent = sock < 0 && pre && !connect_proxy;   // a repeater that is not there
        free(pre);
        if (!cl && silent) return 0;
        if (!cl) {
            if (quiet && connect_or_exit) rfbLogEnable(1);
            rfbLog("reverse_connect: %s failed\n", host_text.c_str());
            return 0;
        }
        rfbLog("reverse_connect: %s/%s OK\n", host_text.c_str(), cl->host);
        if (!getenv("TAVELO_REVERSE_CONNECTION_NO_AUTH")) {
            rfbLog("reverse_connect: turning on auth for %s\n", cl->host);
            cl->reverseConnection = FALSE;
        }
    } else {
        drop_ipv6_client_ip();
        int sock = connect_proxy ? proxy_connect(host.c_str(), port)
                                 : connect_tcp(host.c_str(), port);
        if (sock < 0) {
            rfbLog("reverse_connect: failed to connect to: %s\n", host_text.c_str());
            free(pre);
            return 0;
        }
        if (pre && pre_len > 0) write_prestring(sock, pre, pre_len);
        free(pre);
        if (!getenv("TAVELO_DISABLE_SSL_CLIENT_MODE")) openssl_init(1);
        arm_alarm();
        accept_openssl(OPENSSL_REVERSE, sock);
        disarm_alarm();
        openssl_init(0);
    }
    progress_client();
    for (int i = 0; i < 3; ++i) rfbPE(-1);
    return 1;
}

}  // namespace

int reverse_host_port(const std::string &text, std::string *host) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        *host = text;
        return 5500;
    }
    *host = text.substr(0, colon);
    // Read wide, so that no number can wrap into a port it did not name;
    // connect_one refuses what is no TCP port.
    long long p = lenient_int(text.c_str() + colon + 1);
    if (p < 0) p = -p;
    else if (p < 20) p += 5500;
    return p > INT_MAX ? INT_MAX : static_cast<int>(p);
}

char *get_repeater_string(const char *str, int *len) {
    *len = 0;
    if (!str) return nullptr;
    std::string s = str;
    size_t eq = s.find('=');
    size_t plus = s.rfind('+');
    if (eq == std::string::npos || plus == std::string::npos || plus < eq) return nullptr;
    std::string text = s.substr(eq + 1, plus - eq - 1);
    std::string block;
    if (s.compare(0, 9, "repeater=") == 0) {
        block.assign(250, '\0');
        block.replace(0, std::min<size_t>(text.size(), 249), text, 0, 249);
    } else if (s.compare(0, 4, "pre=") == 0) {
        block = text;
    } else if (s.compare(0, 3, "pre") == 0) {
        std::string digits = s.substr(3, eq - 3);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return nullptr;
        }
        int n = atoi(digits.c_str());
        if (n < 1 || n > 16384) return nullptr;
        block.assign(static_cast<size_t>(n), '\0');
        block.replace(0, std::min<size_t>(text.size(), n - 1), text, 0, n - 1);
    } else {
        return nullptr;
    }
    apply_escapes(block);
    if (s.compare(0, 4, "pre=") == 0) {
        // Only the text is sent, no padding.
        size_t end = block.find('\0');
        if (end != std::string::npos) block.erase(end);
    }
    if (!quiet) rfbLog("-connect prestring: '%s'\n", block.c_str());
    char *out = static_cast<char *>(malloc(block.size() + 1));
    if (!out) return nullptr;
    memcpy(out, block.data(), block.size());
    out[block.size()] = '\0';
    *len = static_cast<int>(block.size());
    return out;
}

void reverse_connect_timeout(int sig) {
    rfbLog("sig: %d, reverse_connect_timeout.\n", sig);
    clean_up_exit(0);
}

rfbClientPtr create_new_client(int sock, int start_thread) {
    if (!screen) return nullptr;
    if (!connection_fits(sock, "create_new_client")) return nullptr;
    rfbClientPtr cl = rfbNewClient(screen, sock);
    if (cl && use_threads) {
        cl->onHold = FALSE;
        if (start_thread == 1) rfbStartOnHoldClient(cl);
    }
    return cl;
}

void reverse_connect(const char *str) {
    if (!str || unixpw_in_progress) return;
    int start_count = viewers_now();
    bool old_sleep = getenv("TAVELO_REVERSE_USE_OLD_SLEEP") != nullptr;
    int settle_min = old_sleep ? 1500 : 500;
    int settle_max = old_sleep ? 4500 : 2500;
    int between = (subwin && getenv("TAVELO_APPSHARE_ACTIVE")) ? 0 : 300;
    between = env_ms("TAVELO_REVERSE_SLEEP_BETWEEN_HOST", between);

    std::vector<std::string> items;
    std::string cur;
    for (const char *p = str;; ++p) {
        if (!*p || strchr(", \t\r\n", *p)) {
            items.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    int connected = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].empty()) continue;
        connected += connect_one(items[i]);
        bool more = false;
        for (size_t j = i + 1; j < items.size(); ++j) more = more || !items[j].empty();
        if (more && between > 0) pump_for(between, 8, is_appshare() ? 2 : 8);
    }
    if (connected == 0) {
        if (connect_or_exit) exit_connect_or_exit();
        return;
    }
    int settle = settle_min + (settle_max - settle_min) * (std::min(connected, 5) - 1) / 4;
    if (is_appshare()) settle = 0;
    settle = env_ms("TAVELO_REVERSE_SLEEP_MAX", settle);
    pump_for(settle, 8, 2);
    if (connect_or_exit) {
        for (int i = 0; i < 10 && viewers_now() <= start_count; ++i) {
            for (int k = 0; k < 3; ++k) rfbPE(-1);
            usleep(100 * 1000);
        }
        if (viewers_now() <= start_count) exit_connect_or_exit();
    }
}
