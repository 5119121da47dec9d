// The remote-control connect file: requests left by -remote and -connect
// are picked up from it once per main-loop turn and answered in it, and the
// -remote / -query client writes its request there and waits for the reply.
//
// Whoever can write the file can run any request, and whoever can replace it
// with a link can make us write elsewhere; so both sides open it without
// following a symbolic link and use it only when it is a regular file of
// ours that neither group nor others may write.

#include "control/control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "core/core.h"
#include "login/settings.h"

namespace {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) close(fd_);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct CheckedOpen {
    UniqueFd fd;
    bool unsafe = false;   // it is there but not ours alone
    std::string why;       // what is wrong with it
    int err = 0;           // errno of a failed open
};

CheckedOpen open_checked(const char *path, int flags, mode_t mode = 0600) {
    CheckedOpen r;
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        r.err = errno;
        if (errno == ELOOP) {
            r.unsafe = true;
            r.why = "it is a symbolic link";
        } else {
            r.why = strerror(errno);
        }
        return r;
    }
    UniqueFd owned(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        r.err = errno;
        r.why = strerror(errno);
        return r;
    }
    if (!S_ISREG(st.st_mode)) r.why = "it is not a regular file";
    else if (st.st_uid != geteuid()) r.why = "it is owned by another user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH)) r.why = "group or others may write it";
    if (!r.why.empty()) {
        r.unsafe = true;
        return r;
    }
    r.fd = std::move(owned);
    return r;
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file's first line, without its line end, at most max characters.
std::string first_line(int fd, size_t max) {
    std::string out;
    char buf[4096];
    while (out.size() < max) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (memchr(buf, '\n', static_cast<size_t>(n))) break;
    }
    size_t nl = out.find('\n');
    if (nl != std::string::npos) out.resize(nl);
    if (out.size() > max) out.resize(max);
    return out;
}

bool replace_content(int fd, const std::string &text) {
    return ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 && write_all(fd, text);
}

bool is_reply(const std::string &line) {
    return line.compare(0, 4, "ans=") == 0 || line.compare(0, 4, "aro=") == 0 ||
           line.compare(0, 4, "ack=") == 0;
}

struct ConnectFileState {
    double last_time = 0.0;
    double delay = 0.5;
    int truncate_ok = 1;
    int first_warn = 1;
    int unsafe_warn = 1;   // the refusal of an unsafe file is logged once until it is safe
};

ConnectFileState cf;

// Takes the first word of the file's first line as the pending request and
// empties the file, so that the reply written later is all it holds.
void read_connect_file() {
    double now = dnow();
    if (cf.last_time == 0.0) {
        if (getenv("TAVELO_APPSHARE_ACTIVE")) cf.delay = 0.25;
        else cf.last_time = now;
    }
    if (now - cf.last_time < cf.delay) return;
    cf.last_time = now;
    if (!cf.truncate_ok) {
        if (access(client_connect_file, W_OK) != 0) return;
        cf.truncate_ok = 1;
    }
    CheckedOpen in = open_checked(client_connect_file, O_RDONLY);
    if (in.fd.get() < 0) {
        if (in.unsafe) {
            if (cf.unsafe_warn) {
                rfbLog("check_connect_file: not using connect file %s: %s\n", client_connect_file,
                       in.why.c_str());
                cf.unsafe_warn = 0;
            }
        } else if (cf.first_warn) {
            rfbLog("check_connect_file: fopen failure: %s\n", client_connect_file);
            errno = in.err;
            rfbLogPerror("fopen");
            cf.first_warn = 0;
        }
        return;
    }
    cf.unsafe_warn = 1;
    struct stat st;
    if (fstat(in.fd.get(), &st) == 0 && st.st_size == 0) return;
    std::string line = first_line(in.fd.get(), 16383);
    size_t b = line.find_first_not_of(" \t\r\f\v");
    if (b != std::string::npos) {
        size_t e = line.find_first_of(" \t\r\f\v", b);
        std::string w = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
        std::string shown = masked_request(w.c_str());
        if (shown.size() > 38) rfbLog("read connect file: %s ...\n", shown.substr(0, 38).c_str());
        else rfbLog("read connect file: %s\n", shown.c_str());
        if (w == "cmd=stop" && dnowx() < 3.0) {
            rfbLog("ignoring stale cmd=stop\n");
        } else {
            free(client_connect);
            client_connect = strdup(w.c_str());
        }
    }
    CheckedOpen out = open_checked(client_connect_file, O_WRONLY);
    if (out.fd.get() < 0 || ftruncate(out.fd.get(), 0) != 0) {
        rfbLog("check_connect_file: could not truncate %s, disabling checking.\n",
               client_connect_file);
        cf.truncate_ok = 0;
    }
}

// The number of 25 ms polls the client waits for a reply.
int reply_polls(const char *request) {
    if (const char *t = getenv("TAVELO_SYNC_TIMEOUT")) {
        return static_cast<int>(atof(t) * 1000.0 / 25.0);
    }
    if (strstr(request, "script:") || strstr(request, "vev_xattach:")) return 400;
    if (!strcmp(request, "cmd=stop")) return 40;
    return 140;
}

// Runs the request in this process and prints its reply.
void run_direct(const std::string &request) {
    std::string r = request;
    char *ans = process_remote_cmd(&r[0], 1);
    if (ans && *ans) printf("%s\n", ans);
    free(ans);
}

}  // namespace

void create_connect_file(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

int remote_control_access_ok() {
    if (!client_connect_file) return 0;
    CheckedOpen f = open_checked(client_connect_file, O_RDONLY);
    return f.fd.get() >= 0 ? 1 : 0;
}

bool write_connect_file(const char *text) {
    if (!client_connect_file) return false;
    CheckedOpen out = open_checked(client_connect_file, O_WRONLY);
    if (out.fd.get() < 0) {
        if (out.unsafe) {
            rfbLog("remote_cmd: not writing connect file %s: %s\n", client_connect_file,
                   out.why.c_str());
        }
        return false;
    }
    return replace_content(out.fd.get(), text);
}

// Runs the pending request, or connects to the pending viewer list; replies
// read back from the file ("ans=", "aro=", "ack=") are dropped.
void send_client_connect() {
    if (!client_connect) return;
    char *pending = client_connect;
    client_connect = nullptr;
    if (!strncmp(pending, "cmd=", 4) || !strncmp(pending, "qry=", 4)) {
        char *reply = process_remote_cmd(pending, 0);
        free(reply);
    } else if (strncmp(pending, "ans=", 4) && strncmp(pending, "aro=", 4) &&
               strncmp(pending, "ack=", 4)) {
        reverse_connect(pending);
    }
    free(pending);
}

void check_connect_inputs() {
    if (unixpw_in_progress) return;
    send_client_connect();
    if (client_connect_file) {
        read_connect_file();
        send_client_connect();
    }
    if (vnc_connect && tavelo_remote_str[0]) {
        // A viewer's thread fills the buffer under inputMutex.
        if (use_threads) pthread_mutex_lock(&inputMutex);
        free(client_connect);
        client_connect = strdup(tavelo_remote_str);
        tavelo_remote_str[0] = '\0';
        if (use_threads) pthread_mutex_unlock(&inputMutex);
        send_client_connect();
    }
}

int send_remote_cmd(const char *request, int query, int wait) {
    free(query_result);
    query_result = nullptr;
    if (!client_connect_file) {
        fprintf(stderr, "send_remote_cmd: could not obtain TAVELO_REMOTE X property\n");
        return 1;
    }
    umask(077);
    {
        CheckedOpen out = open_checked(client_connect_file, O_WRONLY | O_CREAT, 0600);
        if (out.fd.get() < 0) {
            if (out.unsafe) {
                fprintf(stderr, "send_remote_cmd: not using connect file \"%s\": %s\n",
                        client_connect_file, out.why.c_str());
            } else {
                fprintf(stderr, "send_remote_cmd: could not open connect file \"%s\" for writing\n",
                        client_connect_file);
                errno = out.err;
                perror("fopen");
            }
            return 1;
        }
        fprintf(stderr, ">>> sending remote command: \"%s\"\n  via connect file: %s\n",
                masked_request(request).c_str(), client_connect_file);
        if (!replace_content(out.fd.get(), std::string(request) + "\n")) {
            fprintf(stderr, "send_remote_cmd: could not write connect file \"%s\"\n",
                    client_connect_file);
            return 1;
        }
    }
    if (!query && !wait) return 0;
    int polls = reply_polls(request);
    for (int i = 1; i <= polls; i++) {
        usleep_select(i == 1 ? 10 * 1000 : 25 * 1000);
        CheckedOpen in = open_checked(client_connect_file, O_RDONLY);
        if (in.fd.get() < 0) {
            if (in.unsafe) {
                fprintf(stderr, "send_remote_cmd: not using connect file \"%s\": %s\n",
                        client_connect_file, in.why.c_str());
            } else {
                fprintf(stderr, "send_remote_cmd: could not open connect file \"%s\" for reading\n",
                        client_connect_file);
                errno = in.err;
                perror("fopen");
            }
            return 1;
        }
        // Only a reply counts: the request itself, or the "cmd=noop" a
        // stopping server leaves, is not one.
        std::string line = first_line(in.fd.get(), 65535);
        if (is_reply(line)) {
            query_result = strdup(line.c_str());
            printf("%s\n", line.c_str());
            fflush(stdout);
            return 0;
        }
    }
    fprintf(stderr, "error: could not connect to an tavelo server at %s  (rc=%d)\n",
            client_connect_file, 1);
    return 1;
}

int do_remote_query(char *remote, char *query, int sync, int query_default) {
    const char *cmd = remote;
    const char *qry = query;
    if (query_default && !qry) {
        qry = cmd;
        cmd = nullptr;
    }
    bool direct = false;
    for (const char **p : {&cmd, &qry}) {
        if (*p && !strncmp(*p, "DIRECT:", 7)) {
            *p += 7;
            direct = true;
        }
    }
    std::string c = cmd ? std::string("cmd=") + cmd : "";
    std::string q = qry ? std::string("qry=") + qry : "";
    if (direct) {
        if (cmd) run_direct(c);
        if (qry) run_direct(q);
        fflush(stdout);
        return 0;
    }
    if (query_default) {
        if (!qry) return 1;
        run_direct(q);
        fflush(stdout);
        return 0;
    }
    if (cmd && qry) {
        int rc = send_remote_cmd(c.c_str(), 0, 1);
        if (rc) return rc;
        return send_remote_cmd(q.c_str(), 1, 1);
    }
    if (cmd) return send_remote_cmd(c.c_str(), 0, sync);
    if (qry) return send_remote_cmd(q.c_str(), 1, 1);
    return 1;
}
