// The served console's clipboard and power settings through the stand-in:
// a bare tavelo with a control directory and a LibVNCClient viewer.
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/server_messages.h"

namespace {

// The stream is opened and closed on each call, so the line is in the file when the call returns.
// Append mode keeps the earlier commands and creates the file on the first one.
void append(const std::string &path, const std::string &line) {
    std::ofstream f(path, std::ios::app);
    f << line << "\n";
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string hex(const std::string &bytes) {
    std::string out;
    char b[3];
    // The loop variable is unsigned so that bytes from 0x80 up are not sign-extended: 0xc3 gives
    // "c3", where a negative int would print as "ffffffc3" and be cut to "ff".
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// The address of this constant is the key under which a ClipViewer is stored in its rfbClient; the
// value plays no part.
const int kTag = 0xc11b;
void quiet(const char *, ...) {}

// A viewer that keeps the cut texts the server sends it.
class ClipViewer {
public:
    explicit ClipViewer(int port) {
        // These two log hooks are globals of LibVNCClient, so they silence the other clients of
        // this process too.
        rfbClientLog = quiet;
        rfbClientErr = quiet;
        cl_ = rfbGetClient(8, 3, 4);
        cl_->appData.encodingsString = "raw";
        // The name is a heap copy because rfbClientCleanup frees serverHost; a string literal
        // there would be handed to free.
        cl_->serverHost = strdup("127.0.0.1");
        cl_->serverPort = port;
        // Stored before the connection is made, so the callback below finds its object from the
        // first message on. The client keeps a raw pointer, so the viewer must stay at one address
        // while connected.
        rfbClientSetClientData(cl_, (void *)&kTag, this);
        cl_->GotXCutText = [](rfbClient *c, const char *text, int len) {
            static_cast<ClipViewer *>(rfbClientGetClientData(c, (void *)&kTag))
                ->texts.emplace_back(text, static_cast<size_t>(len));
        };
        // rfbInitClient cleans up the client itself when it fails. Dropping the pointer keeps the
        // destructor from freeing it a second time and makes ok() false.
        if (!rfbInitClient(cl_, nullptr, nullptr)) cl_ = nullptr;
    }
    ~ClipViewer() {
        if (cl_) rfbClientCleanup(cl_);
    }
    bool ok() const { return cl_ != nullptr; }
    rfbClient *client() { return cl_; }
    template <class Pred> bool pump_until(Pred pred, double seconds) {
        return pump_server_until(cl_, pred, seconds);
    }
    std::vector<std::string> texts;

private:
    rfbClient *cl_ = nullptr;
};

struct Console {
    TempDir dir;
    int port = free_loopback_port();
    std::string commands = dir.path() + "/commands";
    std::unique_ptr<TaveloProcess> proc;
    explicit Console(const std::vector<std::string> &extra, const std::vector<std::string> &setup = {},
                     const std::string &home = "") {
        // The screen size and the setup commands are written before the process is created, so
        // they are already there when the server starts.
        append(commands, "size 160 120");
        for (const std::string &l : setup) append(commands, l);
        std::vector<std::string> a = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                      "-forever", "-nopw"};
        a.insert(a.end(), extra.begin(), extra.end());
        TaveloProcess::Options o;
        o.env["TAVELO_STANDIN_DIR"] = dir.path();
        o.home = home;
        proc = std::make_unique<TaveloProcess>(a, o);
    }
    // The newline is part of the text waited for: without it, PORT=5900 would also match a line
    // saying PORT=59001.
    bool ready() { return proc->wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0); }
    std::string file(const char *name) const { return dir.path() + "/" + name; }
};

TEST(MacConsoleServices, ConsoleCopyReachesTheViewerInTheCodePage) {
    Console c({});
    ASSERT_TRUE(c.ready()) << c.proc->err();
    ClipViewer v(c.port);
    ASSERT_TRUE(v.ok()) << c.proc->err();
    // The predicate is never true, so this serves the connection for a fixed half second; the
    // clear that follows leaves just the texts that arrive later.
    v.pump_until([] { return false; }, 0.5);   // whatever the pasteboard held at start
    v.texts.clear();
    append(c.commands, "paste " + hex("copied on the Mac \xc3\xa9 \xe2\x82\xac"));
    ASSERT_TRUE(v.pump_until([&] { return !v.texts.empty(); }, 10.0)) << c.proc->err();
    // The pasteboard text is UTF-8 and the viewer gets one byte per character: c3 a9 becomes e9,
    // and e2 82 ac becomes 80. Comparing the whole list also catches a text delivered twice.
    EXPECT_EQ(v.texts, std::vector<std::string>{"copied on the Mac \xe9 \x80"});
}

TEST(MacConsoleServices, ViewerPasteLandsOnThePasteboardAndIsNotEchoed) {
    Console c({});
    ASSERT_TRUE(c.ready()) << c.proc->err();
    ClipViewer v(c.port);
    ASSERT_TRUE(v.ok()) << c.proc->err();
    v.pump_until([] { return false; }, 0.5);
    v.texts.clear();

    std::string text = "na\xefve \x80";   // cp1252: i diaeresis, euro sign
    SendClientCutText(v.client(), &text[0], static_cast<int>(text.size()));
    EXPECT_TRUE(v.pump_until(
        [&] { return slurp(c.file("pasteboard")) == "na\xc3\xafve \xe2\x82\xac"; }, 10.0))
        << slurp(c.file("pasteboard")) << c.proc->err();
    // An absence can't be waited for, so the viewer is served for a full second before the list is
    // checked.
    v.pump_until([] { return false; }, 1.0);   // several pasteboard polls
    EXPECT_TRUE(v.texts.empty()) << "the viewer's own text came back";

    // The same text copied on the console afterwards is a new copy.
    append(c.commands, "paste " + hex("na\xc3\xafve \xe2\x82\xac"));
    // Holding back the echo must not turn into ignoring this text for good: the same bytes, now
    // copied on the console, have to arrive.
    ASSERT_TRUE(v.pump_until([&] { return !v.texts.empty(); }, 10.0)) << c.proc->err();
    EXPECT_EQ(v.texts, std::vector<std::string>{text});
}

TEST(MacConsoleServices, DimAndSleepAreHeldOffWhileServingAndPutBackAtExit) {
    Console c({"-macnodim", "-macnosleep"}, {"power dim 10", "power sleep 30"});
    ASSERT_TRUE(c.ready()) << c.proc->err();
    // Read as soon as the port is announced, so both timers must be at 0 by then. The setup gave
    // them 10 and 30, the values looked for again after the exit.
    std::string serving = slurp(c.file("power"));
    EXPECT_NE(serving.find("dim 0\n"), std::string::npos) << serving;
    EXPECT_NE(serving.find("sleep 0\n"), std::string::npos) << serving;
    c.proc->signal(SIGINT);
    ExitInfo e = c.proc->wait(15);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
    std::string after = slurp(c.file("power"));
    EXPECT_NE(after.find("dim 10\n"), std::string::npos) << after;
    EXPECT_NE(after.find("sleep 30\n"), std::string::npos) << after;
}

TEST(MacConsoleServices, ConsoleInputNeedsNoPipeinputOption) {
    Console c({});
    ASSERT_TRUE(c.ready()) << c.proc->err();
    ClipViewer v(c.port);
    ASSERT_TRUE(v.ok()) << c.proc->err();
    SendKeyEvent(v.client(), 0x7a, TRUE);
    SendPointerEvent(v.client(), 30, 40, 1);
    // The whole events file is compared, so an extra or reordered event fails too. Keysym 0x7a is
    // z, expected as key code 6; the press at (30, 40) carries its move in the same line.
    std::string want = "key char=0 code=6 down=1\nmouse x=30 y=40 move=1 left=1 right=0 other=0\n";
    EXPECT_TRUE(v.pump_until([&] { return slurp(c.file("events")) == want; }, 10.0))
        << slurp(c.file("events")) << c.proc->err();
}

// Alive and not a zombie.
bool running(int pid) {
    // The state letter comes two characters after the parenthesis that closes the process name.
    // The name may itself contain one, hence the search from the end: "12 (a) b) S 1" gives S. A
    // process that is gone has no stat file, which gives false.
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Whether something still listens on the loopback port: a bind that may
// reuse connections in TIME_WAIT fails only then.
bool port_held(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool held = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
    close(s);
    return held;
}

// What the process holds open that it must not: a socket or the display memory.
std::vector<std::string> inherited(int pid, const std::string &pixels) {
    std::vector<std::string> held;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            char target[512];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            // The entries "." and ".." are directories, not links, so readlink fails on them and
            // they are skipped.
            if (n <= 0) continue;
            // readlink writes no terminator, which is why the call above leaves one byte of the
            // buffer free.
            target[n] = '\0';
            if (!strncmp(target, "socket:", 7) || pixels == target)
                held.push_back(std::string(e->d_name) + " -> " + target);
        }
        closedir(d);
    }
    return held;
}

// A -solid console with the engine stand-in under the control directory's
// root: it reports its arguments and pid, then idles until ended.
struct SolidConsole {
    TempDir home;
    std::unique_ptr<Console> c;
    int helper = 0, engine = 0;
    SolidConsole() {
        EXPECT_EQ(system(("mkdir -p '" + home.path() + "/Library/Screen Savers'").c_str()), 0);
        // The server starts here, before the engine script exists. That is early enough because
        // the helper waits for a viewer, so the script has to be in place before the first one
        // connects.
        c = std::make_unique<Console>(std::vector<std::string>{"-solid"}, std::vector<std::string>{},
                                      home.path());
        std::string dir = c->dir.path() +
            "/root/System/Library/Frameworks/ScreenSaver.framework/Resources/ScreenSaverEngine.app/"
            "Contents/MacOS";
        EXPECT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
        // The arguments are written before the pid, and the pid file is renamed into place, so
        // whoever reads a pid finds both complete. The exec keeps the shell's pid, so the reported
        // number stays that of the sleeping engine.
        std::ofstream(dir + "/ScreenSaverEngine")
            << "#!/bin/sh\necho \"$@\" > \"$TAVELO_STANDIN_DIR/engine.args\"\n"
               "echo $$ > \"$TAVELO_STANDIN_DIR/engine.pid.new\"\n"
               "mv \"$TAVELO_STANDIN_DIR/engine.pid.new\" \"$TAVELO_STANDIN_DIR/engine.pid\"\n"
               "exec sleep 60\n";
        chmod((dir + "/ScreenSaverEngine").c_str(), 0755);
    }
    // With a viewer connected: the helper is started and runs the engine.
    template <class Viewer> void started(Viewer &v) {
        ASSERT_TRUE(c->proc->wait_for_err("macosx_solid_background helper pid: ", 10.0)) << c->proc->err();
        std::string err = c->proc->err();
        // 12 is the length of "helper pid: ", so atoi starts at the first digit.
        helper = atoi(err.c_str() + err.find("helper pid: ") + 12);
        ASSERT_GT(helper, 0);
        // A missing pid file reads as an empty string, which atoi turns into 0, so the wait goes
        // on until the engine has reported.
        ASSERT_TRUE(v.pump_until([&] { return atoi(slurp(c->file("engine.pid")).c_str()) > 0; }, 20.0));
        engine = atoi(slurp(c->file("engine.pid")).c_str());
        EXPECT_TRUE(running(engine));
    }
    // Both the helper and the engine end, in a generous bound: the helper
    // may be in the middle of one of its pauses.
    bool ended() {
        // 300 rounds of 100 ms bound the wait at about 30 seconds.
        for (int i = 0; i < 300 && (running(helper) || running(engine)); i++) usleep(100 * 1000);
        return !running(helper) && !running(engine);
    }
    ~SolidConsole() {
        // The helper leads its own session; end whatever is left of it.
        if (helper > 0) kill(-helper, SIGKILL);
        if (engine > 0) kill(engine, SIGKILL);
    }
};

TEST(MacConsoleServices, SolidBackgroundRunsTheEngineWhileAViewerIsConnected) {
    SolidConsole s;
    ASSERT_TRUE(s.c->ready()) << s.c->proc->err();
    EXPECT_EQ(s.c->proc->err().find("macosx_solid_background helper pid: "), std::string::npos)
        << "no viewer, no helper";
    {
        ClipViewer v(s.c->port);
        ASSERT_TRUE(v.ok()) << s.c->proc->err();
        s.started(v);
        EXPECT_EQ(slurp(s.c->file("engine.args")), "-background -module DivUvoviVevur\n");
        EXPECT_TRUE(std::ifstream(s.home.path() +
                                  "/Library/Screen Savers/DivUvoviVevur.slideSaver/Contents/"
                                  "Resources/DivUvoviVevur01.png")
                        .good());
        EXPECT_TRUE(running(s.helper));
    }
    // The viewer was disconnected by the end of its scope, and the server must now name the same
    // helper pid as the one it ends.
    EXPECT_TRUE(s.c->proc->wait_for_err(
        "kill -TERM macosx_solid_background helper pid: " + std::to_string(s.helper) + "\n", 10.0))
        << s.c->proc->err();
    EXPECT_TRUE(s.ended()) << "the helper and its engine are stopped while the server runs on";
    s.c->proc->signal(SIGINT);
    s.c->proc->wait(10);
}

// The helper and the engine it runs take none of the server's sockets or
// display memory with them: the port is free as soon as the server ends.
TEST(MacConsoleServices, TheSolidHelperHoldsNoServerDescriptors) {
    SolidConsole s;
    ASSERT_TRUE(s.c->ready()) << s.c->proc->err();
    ClipViewer v(s.c->port);
    ASSERT_TRUE(v.ok()) << s.c->proc->err();
    s.started(v);
    const std::string pixels = s.c->file("pixels");
    // Both are inspected because descriptors survive fork and, unless marked close-on-exec, exec
    // as well.
    for (int pid : {s.helper, s.engine}) {
        SCOPED_TRACE(pid);
        std::vector<std::string> held = inherited(pid, pixels);
        EXPECT_TRUE(held.empty()) << held.front();
    }
    s.c->proc->signal(SIGINT);
    ExitInfo e = s.c->proc->wait(15);
    EXPECT_TRUE(e.exited);
    // Checked before waiting for the helper to end: a listening socket it had inherited would
    // still hold the port at this moment.
    EXPECT_FALSE(port_held(s.c->port)) << "the port stays in LISTEN after the server ended";
    EXPECT_TRUE(s.ended()) << "the helper sees the server gone and ends the engine";
}

}  // namespace
