// What -threads shares between the main loop and the viewers' threads, as
// a user meets it: settings changed by remote control while viewers send,
// and the console's windows scanned from both sides. Each test ends the server with Ctrl-C and wants its
// orderly exit status; a build with ThreadSanitizer turns a race it saw
// into another status, so these tests fail there while a race remains.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/chat_session.h"
#include "support/process.h"
#include "support/viewer.h"

namespace {

constexpr int W = 64, H = 48;

// The simulated console under -threads with a connect file for -R / -Q.
struct ThreadedConsole {
    TempDir dir;
    int port = free_loopback_port();
    std::string cf = dir.path() + "/connect";
    std::unique_ptr<TaveloProcess> proc;

    explicit ThreadedConsole(const std::string &commands, std::vector<std::string> extra = {}) {
        std::ofstream(dir.path() + "/commands") << commands;
        std::vector<std::string> a = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                      "-forever", "-shared", "-nopw", "-threads", "-connect", cf};
        a.insert(a.end(), extra.begin(), extra.end());
        TaveloProcess::Options o;
        o.env["TAVELO_STANDIN_DIR"] = dir.path();
        proc = std::make_unique<TaveloProcess>(a, o);
    }
    bool ready() { return proc->wait_for_out("PORT=" + std::to_string(port) + "\n", 30.0); }
    std::string client(std::vector<std::string> w) const {
        w.insert(w.begin(), {"-connect", cf});
        RunResult r = run_tavelo(w, 30.0);
        EXPECT_TRUE(r.exit.exited && r.exit.status == 0) << r.err;
        return r.out;
    }
    // Ctrl-C: the orderly exit's status, 0.
    ExitInfo stop() {
        proc->signal(SIGINT);
        return proc->wait(30);
    }
};

void expect_orderly_exit(const ExitInfo &e, const TaveloProcess &p) {
    EXPECT_TRUE(e.exited) << "killed by signal " << e.signal << "\n" << p.err();
    EXPECT_EQ(e.status, 0) << p.err();
}

std::string desktop(int w, int h) {
    return "size " + std::to_string(w) + " " + std::to_string(h) + "\nfill 0 0 " +
           std::to_string(w) + " " + std::to_string(h) + " 000000\n";
}

// Two viewers' threads keep pressing and typing: each press makes the
// console backend scan the windows on that viewer's thread while the main
// loop's window motion scans them too, and remote control replaces the
// -input letters the events are checked against.
TEST(ThreadRaces, ViewersPressAndTypeWhileTheirInputLettersChange) {
    // Without the pixel cache, whose own bookkeeping on a new pixel format
    // is not what this test is about.
    ThreadedConsole s(desktop(W, H), {"-noncache"});
    ASSERT_TRUE(s.ready()) << s.proc->err();
    std::atomic<bool> done{false};
    auto typist = [&](int seed) {
        ViewerSession v(s.port);
        if (!v.ok()) return false;
        for (int k = 0; !done && k < 2000; k++) {
            v.key(0x61, true);
            v.key(0x61, false);
            v.pointer((k + seed) % W, k % H, k & 1);
            v.pump(0.01);
        }
        return true;
    };
    auto a = std::async(std::launch::async, typist, 0);
    auto b = std::async(std::launch::async, typist, 7);
    for (const char *letters : {"input:MB", "input:K,M", "input:", "input:KMBCF", "input:B"})
        EXPECT_EQ(s.client({"-R", letters, "-sync"}), "ack=1\n");
    done = true;
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    expect_orderly_exit(s.stop(), *s.proc);
}

// A view-only viewer's rights follow the view-only letters: with C among
// them its clipboard reaches the server, without letters it is view-only
// again. Remote control switches between the two while that viewer's
// thread keeps sending clipboard requests: none of them may ever be run,
// since a view-only login never has full rights.
TEST(ThreadRaces, ViewOnlyLettersChangeWhileAViewOnlyViewerSendsRequests) {
    ThreadedConsole s(desktop(W, H),
                      {"-passwd", "full", "-viewpasswd", "look", "-remote_prefix", "DO="});
    ASSERT_TRUE(s.ready()) << s.proc->err();
    std::atomic<bool> done{false};
    auto sender = std::async(std::launch::async, [&] {
        ChatSession v(s.port, 10.0, "look");
        if (!v.ok()) return false;
        for (int k = 0; !done && k < 2000; k++) {
            v.send_cut_text("DO=cmd=stop");
            v.pump(0.01);
        }
        return v.ok();
    });
    for (int round = 0; round < 5; round++)
        for (const char *letters : {"input:KMBCF,KMBC", "input:KMBCF,"})
            EXPECT_EQ(s.client({"-R", letters, "-sync"}), "ack=1\n");
    done = true;
    EXPECT_TRUE(sender.get());
    EXPECT_NE(s.proc->err().find("remote_prefix request refused"), std::string::npos)
        << s.proc->err();
    EXPECT_EQ(s.proc->err().find("remote_prefix command:"), std::string::npos) << s.proc->err();
    expect_orderly_exit(s.stop(), *s.proc);
}

}  // namespace
