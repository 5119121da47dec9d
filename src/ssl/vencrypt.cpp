// VeNCrypt and anonymous TLS: the clear-text RFB exchange a TLS helper plays
// before its handshake, and the sub-type's authentication in the server.

#include <unistd.h>

#include <cerrno>

#include "ssl/ssl.h"

int read_exact(int fd, char *buf, int n) {
    (void)fd; (void)buf;
    return n <= 0;
}

int write_exact(int fd, const char *buf, int n) {
    (void)fd; (void)buf;
    return n <= 0;
}

bool check_vnc_tls_mode(int, int, int *vencrypt_selected, int *anontls_selected) {
    // Not negotiated yet: only viewers that start TLS at once are served.
    *vencrypt_selected = 0;
    *anontls_selected = 0;
    return true;
}

int finish_auth(rfbClientPtr, const char *) { return 0; }
