// The console's solid background: the helper that unpacks the slide-saver
// bundle, runs the screen-saver engine and ends it again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "connections/settings.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "platform/settings.h"
#include "support/log_capture.h"

namespace {

// The tests drive solid_bg against a throwaway home directory and a shell script that takes the
// place of the screen-saver engine. solid_bg(0) starts a helper process and leaves its pid in
// solid_macosx_pid; solid_bg(1) signals that helper and sets the pid back to 0. The engine starts
// and stops in its own time, so the tests poll the files the script writes and the process table.
// A file that cannot be read comes back as empty text, which the polling loops take as "not yet".
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Alive and not a zombie.
bool running(int pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // The process name stands in parentheses and may itself hold blanks or a ')', so the last ')'
    // is the one to search for. In "123 (sleep) S 1" it is at index 10 and the state letter at 12.
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

class SolidBg : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/solid_bg_test.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        saved_home_ = getenv("HOME") ? getenv("HOME") : "";
        home_ = dir_ + "/home";
        savers_ = home_ + "/Library/Screen Savers";
        ASSERT_EQ(system(("mkdir -p '" + savers_ + "'").c_str()), 0);
        std::string engine_dir = dir_ +
            "/standin/root/System/Library/Frameworks/ScreenSaver.framework/Resources/"
            "ScreenSaverEngine.app/Contents/MacOS";
        ASSERT_EQ(system(("mkdir -p '" + engine_dir + "'").c_str()), 0);
        // The script records its arguments and its pid, then execs sleep. exec keeps the pid, so
        // the recorded number is that of the process that stays alive. The temporary stream closes
        // at the end of this statement, before the chmod.
        std::ofstream(engine_dir + "/ScreenSaverEngine")
            << "#!/bin/sh\necho \"$@\" > \"" << dir_ << "/engine.args\"\necho $$ > \"" << dir_
            << "/engine.pid\"\nexec sleep 60\n";
        chmod((engine_dir + "/ScreenSaverEngine").c_str(), 0755);
        setenv("HOME", home_.c_str(), 1);
        setenv("TAVELO_STANDIN_DIR", (dir_ + "/standin").c_str(), 1);
        macosx_console = 1;
        solid_macosx_pid = 0;
    }
    void TearDown() override {
        // The check matters: with a pid of 0 the kill below would signal the test's own process
        // group.
        if (solid_macosx_pid > 0) {
            // The helper leads its own session: end it with its children.
            kill(-solid_macosx_pid, SIGKILL);
            waitpid(solid_macosx_pid, nullptr, 0);
        }
        // After solid_bg(1) the pid above is already 0, so the engine is ended through its own
        // record. Without a record nothing is signalled, since atoi would turn empty text into pid
        // 0.
        std::string pid = slurp(dir_ + "/engine.pid");
        if (!pid.empty()) kill(atoi(pid.c_str()), SIGKILL);
        solid_macosx_pid = 0;
        macosx_console = 0;
        no_external_cmds = 0;
        allowed_external_cmds = nullptr;
        setenv("HOME", saved_home_.c_str(), 1);
        unsetenv("TAVELO_STANDIN_DIR");
        (void)system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_, home_, savers_, saved_home_;
};

TEST_F(SolidBg, HelperUnpacksTheModuleRunsTheEngineAndEndsIt) {
    solid_bg(0);
    // Copied now because solid_bg(1) zeroes the global, while the log text and waitpid still need
    // the number.
    int helper = solid_macosx_pid;
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(exists(savers_ + "/DivUvoviVevur.slideSaver/Contents/Resources/DivUvoviVevur01.png"));
    std::string args;
    // Waits up to 50 times 100 ms, about 5 seconds, and stops at the first text found.
    for (int i = 0; i < 50 && args.empty(); i++, usleep(100 * 1000)) args = slurp(dir_ + "/engine.args");
    EXPECT_EQ(args, "-background -module DivUvoviVevur\n");
    int engine = atoi(slurp(dir_ + "/engine.pid").c_str());
    ASSERT_GT(engine, 0);
    EXPECT_TRUE(running(engine));

    {
        LogCapture log;
        solid_bg(1);
        EXPECT_EQ(count_lines("restore pid: " + std::to_string(helper) + "\n"), 1u);
        EXPECT_EQ(count_lines("kill -TERM macosx_solid_background helper pid: " +
                              std::to_string(helper) + "\n"),
                  1u);
    }
    EXPECT_EQ(solid_macosx_pid, 0);
    // The helper finishes its current pause, then its exit ends the engine.
    int status = 0;
    pid_t done = 0;
    // With WNOHANG waitpid gives 0 while the helper still runs; the loop allows it about 30
    // seconds.
    for (int i = 0; i < 300 && done == 0; i++, usleep(100 * 1000)) done = waitpid(helper, &status, WNOHANG);
    EXPECT_EQ(done, helper);
    for (int i = 0; i < 50 && running(engine); i++) usleep(100 * 1000);
    EXPECT_FALSE(running(engine));
}

TEST_F(SolidBg, ExistingModuleIsKept) {
    std::string png = savers_ + "/DivUvoviVevur.slideSaver/Contents/Resources/DivUvoviVevur01.png";
    ASSERT_EQ(system(("mkdir -p \"$(dirname '" + png + "')\"").c_str()), 0);
    // The marker text would be lost if unpacking wrote over the file, so finding it unchanged
    // proves the module was left alone.
    std::ofstream(png) << "mine";
    solid_bg(0);
    ASSERT_GT(solid_macosx_pid, 0);
    EXPECT_EQ(slurp(png), "mine");
}

TEST_F(SolidBg, CommandRulesKeepTheHelperFromStarting) {
    struct Row {
        int nocmds;
        const char *allowed;
    } rows[] = {{1, nullptr}, {0, "ssh,popup"}};
    // Either rule is enough by itself: the first row forbids external commands altogether, the
    // second allows only a list that does not cover this helper.
    for (const Row &r : rows) {
        no_external_cmds = r.nocmds;
        allowed_external_cmds = const_cast<char *>(r.allowed);
        solid_bg(0);
        EXPECT_EQ(solid_macosx_pid, 0) << r.nocmds << " " << (r.allowed ? r.allowed : "");
    }
    LogCapture log;
    // With no helper to end, the restore logs its pid line with 0 and nothing more, so no kill
    // line may appear.
    solid_bg(1);
    EXPECT_EQ(count_lines("restore pid: 0\n"), 1u);
    EXPECT_EQ(log_lines.size(), 1u);
}

}  // namespace
