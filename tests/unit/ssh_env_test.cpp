// Whether the process runs inside an SSH session from another machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "connections/ssh_env.h"

namespace {

// The tests set SSH_CONNECTION and SSH_CLIENT to chosen texts and check the verdict of
// have_ssh_env. The fixture saves and clears both variables before a test and puts them back
// afterwards, so a test run that is itself inside an SSH session gives the same results.
class SshEnv : public ::testing::Test {
protected:
    void SetUp() override { save("SSH_CONNECTION", conn_); save("SSH_CLIENT", client_); }
    void TearDown() override { put("SSH_CONNECTION", conn_); put("SSH_CLIENT", client_); }
    struct Saved { bool had = false; std::string value; };
    static void save(const char *n, Saved &s) {
        const char *v = getenv(n);
        // Keeps an unset variable apart from one set to empty text, so put can restore either
        // state.
        s.had = v != nullptr;
        s.value = v ? v : "";
        unsetenv(n);
    }
    static void put(const char *n, const Saved &s) {
        if (s.had) setenv(n, s.value.c_str(), 1);
        else unsetenv(n);
    }
    Saved conn_, client_;
};

TEST_F(SshEnv, JudgesTheConnectionText) {
    struct Row { const char *connection; const char *client; int expected; };
    // Equal addresses at both ends or a loopback peer give 0. Ports 17 and 65535 pass, 16 and
    // 65536 do not. SSH_CLIENT decides only in the rows without SSH_CONNECTION.
    const Row rows[] = {
        {"10.1.1.1 50000 10.1.1.2 22", nullptr, 1},
        {"10.1.1.1 50000 10.1.1.1 22", nullptr, 0},
        {"127.0.0.1 50000 10.1.1.2 22", nullptr, 0},
        {"10.1.1.1 50000 10.1.1.2", nullptr, 0},
        {"10.1.1.1 16 10.1.1.2 22", nullptr, 0},
        {"10.1.1.1 50000 10.1.1.2 65536", nullptr, 0},
        {"10.1.1.1 17 10.1.1.2 65535", nullptr, 1},
        {"10.1.1.1 50000 10.1.1.2 22", "127.0.0.1 1 2", 1},
        {nullptr, "10.1.1.1 50000 22", 1},
        {nullptr, "127.0.0.1 50000 22", 0},
        {nullptr, nullptr, 0},
    };
    for (const Row &r : rows) {
        if (r.connection) setenv("SSH_CONNECTION", r.connection, 1);
        else unsetenv("SSH_CONNECTION");
        if (r.client) setenv("SSH_CLIENT", r.client, 1);
        else unsetenv("SSH_CLIENT");
        EXPECT_EQ(have_ssh_env(), r.expected)
            << (r.connection ? r.connection : "-") << " / " << (r.client ? r.client : "-");
    }
}

}  // namespace
