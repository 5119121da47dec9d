// Public surface of encryption and certificates: the TLS context and
// listeners, the per-connection TLS processes, the external stunnel and the
// certificate tools.
#pragma once

#include <sys/select.h>
#include <sys/types.h>

#include <cstdio>

#include <rfb/rfb.h>

#include "ssl/settings.h"

// The mode of accept_openssl.
enum SslAcceptMode {
    OPENSSL_INETD = 1,    // the inetd connection on standard input
    OPENSSL_VNC = 2,      // the IPv4 TLS listener
    OPENSSL_VNC6 = 3,     // the IPv6 TLS listener
    OPENSSL_HTTPS = 4,    // the IPv4 HTTPS listener
    OPENSSL_HTTPS6 = 5,   // the IPv6 HTTPS listener
    OPENSSL_REVERSE = 6,  // a socket already connected by a reverse connection
};

// ---- TLS context and listeners ----------------------------------------------------------
int openssl_present();
void openssl_init(int client_mode);
int openssl_port(int restart);
int https_port(int restart);
void check_openssl();
void check_https();
// Adds the TLS and HTTPS listening sockets that may give a connection now,
// and the channels of helpers still proving themselves, to a sleep's set.
void tls_wake_fds(fd_set *fds, int *maxfd);
void accept_openssl(int mode, int sock);
int switch_to_anon_dh();
void init_prng();
int pem_passwd_callback(char *buf, int size, int rwflag, void *userdata);
int verify_callback(int ok, X509_STORE_CTX *callback_ctx);
void pr_ssl_info();
[[noreturn]] void ssl_timeout(int sig);
[[noreturn]] void sslerrexit();

// ---- VeNCrypt and anonymous TLS ------------------------------------------------------------------
// 1 when exactly n bytes were read or written (EAGAIN waits, EINTR retries).
int read_exact(int fd, char *buf, int n);
int write_exact(int fd, const char *buf, int n);
// The helper's choice before its TLS handshake: plain TLS, or the clear-text
// RFB exchange of VeNCrypt (type 19) or anonymous TLS (type 18). True goes on
// to the handshake (the context possibly switched to anonymous DH) with the
// choice in *vencrypt_selected / *anontls_selected; false ends the helper.
bool check_vnc_tls_mode(int viewer_in, int viewer_out, int *vencrypt_selected,
                        int *anontls_selected);
// In the server, on the client made for a VeNCrypt viewer: runs the sub-type's
// authentication ("None", "Vnc" or "Plain"); 0 means close the client.
int finish_auth(rfbClientPtr client, const char *type);

// ---- helper processes ------------------------------------------------------------------------
// (pid, sock) records a TLS process; (pid, -1) reaps it and frees its slot
// (one not yet ended stays recorded until a sweep reaps it); (0, -2) reaps
// the ones that ended; (0, other) stops them all.
int ssl_helper_pid(pid_t pid, int sock);

// ---- plain relays ----------------------------------------------------------------------------
// Joins local to the remote side (data in from s_in, out to s_out; the same
// socket for an ordinary connection) with one process per direction; returns
// in both processes, with the result of closing s_out.
int raw_xfer(int csock, int s_in, int s_out);
enum class RelayWay { ToRemote, ToLocal };
// Copies one direction until end of stream, a read error or a write the
// other side refuses; debug level 0 logs nothing, above 1 shows the bytes.
void relay_one_way(int local, int remote, RelayWay way, int level);
void csock_timeout(int sig);

// ---- symmetric-cipher tunnel (-enc) -----------------------------------------------------
// Runs the tunnel named by cipher_arg with the key argument between the sockets
// of rhost ("fd=A,B"); returns in both direction processes when that
// direction has ended. Settings errors end the process with status 1.
void enc_do(const char *cipher_arg, const char *key, const char *lport, const char *rhost);
// The tunnel of the -enc setting between a viewer and the server's channel.
void enc_tunnel(int channel, int viewer);

// ---- external stunnel ----------------------------------------------------------------------
void setup_stunnel(int port, int *argc, char **argv);
// 1 when stunnel runs, accepting TLS on public_port for the library on
// internal_port (and on http_port for http_internal_port when both are set).
int start_stunnel(int public_port, int internal_port, int http_port, int http_internal_port);
void check_stunnel();
void stop_stunnel();

// ---- certificate tree and server certificates ---------------------------------------------
// Results are new strings the caller frees; none (nullptr) on failure.
char *get_Cert_dir(const char *cdir, char **tmp_dir);
char *find_openssl_bin();
char *get_input(const char *tag, char **in);
char *create_tmp_pem(const char *path, int prompt);
char *get_saved_pem(const char *string, int create);
int appendfile(FILE *out, const char *infile);
char *get_ssl_verify_file(const char *str_in);
// Opens a file for a private key or a trust bundle for writing, mode 0600
// before anything is written; a descriptor, or -1.
int open_private_file(const char *path);

// ---- certificate tools -------------------------------------------------------------------------
extern const char *const genCA;    // the CA script
extern const char *const genCert;  // the certificate script
// The tools return the status of the script that did the work, which the
// command-line options exit with.
void sslScripts();
int sslGenCA(char *cdir);
int sslGenCert(char *ty, char *nm);
// mode 0: protect the key with a passphrase, 1: show, 2: delete.
int sslEncKey(char *path, int mode);
