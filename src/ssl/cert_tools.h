// The parts of the certificate tools that take no terminal: how a name on
// the command line becomes a file of the tree, and the listing command.
#pragma once

#include <string>

enum class CertListing {
    Names,  // LIST, LS: the files
    Long,   // LL, LISTL: ls -ld of each
    All,    // ALL: each certificate shown in turn
};

// The shell command that lists the tree under root; "" when the root holds
// a single quote (it is quoted with them). program is this program's path.
std::string cert_listing_command(const std::string &root, const std::string &program, CertListing kind);

// The file a certificate name stands for in a mode (0 encrypt, 1 show,
// 2 delete): the name itself when it exists, else the first existing
// candidate under root; "" when there is none.
std::string find_cert_file(const std::string &root, const std::string &name, int mode);

// The NAME handed to genCert for a -sslGenCert name (none or "SAVE": "";
// "SAVE-x": "x"; else the name).
std::string gencert_name(const char *nm);

// Writes a script text into a private file of the tree's tmp directory and
// sets BASE_DIR and OPENSSL for it; the file's path (the caller deletes it
// and frees the string). Ends the program with status 1 when it cannot.
char *getsslscript(const char *cdir, const char *name, const char *script);
