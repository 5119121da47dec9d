// Pointer hand-off between displays: the walks over each edge, the request's
// answers and retries, with the pointer events captured from the -pipeinput
// stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/control.h"
#include "control/pointer_handoff.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "input/settings.h"
#include "login/settings.h"
#include "support/log_capture.h"

namespace {

// These tests check the hand-off at three levels: the walk computed from its arguments, the answer
// and pointer moves of a whole request, and the same request sent through process_remote_cmd. The
// pure walk tests need no setup. The others use a fixture that sets the global display settings,
// points pipeinput_fh at a temporary file and reads the moves back from it.
struct Pos {
    int x, y;
    bool operator==(const Pos &o) const { return x == o.x && y == o.y; }
};
std::ostream &operator<<(std::ostream &o, const Pos &p) { return o << "(" << p.x << "," << p.y << ")"; }

// Drops the pauses so that a walk can be compared by position alone; PausesFollowTheUnit checks
// the pauses.
std::vector<Pos> positions(const std::vector<XattachStep> &w) {
    std::vector<Pos> out;
    for (const XattachStep &s : w) out.push_back({s.x, s.y});
    return out;
}

struct WalkCase {
    const char *args;
    std::vector<Pos> want;   // W = 64, H = 48, shift 20, final (30, 30)
};

TEST(PointerHandoff, WalksOverEachEdge) {
    // M2S goes straight to the edge, takes one step along it and ends at the final position. S2M
    // starts two pixels inside the edge, crosses to the opposite side and comes back: for right
    // with shift=3 and W = 64, x runs 61, 62, 63, then 1, then 62. Without both an edge and a mode
    // the walk is empty.
    const WalkCase cases[] = {
        {"up+M2S", {{20, 0}, {21, 0}, {30, 30}}},
        {"down+master_to_slave", {{20, 47}, {21, 47}, {30, 30}}},
        {"left+M2S", {{0, 20}, {0, 21}, {30, 30}}},
        {"right+M2S+extra_move=5+6", {{63, 20}, {63, 21}, {30, 30}, {5, 6}}},
        {"up+S2M", {{20, 2}, {20, 1}, {20, 0}, {21, 0}, {21, 46}, {20, 46}, {20, 1}, {21, 1}, {30, 30}}},
        {"down+slave_to_master",
         {{20, 45}, {20, 46}, {20, 47}, {21, 47}, {21, 1}, {20, 1}, {20, 46}, {21, 46}, {30, 30}}},
        {"left+S2M+final=7+8", {{2, 20}, {1, 20}, {0, 20}, {0, 21}, {62, 21}, {62, 20}, {1, 20}, {1, 21}, {7, 8}}},
        {"right+S2M+shift=3",
         {{61, 3}, {62, 3}, {63, 3}, {63, 4}, {1, 4}, {1, 3}, {62, 3}, {62, 4}, {30, 30}}},
        // An edge word wins in the order up, down, left, right.
        {"right+up+M2S", {{20, 0}, {21, 0}, {30, 30}}},
        // Values that do not scan keep their defaults; an extra move needs both.
        {"up+M2S+shift=x+final=1+y+extra_move=-1+4", {{20, 0}, {21, 0}, {30, 30}}},
        {"M2S", {}},
        {"left", {}},
    };
    for (const WalkCase &c : cases) {
        EXPECT_EQ(positions(xattach_walk(parse_xattach_args(c.args), 64, 48)), c.want) << c.args;
    }
}

TEST(PointerHandoff, PausesFollowTheUnit) {
    std::vector<XattachStep> m2s = xattach_walk(parse_xattach_args("up+M2S+dt=10"), 64, 48);
    ASSERT_EQ(m2s.size(), 3u);
    for (const XattachStep &s : m2s) EXPECT_EQ(s.pause_us, 10000);
    std::vector<XattachStep> s2m = xattach_walk(parse_xattach_args("up+S2M+dt=10"), 64, 48);
    ASSERT_EQ(s2m.size(), 9u);
    // In an S2M walk the first seven steps pause for half the unit, so dt=10 gives 5000
    // microseconds, and the last two for the whole unit.
    for (size_t k = 0; k < 7; k++) EXPECT_EQ(s2m[k].pause_us, 5000) << k;
    EXPECT_EQ(s2m[7].pause_us, 10000);
    EXPECT_EQ(s2m[8].pause_us, 10000);
}

// The pointer moves reach the input stream as a pointer with no buttons.
class HandoffRequests : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown restores these by index, so the order here and the indices there must change
        // together.
        saved_ = {dpy_x, dpy_y, view_only, unixpw_in_progress, scaling, rotating, use_threads};
        saved_fh_ = pipeinput_fh;
        reset_pointer_state();
        stream_ = tmpfile();
        pipeinput_fh = stream_;
        // With this size the far edges are x = 639 and y = 479, which the expected positions below
        // depend on.
        dpy_x = 640, dpy_y = 480;
        view_only = unixpw_in_progress = scaling = rotating = use_threads = 0;
        unsetenv("GRAB_CHECK_LOOP");
    }
    void TearDown() override {
        // The global goes back to its old stream before the temporary file is closed, so it is
        // never left pointing at a closed stream.
        pipeinput_fh = saved_fh_;
        if (stream_) fclose(stream_);
        dpy_x = saved_[0], dpy_y = saved_[1], view_only = saved_[2];
        unixpw_in_progress = saved_[3], scaling = saved_[4], rotating = saved_[5];
        use_threads = saved_[6];
        reset_pointer_state();
    }
    // The pointer positions of the stream, in order.
    std::vector<Pos> moves() {
        // The stream is used for both writing and reading, so what was written is flushed before
        // going back to the start. Every call returns all moves since SetUp, not just those since
        // the last call.
        fflush(stream_);
        rewind(stream_);
        std::vector<Pos> out;
        char buf[512];
        while (fgets(buf, sizeof buf, stream_)) {
            int id, x, y, mask;
            // Lines of any other form are passed over without failing the test.
            if (sscanf(buf, "Pointer %d %d %d %d", &id, &x, &y, &mask) == 4) {
                EXPECT_EQ(mask, 0) << buf;
                out.push_back({x, y});
            }
        }
        // Back to the end, so that later events are appended, and because C requires a reposition
        // between reading and writing on one stream.
        fseek(stream_, 0, SEEK_END);
        return out;
    }
    FILE *stream_ = nullptr;

private:
    std::vector<int> saved_;
    FILE *saved_fh_ = nullptr;
};

TEST_F(HandoffRequests, WalkWithoutGrabCheckIsDoneAtOnce) {
    // The shift of 100 becomes y, and the far side is x = 638, two less than the width of 640. The
    // answer repeats the request in full before its result.
    std::string a = vev_xattach_answer("vev_xattach:left+S2M+nograbcheck+shift=100+dt=10");
    EXPECT_EQ(a, "ans=vev_xattach:left+S2M+nograbcheck+shift=100+dt=10:DONE");
    EXPECT_EQ(moves(), (std::vector<Pos>{{2, 100}, {1, 100}, {0, 100}, {0, 101}, {638, 101},
                                        {638, 100}, {1, 100}, {1, 101}, {30, 30}}));
}

struct AnswerCase {
    const char *item, *answer;
    size_t walks;   // walks made: times the walk's first position was seen
};

TEST_F(HandoffRequests, AnswersAndRetries) {
    const AnswerCase cases[] = {
        {"vev_xattach:M2S", "ans=vev_xattach:M2S:FAIL,NO_DIRECTION_SPECIFIED", 0},
        {"vev_xattach:up+nograbcheck", "ans=vev_xattach:up+nograbcheck:FAIL,NO_MODE_CHANGE_SPECIFIED", 0},
        {"vev_xattachfoo", "ans=vev_xattachfoo:N/A", 0},
        // The grabs cannot be read here: every checked walk fails its check
        // and is tried again, as often as retry= says.
        {"vev_xattach:up+M2S+dt=1+retry=0", "ans=vev_xattach:up+M2S+dt=1+retry=0:DONE,GRAB_FAIL:-1,-1--1,-1", 1},
        {"vev_xattach:up+M2S+dt=1+retry=2", "ans=vev_xattach:up+M2S+dt=1+retry=2:DONE,GRAB_FAIL:-1,-1--1,-1", 3},
        {"vev_xattach:up+M2S+dt=1+retry=-4", "ans=vev_xattach:up+M2S+dt=1+retry=-4:DONE,GRAB_FAIL:-1,-1--1,-1", 1},
        // ifneeded cannot know the state either: the walk is made.
        {"vev_xattach:up+S2M+ifneeded+dt=1+retry=0",
         "ans=vev_xattach:up+S2M+ifneeded+dt=1+retry=0:DONE,GRAB_FAIL:-1,-1--1,-1", 1},
    };
    for (const AnswerCase &c : cases) {
        // The stream keeps growing from case to case, so only positions past this count belong to
        // the current request.
        size_t before = moves().size();
        EXPECT_EQ(vev_xattach_answer(c.item), c.answer) << c.item;
        std::vector<Pos> m = moves();
        size_t walks = 0;
        // Up M2S begins at (20, 0), up S2M at (20, 2).
        const Pos first = strstr(c.item, "S2M") ? Pos{20, 2} : Pos{20, 0};
        // The first position occurs once in a walk, so counting it counts walks. With retry=2 that
        // is one walk and two more, 3 in all, while retry=-4 still gives the one.
        for (size_t k = before; k < m.size(); k++) walks += m[k] == first;
        EXPECT_EQ(walks, c.walks) << c.item;
    }
}

TEST_F(HandoffRequests, RetryMovesToTheMiddleAndLogs) {
    captured_log.clear();
    {
        // The inner block ends the LogCapture object's life before the captured text is searched.
        LogCapture log;
        EXPECT_EQ(vev_xattach_answer("vev_xattach:down+M2S+dt=1+retry=1"),
                  "ans=vev_xattach:down+M2S+dt=1+retry=1:DONE,GRAB_FAIL:-1,-1--1,-1");
    }
    // Between the two walks the pointer goes once to (321, 241), which is 640/2 + 1 and 480/2 + 1.
    // One retry thus gives 3 + 1 + 3 = 7 moves.
    EXPECT_EQ(moves(), (std::vector<Pos>{{20, 479}, {21, 479}, {30, 30}, {321, 241},
                                        {20, 479}, {21, 479}, {30, 30}}));
    EXPECT_NE(captured_log.find("vev_xattach: failed grab check for 'down+M2S+dt=1+retry=1': "
                                "DONE,GRAB_FAIL:-1,-1--1,-1.  Retrying[1]..."),
              std::string::npos)
        << captured_log;
    EXPECT_NE(captured_log.find("vev_xattach: M2S init grab state incorrect:  -1,-1"), std::string::npos);
    EXPECT_NE(captured_log.find("vev_xattach: M2S grab state incorrect: -1,-1 -> -1,-1"),
              std::string::npos);
}

TEST_F(HandoffRequests, NegativePositionsAreSkipped) {
    captured_log.clear();
    {
        LogCapture log;
        // A shift of -5 puts the two edge steps at x = -5 and x = -4. Both are logged and left out
        // of the stream, but the walk goes on to its final position.
        vev_xattach_answer("vev_xattach:up+M2S+nograbcheck+shift=-5+dt=1");
    }
    EXPECT_EQ(moves(), (std::vector<Pos>{{30, 30}}));
    EXPECT_NE(captured_log.find("pmove: skipping negative x or y: -5 0"), std::string::npos);
    EXPECT_NE(captured_log.find("pmove: skipping negative x or y: -4 0"), std::string::npos);
}

}  // namespace

// The request reaches the walk through the interpreter, as a command or a
// query alike; an item without its colon is answered N/A there too.
TEST_F(HandoffRequests, ReachedThroughTheInterpreter) {
    // Both prefixes, cmd= and qry=, are answered with ans= followed by the item.
    const struct { const char *request, *reply; } cases[] = {
        {"cmd=vev_xattach:up+nograbcheck", "ans=vev_xattach:up+nograbcheck:FAIL,NO_MODE_CHANGE_SPECIFIED"},
        {"qry=vev_xattach:up+nograbcheck", "ans=vev_xattach:up+nograbcheck:FAIL,NO_MODE_CHANGE_SPECIFIED"},
        {"cmd=vev_xattach:left+S2M+nograbcheck+shift=100+dt=10",
         "ans=vev_xattach:left+S2M+nograbcheck+shift=100+dt=10:DONE"},
        {"cmd=vev_xattachfoo", "ans=vev_xattachfoo:N/A"},
    };
    for (const auto &c : cases) {
        // process_remote_cmd takes a non-const char pointer, so it is given a writable copy
        // instead of the literal.
        std::string buf = c.request;
        char *ans = process_remote_cmd(&buf[0], 1);
        // A std::string must not be built from a null pointer, so a missing reply is compared as
        // "(null)" and fails the check with a readable message.
        EXPECT_EQ(std::string(ans ? ans : "(null)"), c.reply) << c.request;
        // The caller owns the reply and frees it; free accepts null as well.
        free(ans);
    }
}
