// The external stunnel's configuration text, its version-3 command line,
// the version read from the program, the program search and the rewrite
// of the server library's port arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ssl/stunnel_parts.h"
#include "support/process.h"

namespace {

// Feeds the tunnel helpers tables of settings and compares the complete text or argument list they
// return. The configuration, version 3 command line and version cases need only values in memory,
// so the program paths in them need not exist. The program search runs on a directory tree made
// for the test, and the argument rewrite runs on a writable argv built for each row. Each table
// row carries its input beside its expected result, and most loops print a name on failure.
struct ConfigCase {
    const char *name;
    StunnelPorts ports;
    StunnelFiles files;
    std::string prefix;
    std::string text;
};

TEST(StunnelConfig, LinesFollowTheSettings) {
    // The shared text is split where the optional lines belong: revocation and CA lines come after
    // "cert" and before ";debug", so a case inserts them between head and vnc.
    const std::string head = "foreground = yes\npid =\ncert = /c/server.pem\n";
    const std::string vnc = ";debug = 7\n\n[tavelo_stunnel]\naccept = 5901\nconnect = 5950\n";
    const ConfigCase cases[] = {
        {"plain", {5901, 5950, 0, 0}, {"/c/server.pem"}, "", head + vnc},
        {"crl_file_and_verify_dir",
         {5901, 5950, 0, 0},
         {"/c/server.pem", "/c/crl.pem", false, "/c/trusted", true},
         "",
         head + "CRLfile = /c/crl.pem\nCApath = /c/trusted\nverify = 2\n" + vnc},
        {"crl_dir_and_verify_file",
         {5901, 5950, 0, 0},
         {"/c/server.pem", "/c/crls", true, "/c/ca.crt", false},
         "",
         head + "CRLpath = /c/crls\nCAfile = /c/ca.crt\nverify = 2\n" + vnc},
        {"http_section",
         {5901, 5950, 5801, 5850},
         {"/c/server.pem"},
         "",
         head + vnc + "\n[tavelo_http]\naccept = 5801\nconnect = 5850\n"},
        // Without an internal HTTP port there is nothing to forward to.
        {"http_without_internal", {5901, 5950, 5801, 0}, {"/c/server.pem"}, "", head + vnc},
        {"listen_address",
         {5901, 5950, 5801, 5850},
         {"/c/server.pem"},
         "127.0.0.1:",
         head + ";debug = 7\n\n[tavelo_stunnel]\naccept = 127.0.0.1:5901\nconnect = 5950\n"
                "\n[tavelo_http]\naccept = 127.0.0.1:5801\nconnect = 5850\n"},
    };
    for (const ConfigCase &c : cases) {
        // Members left out of a row's braces keep their defaults, so {"/c/server.pem"} alone means
        // no revocation list and no CA, and neither those lines nor "verify = 2" appear.
        EXPECT_EQ(stunnel_config(c.ports, c.files, c.prefix), c.text) << c.name;
    }
}

TEST(StunnelConfig, Version3CommandLine) {
    StunnelPorts ports{5901, 5950, 0, 0};
    // The first port is the one listened on (-d 5901) and the second the one forwarded to (-r
    // 5950). The two HTTP ports are 0 and add no words.
    EXPECT_EQ(stunnel3_args("/usr/sbin/stunnel", ports, {"/c/s.pem"}),
              (std::vector<std::string>{"/usr/sbin/stunnel", "-f", "-d", "5901", "-r", "5950", "-P", "none", "-p",
                                        "/c/s.pem"}));
    EXPECT_EQ(stunnel3_args("st", ports, {"/c/s.pem", "", false, "/c/ca.crt", false}),
              (std::vector<std::string>{"st", "-f", "-d", "5901", "-r", "5950", "-P", "none", "-p", "/c/s.pem",
                                        "-A", "/c/ca.crt", "-v", "2"}));
    // Ten fixed words fill indexes 0 to 9, so index 10 is the first CA word. The true flag marks
    // the path as a directory and turns "-A" into "-a".
    EXPECT_EQ(stunnel3_args("st", ports, {"/c/s.pem", "", false, "/c/trusted", true})[10], "-a");
}

TEST(StunnelVersion, MajorVersionFromWhatTheProgramPrints) {
    const struct {
        const char *text;
        int major;
    } rows[] = {
        {"stunnel 5.68 on x86_64-pc-linux-gnu platform\n", 5},
        {"Initializing inetd mode configuration\nstunnel 5.68 on x86_64-pc-linux-gnu platform\n", 5},
        {"stunnel 3.26 on i686-pc-linux-gnu PTHREAD+LIBWRAP with OpenSSL 0.9.7\n", 3},
        {"stunnel 4.56 on x86_64\n", 4},
        {"[ ] Clients allowed=500\n[.] stunnel 10.1 on x86_64\n", 10},
        {"stunnel: invalid option -- 'V'\n", 0},
        {"mystunnel 3.1 on x86_64\n", 0},
        {"stunnel 5 on\n", 0},
        {"", 0},
    };
    // The word must stand alone and be followed by digits and a dot: "mystunnel 3.1" and "stunnel
    // 5 on" both give 0. Earlier lines or a "[.]" prefix do not matter, and 10.1 gives 10, not 1.
    for (const auto &r : rows) EXPECT_EQ(stunnel_major_version(r.text), r.major) << r.text;
}

TEST(StunnelProgram, SearchTakesStunnel4FirstInEachDirectoryInOrder) {
    TempDir d;
    mkdir((d.path() + "/a").c_str(), 0755);
    mkdir((d.path() + "/b").c_str(), 0755);
    mkdir((d.path() + "/c").c_str(), 0755);
    mkdir((d.path() + "/a/stunnel4").c_str(), 0755);  // a directory never counts
    d.file("b/stunnel", "");
    d.file("c/stunnel4", "");
    d.file("c/stunnel", "");
    const std::string a = d.path() + "/a", b = d.path() + "/b", c = d.path() + "/c";
    // Directory order outranks the program name: a offers only a directory, so b/stunnel wins
    // although c holds a stunnel4.
    EXPECT_EQ(find_stunnel_program((a + ":" + b + ":" + c).c_str()), b + "/stunnel");
    // With c ahead of b, both names are present in c and stunnel4 is taken.
    EXPECT_EQ(find_stunnel_program((a + ":" + c + ":" + b).c_str()), c + "/stunnel4");
    // When the given path yields nothing the search may still find a program in the system
    // directories, so the result depends on the machine. Empty or a path under one of three sbin
    // directories is accepted.
    std::string only_a = find_stunnel_program(a.c_str());
    EXPECT_TRUE(only_a.empty() || only_a.rfind("/usr/sbin/", 0) == 0 || only_a.rfind("/usr/local/sbin/", 0) == 0 ||
                only_a.rfind("/dist/sbin/", 0) == 0)
        << only_a;
}

// The library is pointed at the internal port: the first "-rfbport" value
// is replaced, or the pair is added at the end.
TEST(StunnelPorts, LibraryArgumentsPointAtTheInternalPort) {
    struct Row {
        const char *name;
        std::vector<std::string> in;
        std::vector<std::string> out;
        bool appended;
        // The value found before the rewrite, or -1 when the option is missing or has no word
        // after it.
        int last_rfbport;
    };
    const Row rows[] = {
        {"replaced", {"tavelo", "-rfbport", "5901", "-httpport", "5801"},
         {"tavelo", "-rfbport", "5950", "-httpport", "5801"}, false, 5901},
        {"first_replaced_last_read", {"tavelo", "-rfbport", "5901", "-rfbport", "5902"},
         {"tavelo", "-rfbport", "5950", "-rfbport", "5902"}, false, 5902},
        {"appended", {"tavelo", "-deferupdate", "10"}, {"tavelo", "-deferupdate", "10", "-rfbport", "5950"}, true, -1},
        {"word_without_value", {"tavelo", "-rfbport"}, {"tavelo", "-rfbport", "-rfbport", "5950"}, true, -1},
    };
    for (const Row &r : rows) {
        // The two spare slots hold the pair that may be appended: three words give five slots, and
        // all five are in use afterwards.
        std::vector<char *> argv(r.in.size() + 2, nullptr);
        for (size_t k = 0; k < r.in.size(); k++) argv[k] = strdup(r.in[k].c_str());
        int argc = static_cast<int>(r.in.size());
        // This has to be read before the rewrite, which in the first row turns 5901 into 5950.
        EXPECT_EQ(last_option_value(argc, argv.data(), "-rfbport"), r.last_rfbport) << r.name;
        EXPECT_EQ(point_library_at(5950, &argc, argv.data()), r.appended) << r.name;
        // argc was updated by the call, so the range takes in an appended pair and leaves out
        // unused null slots, from which no string can be built.
        std::vector<std::string> got(argv.begin(), argv.begin() + argc);
        EXPECT_EQ(got, r.out) << r.name;
    }
}

}  // namespace
