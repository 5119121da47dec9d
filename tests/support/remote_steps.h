// Drives the remote-control interpreter through a list of requests, each
// with the reply it must get and what it must (or must not) log, and keeps
// the settings such a list changes, so that a test leaves them as it found
// them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/control.h"
#include "support/log_capture.h"

struct RemoteStep {
    const char *request;
    const char *reply;
    const char *logged = nullptr;      // a text the step logs; "" = it logs nothing
    const char *not_logged = nullptr;  // a text the step must not log
};

inline std::string remote_ask(const std::string &request) {
    std::vector<char> buf(request.begin(), request.end());
    buf.push_back('\0');
    char *ans = process_remote_cmd(buf.data(), 1);
    std::string out = ans ? ans : "(null)";
    free(ans);
    return out;
}

// The steps run in order: a step may rely on what the ones before it did.
template <size_t N>
void run_remote_steps(const RemoteStep (&steps)[N]) {
    for (size_t k = 0; k < N; k++) {
        const RemoteStep &s = steps[k];
        LogCapture log;
        std::string reply = remote_ask(s.request);
        std::string where = "step " + std::to_string(k) + ": " + s.request;
        EXPECT_EQ(reply, s.reply) << where;
        if (s.logged && !*s.logged) EXPECT_EQ(captured_log, "") << where;
        if (s.logged && *s.logged) {
            EXPECT_NE(captured_log.find(s.logged), std::string::npos) << where << "\n" << captured_log;
        }
        if (s.not_logged) {
            EXPECT_EQ(captured_log.find(s.not_logged), std::string::npos) << where << "\n" << captured_log;
        }
    }
}

// Keeps integer and text settings for the life of the object. A text
// setting is swapped for a copy of itself, because the interpreter frees
// the text it replaces: the original stays untouched and comes back.
class SavedSettings {
public:
    SavedSettings(std::vector<int *> ints, std::vector<char **> texts)
        : ints_(std::move(ints)), texts_(std::move(texts)) {
        for (int *p : ints_) int_values_.push_back(*p);
        for (char **p : texts_) {
            text_values_.push_back(*p);
            *p = *p ? strdup(*p) : nullptr;
        }
    }
    ~SavedSettings() {
        for (size_t k = 0; k < ints_.size(); k++) *ints_[k] = int_values_[k];
        for (size_t k = 0; k < texts_.size(); k++) {
            free(*texts_[k]);
            *texts_[k] = text_values_[k];
        }
    }
    SavedSettings(const SavedSettings &) = delete;
    SavedSettings &operator=(const SavedSettings &) = delete;

private:
    std::vector<int *> ints_;
    std::vector<char **> texts_;
    std::vector<int> int_values_;
    std::vector<char *> text_values_;
};
