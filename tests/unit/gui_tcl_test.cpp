// The Tk GUI's Tcl, run by tclsh without a window: the sources parse and
// compile, and the procedures that decide something (the port answer, the
// viewer list, the properties requests, the custom menu, the way passwords
// travel, saved settings) do what a user relies on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/control.h"
#include "support/process.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs code with tclsh after the GUI's whole script (as the program
// carries it) has been loaded without starting; standard output and error.
class GuiTcl : public ::testing::Test {
protected:
    TempDir dir;
    std::string gui = dir.file("gui.tcl", get_gui_code());

    // Server code run by other tests names the program in TAVELO_PROG; the
    // scripts here must see the GUI's own default.
    std::string tcl(const std::string &code) {
        std::string script = dir.file("t.tcl", "source " + gui + "\n" + code + "\n");
        std::string cmd = "env -u TAVELO_PROG TAVELO_GUI_LINT=1 HOME=" + dir.path() + " tclsh " + script + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return "(no tclsh)";
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
};

// A Tcl word for text (braces do not nest in the texts used here).
std::string braced(const std::string &s) { return "{" + s + "}"; }

TEST_F(GuiTcl, SourcesParseAndEveryProcedureCompiles) {
    std::vector<std::string> files = {gui};
    DIR *d = opendir(TAVELO_GUI_TCL_DIR);
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.substr(n.size() - 4) == ".tcl") files.push_back(std::string(TAVELO_GUI_TCL_DIR) + "/" + n);
    }
    closedir(d);
    ASSERT_GE(files.size(), 5u);
    for (const std::string &f : files) {
        std::string out = tcl("set f [open " + f + "]; set t [read $f]; close $f\n"
                              "puts [info complete $t]");
        EXPECT_EQ(out, "1") << f;
    }
    // A syntax error inside an expression only shows when its procedure is
    // compiled: the compiled code then throws a parse error.
    std::string out = tcl(
        "set bad {}\n"
        "foreach p [info procs] {\n"
        "  if {[catch {tcl::unsupported::disassemble proc $p} d]} {lappend bad \"$p: $d\"; continue}\n"
        "  if {[string match {*TCL PARSE*} $d]} {lappend bad $p}\n"
        "}\n"
        "puts \"[llength [info procs]] procs, bad: $bad\"");
    EXPECT_NE(out.find("procs, bad: "), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find("bad: ")), "bad: ") << out;
    EXPECT_GT(atoi(out.c_str()), 100) << out;
}

TEST_F(GuiTcl, PortDialogAnswer) {
    struct Case {
        const char *text;
        int ssl, localhost;
        const char *ft, *line;
    } cases[] = {
        {":1", 0, 0, "none", "5901:ssl0:localhost0:ft_none"},
        {"6000", 0, 0, "none", "6000:ssl0:localhost0:ft_none"},
        {" 59 05\t", 1, 1, "tight", "5905:ssl1:localhost1:ft_tight"},
        {"199", 0, 1, "ultra", "6099:ssl0:localhost1:ft_ultra"},
        {"200", 0, 0, "none", "200:ssl0:localhost0:ft_none"},
        {"0", 0, 0, "none", "5900:ssl0:localhost0:ft_none"},
        {"59x1", 0, 0, "none", ""},
        {"", 0, 0, "none", ""},
        {":", 0, 0, "none", ""},
        {"-5", 0, 0, "none", ""},
    };
    for (const Case &c : cases) {
        std::string out = tcl("puts [port_answer " + braced(c.text) + " " + std::to_string(c.ssl) + " " +
                              std::to_string(c.localhost) + " " + c.ft + "]");
        EXPECT_EQ(out, c.line) << "port text '" << c.text << "'";
    }
}

TEST_F(GuiTcl, ViewerListBecomesDataNeverCode) {
    // The user and host names come from viewers: nothing in them may run.
    std::string marker = dir.path() + "/ran";
    std::string list = "3:10.0.0.5:5901:[exec touch " + marker + "]:alice:desk.example.com:KMBCF:1:123,"
                       "x:bad,"
                       "7:10.0.0.6:5902:averyveryverylongusernamethatgoeson::" ":KM:0:124,"
                       "Upper:1:2:3:4:5:6:7:8";
    std::string out = tcl("foreach c [parse_clients " + braced(list) + "] {puts [client_line $c]; puts [client_label $c]}");
    EXPECT_EQ(out,
              "3 alice@desk.example.com - view\n"
              "alice@desk 3\n"
              "x @bad - full\n"
              "@bad x\n"
              "7 averyvery...@10.0.0.6 - full\n"
              "averyveryverylongusernamethatgoeson@10.0.0.6 7");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_EQ(tcl("puts [llength [parse_clients none]]"), "0");
    EXPECT_EQ(tcl("puts [strip_viewer_text {a[b]{c}$d;e|f`g'h\"i\\\\j}]"), "abcdefghij");
    // A host typed for New Client reaches the server without shell or Tcl
    // characters.
    EXPECT_EQ(tcl("puts [clean_hostname { far;host$(x)[y]&~!*<>|`'\"z:5500 }]"), "farhostxyz:5500");
    // "clients:" lines from the server update the list.
    EXPECT_EQ(tcl("client_info_line {clients:5:127.0.0.1:40000:u::lh:KMBCF:0:9}; "
                  "puts [llength $client_list]; client_info_line clients:none; puts [llength $client_list]"),
              "1\n0");
}

TEST_F(GuiTcl, PropertiesApplySendsOnlyWhatChangedInOrder) {
    const std::string base = "accept 1 ask 0 viewonly 0 shared 0 zeroconf 0 http 0 solid 0 passwd {} viewpasswd {}";
    auto requests = [&](const std::string &old_extra, const std::string &new_extra) {
        return tcl("set o [dict merge {" + base + "} {" + old_extra + "}]; set n [dict merge $o {" + new_extra +
                   "}]; foreach r [properties_requests $o $n] {puts [lindex $r 0]}");
    };
    struct Case {
        const char *name, *old_extra, *new_extra, *sent;
    } cases[] = {
        {"nothing", "", "", ""},
        {"shared only", "", "shared 1", "shared"},
        {"shared off", "shared 1", "shared 0", "noshared"},
        {"shared then accept last", "", "shared 1 accept 0", "shared\nlock"},
        {"ask", "", "ask 1", "accept:popup"},
        {"ask off", "ask 1", "ask 0", "accept:"},
        {"every box", "", "ask 1 viewonly 1 shared 1 zeroconf 1 http 1 solid 1 accept 0",
         "accept:popup\nviewonly\nshared\nzeroconf\nhttp\nsolid\nlock"},
        {"clear password with a view-only one", "passwd a viewpasswd v", "passwd {}", "viewpasswd:\npasswd:"},
        {"clear password alone", "passwd a", "passwd {}", "passwd:"},
        {"view-only alone", "", "viewpasswd v", "viewpasswd:v"},
        {"both set", "", "passwd p viewpasswd v", "passwd:p\nviewpasswd:v"},
        {"both changed, one empty", "passwd p viewpasswd v", "passwd q viewpasswd {}", "viewpasswd:\npasswd:q"},
    };
    for (const Case &c : cases) EXPECT_EQ(requests(c.old_extra, c.new_extra), c.sent) << c.name;
}

// The GUI's socket is for this machine only, and its cookie cannot be
// guessed.
TEST_F(GuiTcl, InfoSocketListensOnLoopbackWithARandomCookie) {
    EXPECT_EQ(tcl("lassign [listen_port] s p; puts [lindex [fconfigure $s -sockname] 0]; "
                  "puts [expr {$p >= 13037 && $p <= 13137}]; close $s"),
              "127.0.0.1\n1");
    std::string out = tcl("puts [random_hex 16]; puts [random_hex 16]");
    ASSERT_EQ(out.size(), 65u) << out;
    EXPECT_NE(out.substr(0, 32), out.substr(33));
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef\n"), std::string::npos) << out;
}

TEST_F(GuiTcl, CustomMenuFile) {
    EXPECT_EQ(tcl("foreach i [parse_custom_menu \"# mine\\n\\n  sep\\naction:ping\\nshared\\nseparator\\n\"] {puts $i}"),
              "sep\naction ping\nremote shared\nsep");
}

TEST_F(GuiTcl, AnswersOfTheServer) {
    EXPECT_EQ(tcl("puts [parse_answer {ans=shared:1,ans=clients:a:b,c:d,aro=display::0,ans=desktop:}]"),
              "shared 1 clients a:b,c:d display :0 desktop {}");
    EXPECT_EQ(tcl("puts [parse_answer {ack=1}]"), "");
    struct Case {
        const char *name, *value, *got;
        int ok;
    } cases[] = {
        {"wait", "50", "wait:50", 1},
        {"wait", "50", "wait:51", 0},
        {"fs", "0.75", "fs:0.750000", 1},
        {"desktop", "x", "desktop:y", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tcl(std::string("puts [value_confirmed ") + c.name + " " + c.value + " " + c.got + "]"),
                  std::to_string(c.ok))
            << c.got;
    }
    EXPECT_EQ(tcl("puts [onoff_word shared 0][onoff_word shared 1] ; puts [onoff_word nobell 0]"), "nosharedshared\nbell");
}

// A stand-in for the program that records its words, and the content of a
// script file it is handed.
std::string recording_prog(const TempDir &dir) {
    std::string p = dir.file("prog",
                             "#!/bin/sh\n"
                             "echo \"$*\" >> " + dir.path() + "/argv\n"
                             "for a in \"$@\"; do case \"$a\" in script:file=*) f=${a#script:file=};"
                             " cat \"$f\" > " + dir.path() + "/script; stat -c %a \"$f\" > " + dir.path() + "/mode;;"
                             " esac; done\n"
                             "echo ack=1\n");
    chmod(p.c_str(), 0700);
    return p;
}

TEST_F(GuiTcl, PasswordsNeverTravelOnACommandLine) {
    std::string prog = recording_prog(dir);
    std::string out = tcl("set PROG " + prog + "; set connect_file /tmp/cf\n"
                          "puts [string trim [run_remote_cmd {-R passwd:s3cret -Q shared}]]\n"
                          "puts [string trim [run_remote_cmd {-R viewpasswd:v1ew}]]");
    EXPECT_EQ(out, "ack=1\nack=1\nack=1");
    std::string argv = read_file(dir.path() + "/argv");
    EXPECT_EQ(argv.find("s3cret"), std::string::npos) << argv;
    EXPECT_EQ(argv.find("v1ew"), std::string::npos) << argv;
    EXPECT_NE(argv.find("-connect /tmp/cf -sync -R script:file=/tmp/tavelo_gui_req"), std::string::npos) << argv;
    EXPECT_NE(argv.find("-connect /tmp/cf -sync -Q shared"), std::string::npos) << argv;
    EXPECT_EQ(read_file(dir.path() + "/script"), "viewpasswd:v1ew");
    EXPECT_EQ(read_file(dir.path() + "/mode"), "600\n");
    // The file is gone once the server has answered.
    size_t at = argv.find("script:file=");
    std::string path = argv.substr(at + 12, argv.find_first_of(" \n", at) - at - 12);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path;

    // What the script format cannot carry is refused, not mangled.
    unlink((dir.path() + "/argv").c_str());
    EXPECT_EQ(tcl("set PROG " + prog + "; set connect_file /tmp/cf\n"
                  "puts [run_remote_cmd {-R passwd:a;b}]; puts $gui_messages"),
              "\n\n{A password with \";\", \"#\" or a line end can only be set over the GUI socket.}");
    EXPECT_NE(access((dir.path() + "/argv").c_str(), F_OK), 0);
    EXPECT_EQ(tcl("puts [request_shown {-R passwd:x}]"), "tavelo ...");
}

TEST_F(GuiTcl, StartCommandPutsPasswordsInAPrivateFile) {
    std::string out = tcl(
        "set option_help [dict create shared x passwd x forever x]\n"
        "remote_word_sets; load_template\n"
        "foreach n [array names item_valued] {set menu_var($n) [expr {$item_valued($n) ? {(unset)} : 0}]}\n"
        "set menu_var(shared) 1; set pw_applied(passwd) top; set pw_applied(viewpasswd) vo\n"
        "set cmd [start_command 1]\n"
        "puts [lrange $cmd 0 3]\n"
        "set f [string range [lindex $cmd end] 3 end]\n"
        "puts [lindex $cmd end-1]; puts [file attributes $f -permissions]\n"
        "set ch [open $f]; puts [read $ch]; close $ch; file delete $f\n"
        "puts [string match *top* $cmd]");
    EXPECT_EQ(out, "tavelo -gui none -shared\n-passwdfile\n00600\ntop\n__BEGIN_VIEWONLY__\nvo\n\n0");
}

TEST_F(GuiTcl, SavedSettingsAreTheOwnersAndHoldNoPassword) {
    std::string rc = dir.file("rc", "old\n");
    chmod(rc.c_str(), 0644);
    std::string out = tcl(
        "set option_help [dict create shared x passwd x viewpasswd x wait x display x]\n"
        "remote_word_sets; load_template\n"
        "set default_var(shared) 0; set default_var(wait) 20\n"
        "set_defaults; set menu_var(shared) 1; set menu_var(passwd) hidden; set pw_applied(passwd) hidden\n"
        "set t [settings_text]\n"
        "write_settings_file " + rc + " $t\n"
        "puts [file attributes " + rc + " -permissions]\n"
        "puts [string match *hidden* $t]\n"
        "foreach l [split $t \\n] {if {[string match *-shared* $l] || [string match *-wait* $l] || [string match *display* $l]} {puts $l}}\n"
        "lassign [load_settings_text $t] n names; puts \"$n $names $menu_var(shared) $menu_var(wait)\"");
    EXPECT_EQ(out,
              "00600\n0\n"
              "#? -display \"\"\n"
              "-shared\t\t# default: off\n"
              "#d -wait 20\n"
              "1 shared 1 20");
    EXPECT_EQ(read_file(rc + "~"), "old\n");
}

// The menus come from the remote-control table: every item of the template
// is the GUI's own, a keyword of the table or an option of the program.
TEST_F(GuiTcl, EveryMenuItemIsAKeywordOrAnOption) {
    // The help as the GUI reads it: the program's -help with the server
    // library's own options.
    std::string out = tcl(
        "set f [open \"|" TAVELO_BINARY " -help 2>@1\"]; set option_help [parse_option_help [read $f]]; catch {close $f}\n"
        "remote_word_sets; load_template\n"
        "set n 0\n"
        "foreach i $item_names {\n"
        "  if {[gui_own $i] || [string first 0 $item_flags($i)] >= 0} continue\n"
        "  incr n\n"
        "  if {![has_remote_help $i] && ![has_option_help $i]} {puts \"neither: $i\"}\n"
        "}\n"
        "puts \"$n items\"");
    EXPECT_EQ(out.find("neither"), std::string::npos) << out;
    EXPECT_GT(atoi(out.c_str()), 200) << out;
    // Attached, an item is usable exactly when the table has its keyword.
    EXPECT_EQ(tcl("remote_word_sets; load_template; set connected_to_tavelo 1; set option_help {}\n"
                  "puts [item_usable shared][item_usable wait][item_usable loop][item_usable start][item_usable ping]\n"
                  "puts [item_usable passwd][set server_icon_mode 1][item_usable passwd]"),
              "11001\n011");
}

}  // namespace
