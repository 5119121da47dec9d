// Global settings and state of encryption and certificates.
#pragma once

#include <sys/types.h>

#include <openssl/types.h>

// ---- settings ---------------------------------------------------------------------------
inline int use_openssl = 0;            // -ssl
inline char *openssl_pem = nullptr;    // -ssl PEM: "SAVE", "ANON", a path, or nullptr for TMP
inline int use_stunnel = 0;            // -stunnel (1) or -stunnel3 (3)
inline char *stunnel_pem = nullptr;    // -stunnel PEM
inline char *ssl_verify = nullptr;     // -sslverify path
inline char *ssl_crl = nullptr;        // -sslCRL
inline char *ssl_certs_dir = nullptr;  // -ssldir
inline char *dhparams_file = nullptr;  // -dhparams
inline int create_fresh_dhparams = 0;  // "newdh" in -vencrypt or -anontls
inline int vencrypt_mode = 1;          // 0 never, 1 support, 2 only, 3 force
inline int vencrypt_kx = 0;            // 1 "nodh", 2 "nox509"
inline int vencrypt_enable_plain_login = 0;
inline int anontls_mode = 1;           // 0 never, 1 support, 2 only, 3 force
inline char *enc_str = nullptr;        // -enc cipher:keyfile, or "none"
inline int ssl_timeout_secs = -1;      // -ssltimeout
inline int ssl_no_fail = 0;            // -sslnofail
inline int https_port_num = -1;        // -https: -1 none, 0 pick one
inline int https_port_redir = 0;       // -httpsredir

// ---- TLS listeners and processes -----------------------------------------------------
inline int openssl_sock = -1;
inline int openssl_sock6 = -1;
inline int openssl_port_num = 0;       // the port openssl_port last listened on
inline int https_sock = -1;
inline int https_sock6 = -1;
inline int ssl_initialized = 0;        // the TLS layer or stunnel is ready for viewers
inline int openssl_last_helper_pid = 0;
inline char *openssl_last_ip = nullptr;
inline char *certret_str = nullptr;
inline int csock_timeout_sock = -1;     // the socket csock_timeout closes, -1 none
inline double last_https = 0;           // when a helper last turned out to serve HTTPS on a VNC port, 0 never

// ---- external stunnel --------------------------------------------------------------------
inline pid_t stunnel_pid = 0;          // the running stunnel child, 0 none
inline int stunnel_port = 0;           // public port stunnel listens on
inline int stunnel_http_port = 0;      // public HTTP port through stunnel, 0 none

// ---- TLS context ------------------------------------------------------------------------
inline SSL_CTX *ctx = nullptr;               // the one TLS context; per-connection processes inherit it
inline int ssl_client_mode = 0;              // the context was made for the client role
inline X509_STORE *revocation_store = nullptr;  // -sslCRL lists, none without -sslCRL
inline SSL *ssl = nullptr;                   // the session of a per-connection process
inline char *dhret = nullptr;                // file that hands fresh DH parameters back to the server
inline char *new_dh_params = nullptr;        // the last fresh DH parameters (PEM), reused
