// The rc file grammar and the wiping of secrets from the process arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/settings.h"
#include "ssl/settings.h"

namespace {

// Feeds rc text to read_rc_words and argument vectors to wipe_secret_args, masked_cmdline and
// run_early_passes, and checks what comes back. The rc tests go through this helper, which opens
// the string's own bytes as a read-only stream and returns the kind, words and message together.
// The wiping tests first build writable, terminated copies of their words, because
// wipe_secret_args overwrites the arguments in place. The loop and early-pass tests depend on
// process-wide state, such as the environment and argv2, and so prepare it before they call.
RcResult parse(const std::string &text, size_t accum = 1024) {
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    RcResult r = read_rc_words(fp, accum);
    fclose(fp);
    return r;
}

struct RcCase {
    const char *name;
    std::string text;
    std::vector<std::string> words;
};

TEST(RcFile, Grammar) {
    const RcCase cases[] = {
        {"plain options", "forever\n-shared\nwait 100\n", {"-forever", "-shared", "-wait", "100"}},
        {"escaped hash and trailing comment", "passwdfile /tmp/a\\#b    # comment\n",
         {"-passwdfile", "/tmp/a#b"}},
        {"continuation joins with a blank", "allow 10.0.0.1,\\\n    10.0.0.2\n",
         {"-allow", "10.0.0.1, 10.0.0.2"}},
        {"comment and blank lines ignored", "# all comment\n\n   \n\tshared   \n", {"-shared"}},
        {"inner blanks kept in the value", "desktop  my  desk \n", {"-desktop", "my  desk"}},
        {"last line without newline", "shared", {"-shared"}},
        {"hash at line start", "#shared\nonce\n", {"-once"}},
        {"backslash not before hash stays", "rawfb a\\b\n", {"-rawfb", "a\\b"}},
        {"leading white space before option", "   \t-forever\n", {"-forever"}},
        {"file ending inside a continuation drops the unfinished line",
         "shared\nallow 10.0.0.1,\\\n", {"-shared"}},
        {"continued lines up to the end of the file are dropped too",
         "once\npasswd abc\\\ndef\\\n", {"-once"}},
    };
    for (const auto &c : cases) {
        RcResult r = parse(c.text);
        EXPECT_EQ(r.kind, RcResult::Ok) << c.name << ": " << r.message;
        EXPECT_EQ(r.words, c.words) << c.name;
    }
}

TEST(RcFile, WordLengthLimits) {
    // A word of 398 characters with a value is fine, 399 with a value is not;
    // alone on the line the limit is 400.
    EXPECT_EQ(parse(std::string(398, 'a') + " v\n").kind, RcResult::Ok);
    EXPECT_EQ(parse(std::string(399, 'a') + " v\n").kind, RcResult::Invalid);
    EXPECT_EQ(parse(std::string(399, 'a') + "\n").kind, RcResult::Ok);
    RcResult r = parse(std::string(400, 'b') + "\n");
    ASSERT_EQ(r.kind, RcResult::Invalid);
    std::string w(400, 'b');
    // A word that stands alone on its line is reported on both sides of the slash.
    EXPECT_EQ(r.message, "invalid rcfile line: " + w + "/" + w + "\n");
}

TEST(RcFile, LoopWordAsksForTheSupervisor) {
    // The variable decides the outcome, so a value inherited from the calling environment must go
    // first. While it is unset, loop gives LoopWord and the words before it are still returned;
    // once it is set, the same word parses as Ok.
    unsetenv("TAVELO_LOOP_MODE");
    RcResult r = parse("shared\nloop 10\n");
    EXPECT_EQ(r.kind, RcResult::LoopWord);
    EXPECT_EQ(r.words, std::vector<std::string>{"-shared"});
    setenv("TAVELO_LOOP_MODE", "1", 1);
    EXPECT_EQ(parse("loop\n").kind, RcResult::Ok);
    unsetenv("TAVELO_LOOP_MODE");
}

TEST(RcFile, LogicalLineNeverExceedsTheAccumulator) {
    std::string text = "desktop ";
    // Fifty joined pieces of ten digits make a logical line of more than 500 characters for an
    // accumulator of 100. The excess is cut off without an error, which leaves 99 - 8 = 91
    // characters for the value.
    for (int k = 0; k < 50; k++) text += "0123456789\\\n";
    text += "end\n";
    RcResult r = parse(text, 100);
    ASSERT_EQ(r.kind, RcResult::Ok);
    ASSERT_EQ(r.words.size(), 2u);
    // "desktop " and the value share the 99 characters of the line.
    EXPECT_EQ(r.words[1].size(), 99u - strlen("desktop "));
}

// Runs wipe_secret_args over a vector of words and returns what remains.
std::vector<std::string> wiped(std::vector<std::string> words) {
    std::vector<std::vector<char>> bufs;
    // Each buffer gets its terminator before any pointer is taken in the next loop, since
    // push_back may reallocate and leave an earlier data() pointer dangling.
    for (const auto &w : words) bufs.emplace_back(w.begin(), w.end() + 0), bufs.back().push_back('\0');
    std::vector<char *> argv;
    for (auto &b : bufs) argv.push_back(b.data());
    wipe_secret_args(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> out;
    // Reading stops at the first NUL, so a word wiped from its first byte comes back as "" and one
    // wiped from the middle as its remaining prefix.
    for (auto &b : bufs) out.emplace_back(b.data());
    return out;
}

TEST(SecretWiping, PasswordsNeverStayVisible) {
    struct Case {
        std::vector<std::string> in, out;
    };
    // How much goes depends on the option. For -passwd the option word goes with its value, for
    // -enc the value is cut where pw= begins, and for -unixpw a value starting with % is cut after
    // its first colon. The word after -storepasswd is a password only if another word follows it;
    // alone it is the file name and stays.
    const Case cases[] = {
        {{"tavelo", "-passwd", "pw", "-shared"}, {"tavelo", "", "", "-shared"}},
        {{"tavelo", "-viewpasswd", "vpw"}, {"tavelo", "", ""}},
        {{"tavelo", "--passwd", "pw"}, {"tavelo", "", ""}},
        {{"tavelo", "--viewpasswd", "vpw"}, {"tavelo", "", ""}},
        {{"tavelo", "-enc", "arc4:key:pw=abc", "-x"}, {"tavelo", "-enc", "arc4:key:", "-x"}},
        {{"tavelo", "--enc", "pw=abc"}, {"tavelo", "--enc", ""}},
        {{"tavelo", "-enc", "arc4:key"}, {"tavelo", "-enc", "arc4:key"}},
        {{"tavelo", "-storepasswd", "pass", "file"}, {"tavelo", "-storepasswd", "", "file"}},
        {{"tavelo", "-storepasswd", "file"}, {"tavelo", "-storepasswd", "file"}},
        {{"tavelo", "-unixpw", "%alice:secret"}, {"tavelo", "-unixpw", "%alice:"}},
        {{"tavelo", "--unixpw_nis", "%bob:x:y"}, {"tavelo", "--unixpw_nis", "%bob:"}},
        {{"tavelo", "-unixpw", "alice,bob"}, {"tavelo", "-unixpw", "alice,bob"}},
        {{"tavelo", "-unixpw_cmd", "%a:b"}, {"tavelo", "-unixpw_cmd", "%a:b"}},
        {{"tavelo", "-passwd"}, {"tavelo", ""}},
        {{"tavelo", "-remote_prefix", "DO:", "-x"}, {"tavelo", "-remote_prefix", "", "-x"}},
        {{"tavelo", "-R", "client_info_sock:127.0.0.1:13037:c00k1e", "-sync"},
         {"tavelo", "-R", "", "-sync"}},
        {{"tavelo", "--remote", "noop", "-Q", "ping"}, {"tavelo", "--remote", "", "-Q", "ping"}},
        {{"tavelo", "--remote_prefix", "DO:"}, {"tavelo", "--remote_prefix", ""}},
        {{"tavelo", "-remote_prefix"}, {"tavelo", "-remote_prefix"}},
    };
    for (const auto &c : cases) {
        std::string in;
        for (const auto &w : c.in) in += w + " ";
        EXPECT_EQ(wiped(c.in), c.out) << in;
    }
}

// The command line handed to child commands: plain words wrapped, secrets
// wiped as in the process listing.
TEST(SecretWiping, CommandLineForCommandsHidesTheSameWords) {
    struct Case {
        std::vector<std::string> in;
        std::string out;
    };
    // The program name is left out, words with a leading dash stay bare and the others are wrapped
    // in braces. The wipe comes before the wrapping: a blanked -passwd has lost its dash and
    // therefore shows as {{}}.
    const Case cases[] = {
        {{"tavelo", "-forever", "-rfbport", "5901"}, "-forever -rfbport {{5901}}"},
        {{"tavelo", "-passwd", "pw", "-shared"}, "{{}} {{}} -shared"},
        {{"tavelo", "--viewpasswd", "vpw"}, "{{}} {{}}"},
        {{"tavelo", "-remote_prefix", "DO:", "-x"}, "-remote_prefix {{}} -x"},
        {{"tavelo", "-enc", "arc4:key:pw=abc"}, "-enc {{arc4:key:}}"},
        {{"tavelo", "-unixpw", "%alice:secret"}, "-unixpw {{%alice:}}"},
        {{"tavelo", "-storepasswd", "pass", "file"}, "-storepasswd {{}} {{file}}"},
        {{"tavelo"}, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::vector<char>> bufs;
        for (const auto &w : c.in) bufs.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
        std::vector<char *> argv;
        for (auto &b : bufs) argv.push_back(b.data());
        EXPECT_EQ(masked_cmdline(static_cast<int>(argv.size()), argv.data()), c.out) << c.out;
        // The process's own words are left to the argument wipe.
        for (size_t k = 0; k < c.in.size(); k++) EXPECT_EQ(c.in[k], argv[k]);
    }
}

}  // namespace

namespace {

TEST(EarlyPasses, EnvAndSsldirActBeforeTheOptionLoop) {
    // Static storage, because argv2 still points at these slots after the test has returned.
    static char *slots[8];
    const char *words[] = {"tavelo", "--env", "TAVELO_T1=bar=baz", "-ssldir", "/certs", "-shared"};
    argv2 = slots;
    argc2 = 0;
    for (const char *w : words) argv2[argc2++] = strdup(w);
    // Cleared first, so that a value found later can only come from the --env word. That word is
    // split at its first equals sign, which leaves bar=baz as the value.
    unsetenv("TAVELO_T1");
    run_early_passes();
    ASSERT_NE(getenv("TAVELO_T1"), nullptr);
    EXPECT_STREQ(getenv("TAVELO_T1"), "bar=baz");
    ASSERT_NE(ssl_certs_dir, nullptr);
    EXPECT_STREQ(ssl_certs_dir, "/certs");
    ssl_certs_dir = nullptr;
    unsetenv("TAVELO_T1");
}

}  // namespace
