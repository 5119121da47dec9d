// The certificate tools: the two embedded scripts that drive openssl(1) to
// make a certificate authority and certificates, and the options that run,
// show or delete them.

#include "ssl/ssl.h"

#include <rfb/rfb.h>

#include <cstdio>
#include <cstring>

#include "core/core.h"

// The scripts are written into the certificate tree's tmp directory and run
// with /bin/sh. These stand-ins refuse to do anything.
const char *const genCA =
    "#!/bin/sh\n"
    "echo \"genCA: certificate authority creation is not available in this build.\" 1>&2\n"
    "exit 1\n";

const char *const genCert =
    "#!/bin/sh\n"
    "echo \"genCert: certificate creation is not available in this build.\" 1>&2\n"
    "exit 1\n";

namespace {

void print_separator() {
    for (int i = 0; i < 54; i++) fputc('=', stdout);
    fputc('\n', stdout);
}

[[noreturn]] void tool_unavailable(const char *tool) {
    rfbLogEnable(1);
    rfbLog("%s: the certificate tree cannot be set up in this build.\n", tool);
    clean_up_exit(1);
}

}  // namespace

void sslScripts() {
    print_separator();
    fputs("genCA script for '-sslGenCA':\n\n", stdout);
    fputs(genCA, stdout);
    fputc('\n', stdout);
    print_separator();
    fputs("genCert script for '-sslGenCert', etc.:\n\n", stdout);
    fputs(genCert, stdout);
    fputc('\n', stdout);
}

void sslGenCA(char *cdir) {
    tool_unavailable("sslGenCA");
}

void sslGenCert(char *ty, char *nm) {
    tool_unavailable("sslGenCert");
}

void sslEncKey(char *path, int mode) {
    static int depth = 0;
    if (depth || !path) return;
    depth++;
    tool_unavailable("sslEncKey");
}
