// The -help, -opts and -license texts and the no-password banner: layout,
// order of the entries, the values filled in, and the exit statuses.
#include "core/help_text.h"

#include <gtest/gtest.h>
#include <rfb/rfb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "support/process.h"
#include "windows/settings.h"

namespace {

// Every documented option word with its placeholder, in the order of the
// help text.
const std::vector<std::string> kHeads = {
    "-display disp",
    "-auth file",
    "-N",
    "-autoport n",
    "-rfbport str",
    "-6",
    "-no6",
    "-noipv6",
    "-noipv4",
    "-reopen",
    "-reflect host:N",
    "-id windowid",
    "-sid windowid",
    "-tag str",
    "-appshare",
    "-clip WxH+X+Y",
    "-flashcmap",
    "-shiftcmap n",
    "-notruecolor",
    "-advertise_truecolor",
    "-visual n",
    "-overlay",
    "-overlay_nocursor",
    "-8to24 [opts]",
    "-24to32",
    "-scale fraction",
    "-geometry WxH",
    "-scale_cursor frac",
    "-viewonly",
    "-shared",
    "-once",
    "-forever",
    "-loop",
    "-timeout n",
    "-sleepin n",
    "-inetd",
    "-tightfilexfer",
    "-ultrafilexfer",
    "-http",
    "-http_ssl",
    "-avahi",
    "-mdns",
    "-zeroconf",
    "-connect string",
    "-connect_or_exit str",
    "-proxy string",
    "-vncconnect",
    "-novncconnect",
    "-allow host1[,host2..]",
    "-localhost",
    "-unixsock str",
    "-unixsockonly str",
    "-listen6 str",
    "-nolookup",
    "-input string",
    "-grabkbd",
    "-grabptr",
    "-ungrabboth",
    "-grabalways",
    "-viewpasswd string",
    "-passwdfile filename",
    "-showrfbauth filename",
    "-usepw",
    "-storepasswd pass file",
    "-nopw",
    "-accept string",
    "-afteraccept string",
    "-gone string",
    "-unixpw [list]",
    "-unixpw_nis [list]",
    "-unixpw_cmd cmd",
    "-find",
    "-finddpy",
    "-listdpy",
    "-findauth [disp]",
    "-create",
    "-divoro",
    "-xvnc",
    "-xvnc_redirect",
    "-divoro_xvfb",
    "-create_xsrv str",
    "-svc",
    "-svc_divoro",
    "-svc_xvnc",
    "-svc_divoro_xvfb",
    "-xdmsvc",
    "-sshxdmsvc",
    "-unixpw_system_greeter",
    "-redirect port",
    "-display WAIT:...",
    "-vencrypt mode",
    "-anontls mode",
    "-sslonly",
    "-dhparams file",
    "-nossl",
    "-ssl [pem]",
    "-ssltimeout n",
    "-sslnofail",
    "-ssldir dir",
    "-sslverify path",
    "-sslCRL path",
    "-sslGenCA [dir]",
    "-sslGenCert type name",
    "-sslEncKey pem",
    "-sslCertInfo pem",
    "-sslDelCert pem",
    "-sslScripts",
    "-stunnel [pem]",
    "-stunnel3  [pem]",
    "-enc cipher:keyfile",
    "-https [port]",
    "-httpsredir [port]",
    "-http_oneport",
    "-ssh user@host:disp",
    "-users list",
    "-noshm",
    "-flipbyteorder",
    "-onetile",
    "-solid [color]",
    "-blackout string",
    "-xinerama",
    "-noxinerama",
    "-xtrap",
    "-xrandr [mode]",
    "-rotate string",
    "-padgeom WxH",
    "-o logfile",
    "-flag file",
    "-rmflag file",
    "-rc filename",
    "-norc",
    "-env VAR=VALUE",
    "-prog /path/to/tavelo",
    "-h, -help",
    "-?, -opts",
    "-V, -version",
    "-license",
    "-dbg",
    "-q, -quiet",
    "-v, -verbose",
    "-bg",
    "-modtweak",
    "-nomodtweak",
    "-xkb",
    "-noxkb",
    "-capslock",
    "-skip_lockkeys",
    "-noskip_lockkeys",
    "-skip_keycodes string",
    "-sloppy_keys",
    "-skip_dups",
    "-noskip_dups",
    "-add_keysyms",
    "-noadd_keysyms",
    "-clear_mods",
    "-clear_keys",
    "-clear_all",
    "-remap string",
    "-norepeat",
    "-repeat",
    "-nofb",
    "-nobell",
    "-nosel",
    "-noprimary",
    "-nosetprimary",
    "-noclipboard",
    "-nosetclipboard",
    "-seldir string",
    "-cursor [mode]",
    "-nocursor",
    "-cursor_drag",
    "-arrow n",
    "-noxfixes",
    "-alphacut n",
    "-alphafrac fraction",
    "-alpharemove",
    "-noalphablend",
    "-nocursorshape",
    "-cursorpos",
    "-nocursorpos",
    "-xwarppointer",
    "-noxwarppointer",
    "-always_inject",
    "-buttonmap string",
    "-nodragging",
    "-ncache n",
    "-ncache_cr",
    "-ncache_no_moveraise",
    "-ncache_no_dtchange",
    "-ncache_no_rootpixmap",
    "-ncache_keep_anims",
    "-ncache_old_wm",
    "-ncache_pad n",
    "-debug_ncache",
    "-wireframe [str]",
    "-nowireframe",
    "-nowireframelocal",
    "-wirecopyrect mode",
    "-nowirecopyrect",
    "-debug_wireframe",
    "-scrollcopyrect mode",
    "-noscrollcopyrect",
    "-scr_area n",
    "-scr_skip list",
    "-scr_inc list",
    "-scr_keys list",
    "-scr_term list",
    "-scr_keyrepeat lo-hi",
    "-scr_parms string",
    "-fixscreen string",
    "-debug_scroll",
    "-noxrecord",
    "-grab_buster",
    "-nograb_buster",
    "-debug_grabs",
    "-debug_sel",
    "-pointer_mode n",
    "-input_skip n",
    "-allinput",
    "-input_eagerly",
    "-speeds rd,bw,lat",
    "-wmdt string",
    "-debug_pointer",
    "-debug_keyboard",
    "-defer time",
    "-wait time",
    "-extra_fbur n",
    "-wait_ui factor",
    "-setdefer n",
    "-nowait_bog",
    "-slow_fb time",
    "-xrefresh time",
    "-nap",
    "-nonap",
    "-sb time",
    "-readtimeout n",
    "-ping n",
    "-nofbpm",
    "-fbpm",
    "-nodpms",
    "-dpms",
    "-forcedpms",
    "-clientdpms",
    "-noserverdpms",
    "-noultraext",
    "-chatwindow",
    "-noxdamage",
    "-xd_area A",
    "-xd_mem f",
    "-sigpipe string",
    "-threads",
    "-nothreads",
    "-fs f",
    "-gaps n",
    "-grow n",
    "-fuzz n",
    "-debug_tiles",
    "-snapfb",
    "-rawfb string",
    "-freqtab file",
    "-pipeinput cmd",
    "-macnodim",
    "-macnosleep",
    "-macnosaver",
    "-macnowait",
    "-macwheel n",
    "-macnoswap",
    "-macnoresize",
    "-maciconanim n",
    "-macmenu",
    "-macuskbd",
    "-macnoopengl",
    "-macnorawfb",
    "-gui [gui-opts]",
    "-remote command",
    "-query variable",
    "-QD variable",
    "-sync",
    "-query_retries str",
    "-remote_prefix str",
    "-noremote",
    "-yesremote",
    "-unsafe",
    "-safer",
    "-privremote",
    "-nocmds",
    "-allowedcmds list",
    "-deny_all",
};

// Splits on newlines with getline, so a final newline adds no empty line while a blank line before
// it does count: "a\n\n" gives "a" and "". Empty text gives an empty vector, which is why callers
// check the size before they index.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller for
// whom the difference matters has to check for that itself, as the README test does.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// WEXITSTATUS lies between 0 and 255, so the initial -1 cannot be mistaken for a real exit. It
// also stays in place when fork or waitpid fails.
struct ChildRun {
    int status = -1;   // exit status, -1 when killed
    std::string out, err;
};

// Runs fn in a forked child with standard output and error in files, so
// that functions which end the process can be checked.
ChildRun run_in_child(const std::function<void()> &fn) {
    // The child leaves through _exit or from inside fn, neither of which unwinds this frame, so
    // the destructor of dir runs in the parent alone, after both files have been read.
    TempDir dir;
    std::string out_path = dir.path() + "/out", err_path = dir.path() + "/err";
    // Text still in the stdio buffers would be copied into the child by fork and written a second
    // time when freopen closes the old streams there, so both streams are emptied first.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Both streams are redirected before fn runs, so everything it prints through stdio lands
        // in the files. If that fails the child ends with 99, which differs from the 0 or 1 that
        // the status checks in these tests expect.
        if (!freopen(out_path.c_str(), "w", stdout) || !freopen(err_path.c_str(), "w", stderr)) _exit(99);
        fn();
        // Streams that go to files are fully buffered and _exit does not flush them, so output
        // would be lost without these calls. When fn ends the process with exit instead, exit does
        // the flushing and these lines are not reached.
        fflush(stdout);
        fflush(stderr);
        // Using _exit keeps the child from returning into the test runner or running its exit
        // handlers. Status 0 therefore means that fn came back, so a test that expects 1 also
        // shows that fn ended the process by itself.
        _exit(0);
    }
    ChildRun run;
    int status = 0;
    // The conditions are tested from left to right: fork must have succeeded, the child must have
    // been collected, and it must have exited rather than died from a signal. Otherwise status
    // keeps its -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    // Read only after waitpid, when the child can write no more, so both files are complete.
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

// The lines of the Options: section, from the first entry to the blank
// line after the last one.
std::vector<std::string> option_lines(const std::string &help) {
    size_t begin = help.find("\nOptions:\n\n");
    // The last entry's blank line, the empty line the tail begins with,
    // and one more blank line stand before the LibVNCServer heading.
    size_t end = help.find("\n\n\n\nThese options are passed to LibVNCServer:");
    // This check has to come before begin is moved, since adding to npos would wrap round to a
    // small, valid-looking offset. An empty result makes the layout test stop and makes entry_of
    // return an empty string.
    if (begin == std::string::npos || end == std::string::npos) return {};
    begin += strlen("\nOptions:\n\n");
    // end points at the newline that closes the last entry's text, so the two extra characters
    // keep that newline and the one of the blank line after it. "last text\n\n" then splits into
    // "last text" and "", and the layout test sees the last entry closed like the others.
    return lines_of(help.substr(begin, end + 2 - begin));
}

// The option entry whose head line starts with head, as one string.
std::string entry_of(const std::string &help, const std::string &head) {
    // Collects from the first matching head line up to the next blank line. Where several heads
    // share one entry, those above the matching one are left out. An unknown head gives an empty
    // string.
    std::vector<std::string> lines = option_lines(help);
    std::string entry;
    bool in = false;
    for (const std::string &line : lines) {
        // The character after head must be a blank or the end of the line, so that "-http" does
        // not pick "-http_ssl" or "-https [port]", and "-svc" does not pick "-svc_divoro".
        if (!in && line.compare(0, head.size(), head) == 0 &&
            (line.size() == head.size() || line[head.size()] == ' ')) in = true;
        if (in && line.empty()) break;
        if (in) entry += line + "\n";
    }
    return entry;
}

// The entry with its line breaks and indents turned into single blanks.
std::string flattened(const std::string &text) {
    // A newline followed by the 23-blank indent collapses to one blank, so "refused\n" plus the
    // indent plus "while" becomes "refused while". Expected phrases can then be written on one
    // line wherever the help text happens to wrap. Blanks at the very start are dropped, but one
    // at the end stays.
    std::string out;
    for (char ch : text) {
        if (ch == '\n' || ch == ' ') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
    }
    return out;
}

TEST(HelpText, HeaderNamesTheVersion) {
    std::vector<std::string> lines = lines_of(help_text());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], std::string("tavelo: allow VNC connections to a live desktop. ") + lastmod);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "(type \"tavelo -opts\" to just list the options.)");
}

TEST(HelpText, EveryConversionIsFilled) {
    // Pins the count, so a change in the number of filled-in values has to be matched here.
    EXPECT_EQ(help_conversion_count(), 46);
    std::string help = help_text();
    // Looks for the four conversion forms in the finished text. As a consequence, no entry can
    // show one of these sequences literally, for instance when describing a format.
    for (const char *left : {"%s", "%d", "%.2f", "%.1f"}) EXPECT_EQ(help.find(left), std::string::npos) << left;
}

// Each head line: the head padded to 23 columns and the description from
// column 24 (or the head alone, when a word shares the next line's entry);
// each further line of an entry is indented by 23 blanks; one blank line
// ends every entry; no line is wider than 79 columns.
TEST(HelpText, EntriesAreLaidOutInColumns) {
    std::string help = help_text();
    std::vector<std::string> lines = option_lines(help);
    ASSERT_FALSE(lines.empty());
    std::vector<std::string> heads;
    // The two flags follow the position within an entry: entry_open is set by a head line,
    // described by the first line that carries description text. A blank line needs both and
    // clears both, so two blank lines in a row, or a head without any description, are reported.
    bool entry_open = false, described = false;
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::string &line = lines[k];
        SCOPED_TRACE("line " + std::to_string(k) + ": \"" + line + "\"");
        EXPECT_LE(line.size(), 79u);
        if (line.empty()) {
            EXPECT_TRUE(entry_open && described) << "blank line outside an entry";
            entry_open = described = false;
            continue;
        }
        // A head may follow other heads of the same entry, but not once the description has begun.
        // An entry thus has the form heads, description, continuation lines, blank line.
        if (line[0] == '-') {
            EXPECT_FALSE(described) << "head line after the description began";
            entry_open = true;
            // A description starts at index 23, so a line that has one is at least 24 characters
            // long; anything shorter is a bare head. described stays false here, which lets the
            // next head line join the same entry.
            if (line.size() <= 23) {   // a word that shares the next line's entry
                EXPECT_NE(line.back(), ' ') << "trailing blanks";
                heads.push_back(line);
                continue;
            }
            EXPECT_NE(line[23], ' ') << "description does not start in column 24";
            EXPECT_EQ(line[22], ' ') << "head runs into the description";
            std::string head = line.substr(0, 23);
            // Cuts the padding off the head. For "-shared" the last non-blank is at index 6, so
            // everything from index 7 goes. The line starts with a dash, so a non-blank character
            // is always found.
            head.erase(head.find_last_not_of(' ') + 1);
            EXPECT_LE(head.size(), 22u);
            heads.push_back(head);
            described = true;
            continue;
        }
        EXPECT_TRUE(described) << "continuation line before any description";
        // Stops the test when the line is too short, since the checks below look at the indent and
        // at the character in column 24.
        ASSERT_GT(line.size(), 23u);
        EXPECT_EQ(line.substr(0, 23), std::string(23, ' '));
        EXPECT_NE(line[23], ' ');
    }
    EXPECT_FALSE(entry_open) << "the last entry is not followed by a blank line";
    // Compares spelling, placeholders and order all at once. An option that is added, renamed or
    // moved in the help text needs the same change in kHeads, which the -opts test uses as well.
    EXPECT_EQ(heads, kHeads);
}

// What an entry says of this build: what -shared changes, and the options
// whose subsystem is not built yet.
struct SaysCase {
    const char *head;
    const char *says;     // must appear in the entry
    const char *not_says; // must not, or nullptr
};

// The full stop matters: the sentence built by stops_with has a colon at that place, so this
// constant does not match the entries of options that stop start-up.
const char kNotBuilt[] = "Not available in this build.";

// For "-svc" this gives: Not available in this build: start-up stops with "-svc is not available
// in this build" and status 1. The word appears inside the quoted message, so an entry copied from
// another option without changing the name is caught.
std::string stops_with(const std::string &word) {
    return "Not available in this build: start-up stops with \"" + word +
           " is not available in this build\" and status 1.";
}

TEST(HelpText, EntriesSayWhatThisBuildDoes) {
    const std::vector<SaysCase> cases = {
        {"-shared", "Without it a second viewer is refused while one is connected.",
         "disconnects the one before it"},
        {"-display disp", "the console is served unless -rawfb or -reflect names another source",
         "so give -rawfb"},
        {"-unixpw_system_greeter", "server list has an XDMCP item", kNotBuilt},
        {"-find", "No DISPLAY found.", kNotBuilt},
        {"-finddpy", "opens no X display", kNotBuilt},
        {"-listdpy", "opens no X display", kNotBuilt},
        {"-findauth [disp]", "opens no X display", kNotBuilt},
        {"-create", "No DISPLAY found.", kNotBuilt},
        {"-svc", "start-up stops with", nullptr},
        {"-sshxdmsvc", "which this build does not serve", kNotBuilt},
        {"-redirect port", "another VNC server", kNotBuilt},
        {"-display WAIT:...", "No DISPLAY found.", kNotBuilt},
        {"-gui [gui-opts]", "built from the remote-control commands", kNotBuilt},
        {"-remote command", "The commands are listed below.", "cannot be changed at run time"},
        {"-accept string", "a popup refuses the viewer", nullptr},
        {"-http", "No Java viewer ships with this build.", nullptr},
        // What works is not marked.
        {"-unixpw [list]", "login prompt drawn in the framebuffer", kNotBuilt},
        {"-unixpw_nis [list]", "crypt(3) password entry", kNotBuilt},
        {"-unixpw_cmd cmd", "exits 0 to accept", kNotBuilt},
        {"-users list", "Switch to another user", kNotBuilt},
        {"-ssh user@host:disp", "reverse ssh tunnel", kNotBuilt},
        {"-passwdfile filename", "Read the VNC passwords", kNotBuilt},
        {"-nossl", "Switch off -ssl", kNotBuilt},
        {"-ssl [pem]", "a TLS process of its own", kNotBuilt},
        {"-sslonly", "the viewer must start TLS right away", kNotBuilt},
        {"-sslverify path", "Verify the viewers' certificates", kNotBuilt},
        {"-sslCRL path", "revocation list", kNotBuilt},
        {"-https [port]", "serve HTTPS", kNotBuilt},
        {"-httpsredir [port]", "the applet connects to", kNotBuilt},
        {"-http_ssl", "speaks SSL", kNotBuilt},
        {"-sslGenCA [dir]", "exit with the status", kNotBuilt},
        {"-sslGenCert type name", "clients/name.pem", kNotBuilt},
        {"-sslEncKey pem", "kept after the key", kNotBuilt},
        {"-sslCertInfo pem", "HASHON", kNotBuilt},
        {"-sslDelCert pem", "asking for each", kNotBuilt},
        {"-sslScripts", "Print the scripts", kNotBuilt},
        {"-stunnel [pem]", "the server ends when stunnel dies", kNotBuilt},
        {"-stunnel3  [pem]", "a configuration file for later versions", kNotBuilt},
        {"-enc cipher:keyfile", "", kNotBuilt},
        {"-query variable", "print the answer", kNotBuilt},
        {"-QD variable", "built-in default values", kNotBuilt},
        {"-sync", "carried out the command", kNotBuilt},
        {"-remote_prefix str", "remote-control command", kNotBuilt},
    };
    // One copy serves all rows, because nothing in this test changes a setting between them.
    const std::string help = help_text();
    for (const SaysCase &c : cases) {
        std::string entry = flattened(entry_of(help, c.head));
        EXPECT_NE(entry.find(c.says), std::string::npos) << c.head << " wants \"" << c.says << "\" in:\n" << entry;
        // The phrase is searched in the one entry alone, so the same words in a neighbouring entry
        // do no harm. Rows with nullptr skip this half.
        if (c.not_says) EXPECT_EQ(entry.find(c.not_says), std::string::npos) << c.head << ": " << entry;
    }
}

// The options that guard access or promise encryption stop start-up until
// their subsystem is built; their entries say so with the same words.
TEST(HelpText, RefusedOptionsNameTheirRefusal) {
    const struct {
        const char *head, *word;
    } rows[] = {
        {"-svc", "-svc"},
        {"-svc_divoro", "-svc_divoro"},
        {"-svc_xvnc", "-svc_xvnc"},
        {"-svc_divoro_xvfb", "-svc_divoro_xvfb"},
        {"-xdmsvc", "-xdmsvc"},
    };
    const std::string help = help_text();
    for (const auto &r : rows) {
        // Flattened first, since the refusal sentence is longer than the description column and
        // has to wrap.
        std::string entry = flattened(entry_of(help, r.head));
        EXPECT_NE(entry.find(stops_with(r.word)), std::string::npos) << r.head << " in:\n" << entry;
    }
}

// The introduction shows how this build is used and recommends only what
// works in it.
TEST(HelpText, IntroductionFitsThisBuild) {
    const std::string help = help_text();
    // Cut off above the Options: heading, so that a phrase in an option entry can neither satisfy
    // the first list below nor trip the second.
    const std::string intro = help.substr(0, help.find("\nOptions:\n"));
    // This text is not flattened. The newlines and three-blank indents inside the phrases are part
    // of the match, so wrapping the introduction differently means changing these strings too.
    for (const char *shown : {"\n       tavelo\n", "tavelo -rawfb map:", "tavelo -reflect ",
                              "a second viewer is refused", "'tavelo -localhost'",
                              "-ssl and\n   -stunnel options encrypt it with TLS"}) {
        EXPECT_NE(intro.find(shown), std::string::npos) << shown;
    }
    for (const char *gone : {"-display :0", "disconnects the\n   one before it", "the -ssl options for",
                             "-stunnel options are not available"}) {
        EXPECT_EQ(intro.find(gone), std::string::npos) << gone;
    }
}

// The README sections that the introduction and the no-password banner
// send the reader to.
std::string readme() {
    // Takes what stands before the last "/tests/" in the path the compiler was given:
    // "/src/tests/unit/help_text_test.cpp" leads to "/src/README.md". The path needs a directory
    // in front of tests, and the source tree must be present when the test runs; otherwise the
    // text comes back empty.
    std::string here = __FILE__;
    return slurp(here.substr(0, here.rfind("/tests/")) + "/README.md");
}

// Returns the quoted names that follow the word section, in order of appearance and with repeats
// kept. The text section "Passwords" yields Passwords.
std::vector<std::string> sections_named(const std::string &text) {
    std::vector<std::string> names;
    const std::string mark = "section \"";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        size_t begin = at + mark.size();
        names.push_back(text.substr(begin, text.find('"', begin) - begin));
    }
    return names;
}

TEST(HelpText, NamedReadmeSectionsExist) {
    const std::string doc = readme();
    ASSERT_FALSE(doc.empty());
    // The settings are assigned inside the child, so the parent's copies keep their values and
    // nothing has to be restored. With inetd and quiet both 0 the banner is printed in full,
    // including the part that names the README sections.
    ChildRun banner = run_in_child([] {
        inetd = 0;
        quiet = 0;
        nopassword_warning_msg(1);
    });
    std::vector<std::string> from_help = sections_named(help_text());
    std::vector<std::string> from_banner = sections_named(banner.err);
    // Sorting makes the order of mention irrelevant, but repeats still count: naming one section
    // twice in either text makes its list longer than wanted. The wanted list has to be kept in
    // sorted order as well.
    std::sort(from_help.begin(), from_help.end());
    std::sort(from_banner.begin(), from_banner.end());
    const std::vector<std::string> wanted = {"Encryption with TLS", "Passwords",
                                             "Tunnelling through ssh"};
    EXPECT_EQ(from_help, wanted);
    EXPECT_EQ(from_banner, wanted);
    for (const std::string &name : wanted) {
        // The newlines on both sides require a whole second-level heading, so a longer heading
        // that merely begins with the name does not pass.
        EXPECT_NE(doc.find("\n## " + name + "\n"), std::string::npos) << name;
    }
}

TEST(HelpText, TailIntroducesLibVNCServerOptions) {
    std::string help = help_text();
    const std::string tail = "-deny_all";
    // The leading newline ties the match to the start of a line, and rfind takes the last one, so
    // a mention of the option inside other text is not used.
    size_t last = help.rfind("\n" + tail);
    ASSERT_NE(last, std::string::npos);
    size_t end = help.find("\n\n", last + 1);
    ASSERT_NE(end, std::string::npos);
    // Compares everything up to the end of the text, so nothing may follow the blank line after
    // the heading. The four newlines in front are the same ones that option_lines searches for.
    EXPECT_EQ(help.substr(end), "\n\n\n\nThese options are passed to LibVNCServer:\n\n");
}

// Settings changed before the text is made show in their entries.
struct ValueCase {
    const char *head;
    std::function<void()> set;
    const char *expect;
};

TEST(HelpText, EntriesShowCurrentValues) {
    // These settings are globals shared with other tests in the same process. A row that changes
    // another one needs a save here and a restore at the end.
    const int saved_wait = waitms, saved_rcw = rfbMaxClientWait, saved_remote = accept_remote_cmds;
    const int saved_repeat = no_autorepeat, saved_threads = use_threads, saved_shared = shared;
    const int saved_defer = defer_update, saved_pointer_mode = pointer_mode;
    const int saved_arrow = alt_arrow, saved_wireframe = wireframe;
    // Saves the pointer, not the characters. That is enough because the row concerned only points
    // the setting at nullptr and does not touch the string.
    char *saved_skip = scroll_skip_str0;
    const double saved_wait_ui = wait_ui, saved_xd_mem = xdamage_memory;
    const ValueCase cases[] = {
        {"-wait time", [] { waitms = 50; }, "(default 50)"},
        {"-wait time", [] { waitms = 20; }, "(default 20)"},
        {"-wait_ui factor", [] { wait_ui = 3.5; }, "(default 3.50)"},
        {"-readtimeout n", [] { rfbMaxClientWait = 5000; }, "(default 5)"},
        {"-noremote", [] { accept_remote_cmds = 0; }, "(default -noremote)"},
        {"-noremote", [] { accept_remote_cmds = 1; }, "(default -yesremote)"},
        {"-norepeat", [] { no_autorepeat = 1; }, "(default -norepeat)"},
        {"-threads", [] { use_threads = 1; }, "(default -threads)"},
        {"-shared", [] { shared = 1; }, "(default on)"},
        {"-scr_skip list", [] { scroll_skip_str0 = nullptr; }, "\"(empty)\""},
        {"-defer time", [] { defer_update = 33; }, "(default 33)"},
        {"-wait time", [] {}, "(default 20)"},
        // Entries with two values: each lands in its own place.
        {"-pointer_mode n", [] { pointer_mode = 3; }, "from 1 to 4 (default 3)"},
        {"-arrow n", [] { alt_arrow = 1; }, "from 1 to 6 (default 1)"},
        {"-xd_mem f", [] { xdamage_memory = 1.0; }, "f times 32 polls (default 1.0)"},
        {"-wireframe [str]", [] { wireframe = 1; },
         "(default -wireframe). str tunes it: colour,width,shade,sizes,mode,timings (default "
         "\"0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125\")"},
    };
    // The rows run in order and their changes add up. The later "-wait time" row sets nothing and
    // still expects 20, left by the second row, which shows that the other settings do not leak
    // into that entry. The "-readtimeout n" row sets 5000 and expects 5, as the setting is in
    // milliseconds and the entry in seconds.
    for (const ValueCase &c : cases) {
        c.set();
        // The text is built again for each row, because a copy made earlier would still show the
        // old values.
        std::string entry = flattened(entry_of(help_text(), c.head));
        EXPECT_NE(entry.find(c.expect), std::string::npos) << c.head << " wants " << c.expect << " in:\n"
                                                           << entry;
    }
    // The loop uses EXPECT, which carries on after a mismatch, so these restores are reached even
    // when a row fails. An ASSERT in the loop would return early and leave changed settings behind
    // for other tests.
    waitms = saved_wait;
    rfbMaxClientWait = saved_rcw;
    accept_remote_cmds = saved_remote;
    no_autorepeat = saved_repeat;
    use_threads = saved_threads;
    shared = saved_shared;
    scroll_skip_str0 = saved_skip;
    wait_ui = saved_wait_ui;
    defer_update = saved_defer;
    pointer_mode = saved_pointer_mode;
    alt_arrow = saved_arrow;
    wireframe = saved_wireframe;
    xdamage_memory = saved_xd_mem;
}

TEST(PrintHelp, FullTextThenLibVNCServerUsageOnStandardOutput) {
    // Runs in a child because print_help ends the process. The child starts as a copy of this
    // process with the same settings, so the help_text() built here can be compared with its
    // output.
    ChildRun run = run_in_child([] { print_help(0); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    // Must stop the test on a mismatch: with output shorter than the help text, the substr below
    // would throw.
    ASSERT_EQ(run.out.compare(0, help_text().size(), help_text()), 0);
    std::string usage = run.out.substr(help_text().size());
    // Only the remainder after the help text is searched, since "-rfbport" also appears among
    // tavelo's own options and would be found there regardless.
    EXPECT_NE(usage.find("-rfbport"), std::string::npos) << usage;
}

// Three names to a line, each in a 23-column field after two blanks, then
// LibVNCServer's own options.
TEST(PrintHelp, OptsListsTheHeadsThreeToALine) {
    ChildRun run = run_in_child([] { print_help(1); });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    const std::string intro =
        std::string("tavelo: allow VNC connections to a live desktop. ") + lastmod + "\n\ntavelo options:\n";
    ASSERT_EQ(run.out.compare(0, intro.size(), intro), 0) << run.out.substr(0, 200);
    // The first newline of the mark ends the last row and the second makes the blank line, so the
    // range taken below holds the rows alone, with no empty line at its end.
    size_t end = run.out.find("\n\nLibVNCServer options:\n");
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> names;
    for (const std::string &line : lines_of(run.out.substr(intro.size(), end - intro.size()))) {
        SCOPED_TRACE(line);
        // Each row is three fields of 25 characters, two blanks plus 23 columns, with trailing
        // padding kept. The 288 names fill 96 rows exactly; a count that is not a multiple of
        // three would leave an incomplete last row, which this loop does not expect.
        ASSERT_EQ(line.size(), 3u * 25u);
        for (size_t k = 0; k < 3; ++k) {
            std::string field = line.substr(k * 25, 25);
            ASSERT_EQ(field.substr(0, 2), "  ");
            // The trailing padding goes first and the two leading blanks after it, so "  -N" with
            // 21 blanks behind it becomes "-N". Blanks inside a name, as in "-display disp", are
            // kept.
            field.erase(field.find_last_not_of(' ') + 1);
            names.push_back(field.substr(2));
        }
    }
    EXPECT_EQ(names.size(), 288u);
    EXPECT_EQ(names, kHeads);
    // Searched from the LibVNCServer heading onwards, because the list above it already contains
    // "-rfbport str".
    std::string after = run.out.substr(end);
    EXPECT_NE(after.find("-rfbport"), std::string::npos);
    EXPECT_EQ(after.back(), '\n');
}

TEST(PrintLicense, NamesTavaloAndTheGplAndExits1) {
    // The output is searched as printed, so each phrase below has to stand on a single line of the
    // licence text.
    ChildRun run = run_in_child([] { print_license(); });
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("tavelo is free software"), std::string::npos);
    EXPECT_NE(run.out.find("GNU General Public License"), std::string::npos);
    EXPECT_NE(run.out.find("either version 2 of the License, or"), std::string::npos);
    EXPECT_NE(run.out.find("WITHOUT ANY WARRANTY"), std::string::npos);
    EXPECT_NE(run.out.find(lastmod), std::string::npos);
}

const std::string kRule(63, '#');
// One "#", 61 "@" and one "#" make 63 characters, the width of kRule.
const std::string kFrame = "#" + std::string(61, '@') + "#";

// Two border characters, 59 for the text and two more make 63. The text may be at most 59
// characters long: for a longer one the unsigned subtraction wraps to a huge count and the string
// constructor throws, which would happen while the tables below are being initialised.
std::string boxed(const std::string &text) { return "#@" + text + std::string(59 - text.size(), ' ') + "@#"; }

// Built at start-up from kRule and kFrame, which must stay defined above it, as objects in one
// source file are initialised in order of definition. No rule closes the box here, because what
// follows depends on the mode.
const std::vector<std::string> kWarningBox = {
    kRule,
    kFrame,
    boxed(""),
    boxed("  **  WARNING  **  WARNING  **  WARNING  **  WARNING  **"),
    boxed(""),
    boxed("        YOU ARE RUNNING TAVELO WITHOUT A PASSWORD!!"),
    boxed(""),
    boxed("  This means anyone with network access to this computer"),
    boxed("  may be able to view and control your desktop."),
    boxed(""),
    boxed(" >>> If you did not mean to do this Press CTRL-C now!! <<<"),
    boxed(""),
    kFrame,
};

// The last six lines of the full banner. The quiet banner leaves them out and ends with a rule and
// a blank line instead.
const std::vector<std::string> kClosing = {
    boxed(""),
    boxed("  To disable this warning use the -nopw option, or put"),
    boxed("  'nopw' on a line in your ~/.tavelorc file."),
    boxed(""),
    kFrame,
    kRule,
};

// inetd and quiet are settings assigned in the child, while localhost is passed as the argument of
// the call.
struct BannerCase {
    const char *name;
    int inetd, quiet, localhost;
};

TEST(NoPasswordBanner, LayoutByMode) {
    const BannerCase cases[] = {
        {"full", 0, 0, 0},
        {"full with -localhost", 0, 0, 1},
        {"quiet", 0, 1, 0},
        {"quiet with -localhost", 0, 1, 1},
        {"inetd", 1, 0, 1},
    };
    for (const BannerCase &c : cases) {
        SCOPED_TRACE(c.name);
        ChildRun run = run_in_child([&c] {
            inetd = c.inetd;
            quiet = c.quiet;
            nopassword_warning_msg(c.localhost);
        });
        // Status 0 shows that the function returned to run_in_child: the banner warns but does not
        // end the process.
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        // In inetd mode nothing at all may be printed, on either stream, even though this row also
        // passes localhost as 1.
        if (c.inetd) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        std::vector<std::string> lines = lines_of(run.err);
        // Guards the iterator range below, and also the one that takes the closing lines from the
        // end, since the warning box has 13 lines and the closing part only six.
        ASSERT_GE(lines.size(), kWarningBox.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + kWarningBox.size()), kWarningBox);
        if (c.quiet) {
            EXPECT_EQ(run.err.substr(run.err.size() - kRule.size() - 2), kRule + "\n\n");
            // The 13 box lines, the rule and one empty line make 15. The second newline after the
            // rule is what lines_of returns as that empty line.
            EXPECT_EQ(lines.size(), kWarningBox.size() + 2);
            continue;
        }
        for (const std::string &line : lines) {
            SCOPED_TRACE(line);
            EXPECT_EQ(line.size(), 63u);
            // Only the full-width rule lacks the "#@" and "@#" borders. kFrame needs no exception,
            // because it starts and ends with the same two pairs.
            if (line != kRule) {
                EXPECT_EQ(line.substr(0, 2), "#@");
                EXPECT_EQ(line.substr(61), "@#");
            }
        }
        EXPECT_EQ(std::vector<std::string>(lines.end() - kClosing.size(), lines.end()), kClosing);
        EXPECT_NE(run.err.find("tavelo -storepasswd password /path/to/passfile"), std::string::npos);
        EXPECT_NE(run.err.find("  tunnelling via ssh(1): start tavelo with -localhost"), std::string::npos);
        EXPECT_EQ(run.err.find("Or using the tavelo SSL options"), std::string::npos);
        // Compares two truth values, so the check works both ways: the sentence must be there when
        // localhost is set and must be missing when it is not.
        EXPECT_EQ(run.err.find("You are using the -localhost option") != std::string::npos, c.localhost != 0);
    }
}

TEST(XOpenDisplayFail, NamesTheDisplayAndGivesTips) {
    // The message goes to standard error alone, with the display name quoted exactly as passed.
    // The exit status is not checked here, so the test does not settle whether the function
    // returns or ends the process.
    ChildRun run = run_in_child([] { xopen_display_fail_message(":7"); });
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines = lines_of(run.err);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "*** tavelo was unable to open the X DISPLAY: \":7\", it cannot continue.");
    EXPECT_EQ(lines[2], "*** There may be \"Xlib:\" error messages above with details about the failure.");
    EXPECT_NE(run.err.find("Some tips and guidelines:"), std::string::npos);
    EXPECT_NE(run.err.find("-auth guess"), std::string::npos);
}

}  // namespace
