// A local account that lives as long as the object: made with useradd and
// chpasswd under a name unique to this run, removed with userdel. Needs
// root; made() is false otherwise.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

class ThrowawayAccount {
public:
    explicit ThrowawayAccount(const std::string &password) : password_(password) {
        if (geteuid() != 0) return;
        static int serial = 0;
        srand(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
        name_ = "tvl" + std::to_string(getpid()) + "x" + std::to_string(rand() % 100000) +
                "n" + std::to_string(serial++);
        if (run("useradd -m -s /bin/sh '" + name_ + "' >/dev/null 2>&1") != 0) {
            name_.clear();
            return;
        }
        FILE *p = popen("chpasswd", "w");
        if (p) {
            fprintf(p, "%s:%s\n", name_.c_str(), password_.c_str());
            made_ = pclose(p) == 0;
        }
    }
    ~ThrowawayAccount() {
        if (!name_.empty()) run("userdel -r -f '" + name_ + "' >/dev/null 2>&1");
    }
    ThrowawayAccount(const ThrowawayAccount &) = delete;
    ThrowawayAccount &operator=(const ThrowawayAccount &) = delete;

    bool made() const { return made_; }
    const std::string &name() const { return name_; }
    const std::string &password() const { return password_; }

private:
    static int run(const std::string &cmd) {
        int st = system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string name_, password_;
    bool made_ = false;
};
