// Keys typed into a Linux text console: the characters they become, and
// the push into a terminal's input queue where the machine allows it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <rfb/keysym.h>

#include <string>

#include "connections/settings.h"
#include "connections/connections.h"
#include "control/settings.h"
#include "input/input.h"
#include "platform/platform.h"
#include "platform/platform.h"

namespace {

// One key press with the modifiers held at that moment, and the character it should type.
struct CharCase {
    const char *name;
    KeySym keysym;
    int ctrl, alt;
    int ch;   // -1: nothing typed
};

TEST(ConsoleInput, KeysBecomeTerminalCharacters) {
    // Ctrl turns a letter of either case into its control code (c and C give 3) and types nothing
    // with a digit or Return. Alt adds 128, so x becomes 120 + 128 = 248, but a space stays as it
    // is. Cursor keys become control characters, some of them shared: Left and Page Up both give
    // 2.
    const CharCase cases[] = {
        {"letter", 'a', 0, 0, 'a'},
        {"ctrl_c", 'c', 1, 0, 3},
        {"ctrl_C", 'C', 1, 0, 3},
        {"ctrl_1", '1', 1, 0, -1},
        {"ctrl_return", XK_Return, 1, 0, -1},
        {"alt_x", 'x', 0, 1, 248},
        {"alt_space", ' ', 0, 1, ' '},
        {"alt_tilde", '~', 0, 1, 126 + 128},
        {"escape", XK_Escape, 0, 0, 27},
        {"ctrl_escape", XK_Escape, 1, 0, -1},
        {"backspace", XK_BackSpace, 0, 0, 8},
        {"tab", XK_Tab, 0, 0, 9},
        {"return", XK_Return, 0, 0, 13},
        {"kp_enter", XK_KP_Enter, 0, 0, 13},
        {"home", XK_Home, 0, 0, 1},
        {"page_up", XK_Prior, 0, 0, 2},
        {"left", XK_Left, 0, 0, 2},
        {"up", XK_Up, 0, 0, 16},
        {"page_down", XK_Next, 0, 0, 6},
        {"kp_right", XK_KP_Right, 0, 0, 6},
        {"down", XK_KP_Down, 0, 0, 14},
        {"end", XK_End, 0, 0, 5},
        {"kp_multiply", XK_KP_Multiply, 0, 0, '*'},
        {"kp_5", XK_KP_5, 0, 0, '5'},
        {"kp_equal", XK_KP_Equal, 0, 0, '='},
        {"f1", XK_F1, 0, 0, -1},
        {"latin1", 0xe9, 0, 0, 0xe9},
        {"unicode", 0x1000263a, 0, 0, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(console_char_for(c.keysym, c.ctrl, c.alt), c.ch) << c.name;
    }
}

// A pseudo-terminal standing in for the console; typed characters are
// read back from its slave side.
class ConsolePty : public ::testing::Test {
protected:
    // Opens the terminal pair and checks that characters can be pushed into it. A skip here still
    // runs TearDown, which therefore tests each descriptor before closing it.
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        termios t;
        tcgetattr(slave_, &t);
        // Raw mode makes each byte readable at once and unchanged. Otherwise input would wait for
        // a line end, Return would arrive as a newline and Ctrl-C would be taken as a signal
        // character.
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        unsigned char probe = 'p';
        if (ioctl(slave_, TIOCSTI, &probe) != 0) {
            GTEST_SKIP() << "this machine does not allow TIOCSTI";
        }
        // Takes the probe character out again, or it would appear in front of the first test's
        // text.
        drain();
        pipeinput_cons_fd = slave_;
        view_only = 0;
        // Forgets modifiers that an earlier test may have left counted as held.
        console_client_gone();
    }
    void TearDown() override {
        // Detached before the close, so the key code never keeps a descriptor number that is
        // already closed.
        pipeinput_cons_fd = -1;
        console_client_gone();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    // Reads until the queue has been quiet for 20 ms, so an empty result means that nothing
    // arrived in that time. The round limit keeps it from running forever.
    std::string drain() {
        std::string got;
        for (int k = 0; k < 20; k++) {
            pollfd p{slave_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) break;
            char buf[64];
            ssize_t r = read(slave_, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    void press(rfbKeySym k) {
        console_key_command(TRUE, k, nullptr);
        console_key_command(FALSE, k, nullptr);
    }
    int master_ = -1, slave_ = -1;
};

TEST_F(ConsolePty, TypedCharactersReachTheTerminal) {
    press('h');
    press('i');
    press(XK_Return);
    EXPECT_EQ(drain(), "hi\r");
    console_key_command(TRUE, XK_Control_L, nullptr);
    press('c');
    console_key_command(FALSE, XK_Control_L, nullptr);
    press('c');
    // The literal is split because a hex escape takes in every hex digit after it: "\x03c" would
    // be the single character 0x3c.
    EXPECT_EQ(drain(), "\x03" "c");
}

// If extra releases drove the Ctrl count to -1, a later test for non-zero would treat Ctrl as held
// and 'a' would arrive as 1.
TEST_F(ConsolePty, ReleasesTypeNothingAndExtraReleasesKeepTheCountAtZero) {
    console_key_command(FALSE, 'a', nullptr);
    console_key_command(FALSE, XK_Control_L, nullptr);
    console_key_command(FALSE, XK_Control_R, nullptr);
    press('a');
    EXPECT_EQ(drain(), "a");
}

TEST_F(ConsolePty, ViewOnlyTypesNothing) {
    view_only = 1;
    press('a');
    view_only = 0;
    EXPECT_EQ(drain(), "");
}

// Neither modifier is released before the viewer goes, so a plain x proves that
// console_client_gone cleared both.
TEST_F(ConsolePty, AViewerLeavingForgetsItsHeldModifiers) {
    console_key_command(TRUE, XK_Control_L, nullptr);
    console_key_command(TRUE, XK_Alt_L, nullptr);
    console_client_gone();
    press('x');
    EXPECT_EQ(drain(), "x");
}

}  // namespace
