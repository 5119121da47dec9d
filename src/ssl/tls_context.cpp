// The TLS context of the server (or of the client side of a reverse
// connection).

#include "ssl/ssl.h"

int openssl_present() {
    return 1;
}

void openssl_init(int client_mode) {
    // The context with its keys, Diffie-Hellman parameters and verification
    // settings is made together with the per-connection TLS processes; no
    // viewer is admitted (ssl_initialized stays 0) until then.
}
