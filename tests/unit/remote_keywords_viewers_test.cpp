// The remote-control keywords for viewers, sharing and access: request in,
// reply and log out, through the real interpreter, and the settings and
// screen fields the commands change.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <rfb/rfb.h>

#include <climits>
#include <memory>

#include "connections/settings.h"
#include "control/control.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "login/settings.h"
#include "support/log_capture.h"
#include "support/remote_steps.h"

namespace {

// Fixture that gives the viewer tests one fixed starting point. The private members record the old
// values while the object is built, before SetUp overwrites them, so the baseline must stay in
// SetUp and not move into an earlier initialiser.
class ViewerKeywords : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected replies build on these values: connect_once at 1, for example, makes the
        // first query for forever answer 0. Changing one here means going through the tables
        // below.
        view_only = 0;
        shared = 0;
        connect_once = 1;
        first_conn_timeout = 0;
        tightfilexfer = 0;
        deny_all = 0;
        avahi = 0;
        noipv6 = noipv4 = 0;
        ipv6_listen = 1;
        host_lookup = 1;
        // Tests begin in the restricted mode, where commands and ssh proxies are refused. Those
        // that need the other mode clear this flag halfway through.
        safe_remote_only = 1;
        unixpw = 0;
        no_external_cmds = 1;   // no mDNS publisher is started from a unit test
        accept_remote_cmds = 1;
        query_default = priv_remote = unixpw_in_progress = 0;
        client_connect_file = nullptr;
        screen = nullptr;       // nothing listens again from a unit test
        // A raw source would turn settings off behind the requests' backs.
        raw_fb = nullptr;
        // Cleared without being freed, because the fixture still holds the old pointer and
        // TearDown puts it back.
        raw_fb_str = nullptr;
        // These texts are released before they are cleared, so a value left by an earlier test
        // does not leak; free accepts null. Tests may rely on them starting as null, as the
        // afteraccept check does.
        for (char **p : {&connect_proxy, &allow_once, &allow_list, &listen_str, &accept_cmd,
                         &afteraccept_cmd, &gone_cmd}) {
            free(*p);
            *p = nullptr;
        }
    }

private:
    // The first list takes the int settings and the second the text settings. A new row that
    // changes some other setting needs that setting added here, or the change outlives the test.
    // As a member, this is destroyed only after TearDown has run.
    SavedSettings saved_{{&view_only, &shared, &connect_once, &first_conn_timeout, &tightfilexfer,
                          &deny_all, &avahi, &noipv6, &noipv4, &ipv6_listen, &host_lookup,
                          &safe_remote_only, &unixpw, &no_external_cmds, &accept_remote_cmds,
                          &query_default, &priv_remote},
                         {&connect_proxy, &allow_once, &allow_list, &listen_str, &accept_cmd,
                          &afteraccept_cmd, &gone_cmd, &client_connect_file}};
    // These are plain copies of the pointers, read from the globals at construction. Nothing they
    // point to is duplicated, so a test must not free the old screen or raw source.
    rfbScreenInfoPtr saved_screen_ = screen;
    char *saved_raw_fb_ = raw_fb, *saved_raw_fb_str_ = raw_fb_str;
    int saved_login_ = unixpw_in_progress;

protected:
    // Only the values saved by hand are put back here. raw_fb_str can be overwritten without a
    // free because SetUp made it null and the tests of this fixture do not set it.
    void TearDown() override {
        screen = saved_screen_;
        unixpw_in_progress = saved_login_;
        raw_fb = saved_raw_fb_;
        raw_fb_str = saved_raw_fb_str_;
    }
};

// The steps form one conversation and run in order: a command changes a setting, and a later
// query, often with the opposite word, has to see it.
TEST_F(ViewerKeywords, OnOffPairs) {
    // With connect_once as the setting behind forever, "cmd=forever" clears it, so once answers 0;
    // "cmd=once" sets it again, so noforever answers 1. The words lock and unlock act on the same
    // setting as deny and nodeny. In the last row the text after the colon stays in the reply,
    // followed by N/A.
    const RemoteStep steps[] = {
        {"qry=viewonly", "ans=viewonly:0"},
        {"cmd=viewonly", "ack=1", "remote_cmd: enable viewonly mode.\n"},
        {"qry=viewonly", "ans=viewonly:1"},
        {"qry=noviewonly", "ans=noviewonly:0"},
        {"cmd=noviewonly", "ack=1", "remote_cmd: disable viewonly mode.\n"},
        {"qry=viewonly", "ans=viewonly:0"},
        {"cmd=shared", "ack=1", "remote_cmd: enable sharing.\n"},
        {"qry=noshared", "ans=noshared:0"},
        {"cmd=noshared", "ack=1", "remote_cmd: disable sharing.\n"},
        {"qry=shared", "ans=shared:0"},
        // -forever is the inverse of the setting it names
        {"qry=forever", "ans=forever:0"},
        {"cmd=forever", "ack=1", "remote_cmd: enable -forever mode.\n"},
        {"qry=forever", "ans=forever:1"},
        {"qry=once", "ans=once:0"},
        {"cmd=once", "ack=1", "remote_cmd: disable -forever mode.\n"},
        {"qry=noforever", "ans=noforever:1"},
        {"cmd=lock", "ack=1", "remote_cmd: denying new connections.\n"},
        {"qry=deny", "ans=deny:1"},
        {"qry=unlock", "ans=unlock:0"},
        {"cmd=unlock", "ack=1", "remote_cmd: allowing new connections.\n"},
        {"qry=nodeny", "ans=nodeny:1"},
        {"cmd=noipv6", "ack=1", "remote_cmd: enabling -noipv6 mode for future sockets.\n"},
        {"qry=ipv6", "ans=ipv6:0"},
        {"cmd=ipv6", "ack=1", "remote_cmd: disabling -noipv6 mode for future sockets.\n"},
        {"cmd=noipv4", "ack=1", "remote_cmd: enabling -noipv4 mode for future sockets.\n"},
        {"qry=noipv4", "ans=noipv4:1"},
        {"cmd=ipv4", "ack=1", "remote_cmd: disabling -noipv4 mode for future sockets.\n"},
        {"cmd=nolookup", "ack=1", "remote_cmd: disabling hostname lookup.\n"},
        {"qry=lookup", "ans=lookup:0"},
        {"cmd=lookup", "ack=1", "remote_cmd: enabling hostname lookup.\n"},
        {"qry=nolookup", "ans=nolookup:0"},
        // a whole word takes no value
        {"qry=shared:1", "ans=shared:1N/A"},
    };
    run_remote_steps(steps);
    // The variables are read directly as well, because a command and a query that were wrong in
    // the same way would still agree with each other. Both end where SetUp put them.
    EXPECT_EQ(connect_once, 1);
    EXPECT_EQ(deny_all, 0);
}

// The change-only words say nothing and do nothing when the setting is
// already where they would put it.
TEST_F(ViewerKeywords, ChangeOnlyWords) {
    // SetUp leaves tightfilexfer at 0 and ipv6_listen at 1, so the first notightfilexfer and the
    // first 6 ask for what is already there. Each word is then tried as a real change and again as
    // a repeat. Where a row has a fourth text, that text must not show up in the log: noavahi
    // while avahi is off must not reach avahi_reset.
    const RemoteStep steps[] = {
        {"cmd=notightfilexfer", "ack=1", ""},
        {"cmd=tightfilexfer", "ack=1", "rfbRegisterTightVNCFileTransferExtension: 4\n"},
        {"qry=tightfilexfer", "ans=tightfilexfer:1"},
        {"cmd=tightfilexfer", "ack=1", ""},
        {"qry=notightfilexfer", "ans=notightfilexfer:0"},
        {"cmd=notightfilexfer", "ack=1", "rfbUnregisterTightVNCFileTransferExtension: 2\n"},
        {"cmd=6", "ack=1", ""},
        {"cmd=no6", "ack=1", "disabling -6 IPv6 listening mode.\n"},
        {"qry=6", "ans=6:0"},
        {"qry=no6", "ans=no6:1"},
        {"cmd=no6", "ack=1", ""},
        {"cmd=6", "ack=1", "enabling -6 IPv6 listening mode.\n"},
        {"cmd=noavahi", "ack=1", "remote_cmd: disable -avahi mDNS mode.\n", "avahi_reset"},
        // no publisher can run here: the advertisement fails and says so
        {"cmd=mdns", "ack=1", "avahi_initialise"},
        {"qry=zeroconf", "ans=zeroconf:0"},
        // without a screen nothing may transfer files
        {"qry=ultrafilexfer", "ans=ultrafilexfer:0"},
        {"qry=noultrafilexfer", "ans=noultrafilexfer:1"},
    };
    run_remote_steps(steps);
    EXPECT_EQ(tightfilexfer, 0);
    EXPECT_EQ(ipv6_listen, 1);
    // Set by hand, since the mdns row above cannot leave it on without a publisher. With the
    // setting already at 1, zeroconf must not initialise again, while nozeroconf has a real change
    // to make and does reach the reset.
    avahi = 1;
    const RemoteStep advertising[] = {
        {"cmd=zeroconf", "ack=1", "remote_cmd: enable -avahi mDNS mode.\n", "avahi_initialise"},
        {"cmd=nozeroconf", "ack=1", "avahi_reset"},
        {"qry=noavahi", "ans=noavahi:1"},
    };
    run_remote_steps(advertising);
}

// Covers settings that take a value: how it is stored, what a query does with a value of its own,
// and what a bad or missing value leaves behind.
TEST_F(ViewerKeywords, ValuedSettings) {
    // The sign given for timeout does not matter: 30 is stored as -30 and -45 stays -45. A value
    // in the query is ignored, and a command without one changes nothing. The magnitude of
    // -2147483648 does not fit an int, so it is cut to 2147483647 and stored as -2147483647. The
    // word none clears the proxy in any mix of case, just as an empty value does. A version such
    // as 3.x, which is not two numbers, is refused.
    const RemoteStep steps[] = {
        // the timeout is stored negative: it counts from the next loop turn
        {"cmd=timeout:30", "ack=1", "remote_cmd: set -timeout to 30\n"},
        {"qry=timeout", "ans=timeout:-30"},
        {"cmd=timeout:-45", "ack=1", "remote_cmd: set -timeout to 45\n"},
        {"qry=timeout:", "ans=timeout:-45"},
        {"qry=timeout:7", "ans=timeout:-45"},
        {"cmd=timeout", "ack=1"},
        {"qry=timeout", "ans=timeout:-45"},
        {"cmd=timeout:-2147483648", "ack=1", "remote_cmd: set -timeout to 2147483647\n"},
        {"qry=timeout", "ans=timeout:-2147483647"},
        {"qry=rfbversion", "ans=rfbversion:3.8"},
        {"qry=rfbversion:", "ans=rfbversion:3.8"},
        {"cmd=rfbversion:3.x", "ack=1", "remote_cmd: invalid rfbversion: 3.x\n"},
        {"qry=connect", "ans=connect:N/A"},
        {"qry=connect:host", "ans=connect:N/A"},
        {"qry=proxy", "ans=proxy:"},
        {"cmd=proxy:socks5://gw:1080", "ack=1", "remote_cmd: set -proxy socks5://gw:1080\n"},
        {"qry=proxy", "ans=proxy:socks5://gw:1080"},
        {"cmd=proxy:NoNe", "ack=1", "remote_cmd: disabled -proxy\n"},
        {"qry=proxy", "ans=proxy:"},
        {"cmd=proxy:http://gw:3128", "ack=1"},
        {"cmd=proxy:", "ack=1", "remote_cmd: disabled -proxy\n"},
        {"qry=proxy", "ans=proxy:"},
        {"cmd=allowonce:10.1.1.1", "ack=1", "remote_cmd: set allow_once 10.1.1.1\n"},
        {"qry=allowonce", "ans=allowonce:10.1.1.1"},
        {"qry=allow", "ans=allow:"},
    };
    run_remote_steps(steps);
    // A disabled proxy is a null pointer, which the query's reply alone could not show.
    EXPECT_EQ(connect_proxy, nullptr);
}

// An ssh hop makes the server run ssh: a request may set one only when
// remote control was made unsafe, and never past the first hop, where it
// would end the server at the next reverse connection.
TEST_F(ViewerKeywords, ProxiesThatRunSsh) {
    // A harmless proxy is set first, so both refusals can be seen to leave it in place. The second
    // refusal gives a different reason: there the ssh hop comes after another one, and its
    // position is what the log names.
    const RemoteStep safe[] = {
        {"cmd=proxy:socks://gw:1080", "ack=1"},
        {"cmd=proxy:ssh://me@gate", "ack=1", "unsafe: ssh://me@gate\n"},
        {"qry=proxy", "ans=proxy:socks://gw:1080"},
        {"cmd=proxy:http://gw:3128,ssh://me@gate:22", "ack=1", "ssh:// proxy must be the first one\n"},
        {"qry=proxy", "ans=proxy:socks://gw:1080"},
    };
    run_remote_steps(safe);
    // From here ssh is allowed as the first hop. The rule about position still holds, as the last
    // row below shows.
    safe_remote_only = 0;
    const RemoteStep unsafe[] = {
        {"cmd=proxy:ssh://me@gate,http://gw:3128", "ack=1", "remote_cmd: set -proxy ssh://"},
        {"qry=proxy", "ans=proxy:ssh://me@gate,http://gw:3128"},
        {"cmd=proxy:socks://gw:1080,ssh://me@gate", "ack=1", "ssh:// proxy must be the first one\n"},
    };
    run_remote_steps(unsafe);
    // The last request was refused, so the chain from the first unsafe row must still be there,
    // with both hops.
    EXPECT_STREQ(connect_proxy, "ssh://me@gate,http://gw:3128");
}

TEST_F(ViewerKeywords, AllowListEdits) {
    // The change is logged over several lines, a heading followed by the old and the new list, so
    // different rows check different parts of the same message.
    const RemoteStep steps[] = {
        {"cmd=allow:10.0.0.1", "ack=1", " to:   \"10.0.0.1\"\n"},
        {"cmd=allow:+10.0.0.5", "ack=1", " from: \"10.0.0.1\"\n"},
        {"qry=allow", "ans=allow:10.0.0.1,10.0.0.5"},
        {"cmd=allow:+10.0.0.5", "ack=1", ""},   // already there: no change, no log
        {"cmd=allow:-10.0.0.1", "ack=1", "remote_cmd: modified allow_list:\n"},
        {"qry=allow", "ans=allow:10.0.0.5"},
        {"cmd=allow:", "ack=1", " to:   \"\"\n"},
        {"qry=allow", "ans=allow:"},
        {"cmd=allow:-10.0.0.9", "ack=1", ""},
        {"qry=allowonce", "ans=allowonce:"},   // not taken by "allow"
    };
    run_remote_steps(steps);
    EXPECT_STREQ(allow_list, "");
}

TEST_F(ViewerKeywords, LoopbackAndListeningInterface) {
    const RemoteStep steps[] = {
        {"qry=localhost", "ans=localhost:0"},
        {"cmd=localhost", "ack=1", "listening on loopback network only.\n"},
        {"qry=localhost", "ans=localhost:1"},
        {"qry=nolocalhost", "ans=nolocalhost:0"},
        {"qry=allow", "ans=allow:127.0.0.1"},
        {"qry=listen", "ans=listen:localhost"},
        {"cmd=nolocalhost", "ack=1", "listening on ALL network interfaces.\n"},
        {"qry=listen", "ans=listen:"},
        {"qry=allow", "ans=allow:"},
        // a loopback interface brings the allow list along, a wider one frees it
        {"cmd=listen:127.0.0.1", "ack=1", "setting -allow list to 127.0.0.1\n"},
        {"qry=allow", "ans=allow:127.0.0.1"},
        {"cmd=listen:127.0.0.1", "ack=1", "allow list is: '127.0.0.1'\n", "modified listen_str"},
        {"cmd=listen:0.0.0.0", "ack=1", "re-setting -allow list to all hosts for non-loopback listening.\n"},
        {"qry=listen", "ans=listen:0.0.0.0"},
        {"qry=allow", "ans=allow:"},
        {"cmd=nolookup", "ack=1"},
        {"cmd=listen:nosuchhost", "ack=1", "invalid listen string: nosuchhost\n", "allow list is"},
        {"qry=listen", "ans=listen:0.0.0.0"},
        {"cmd=listen:any", "ack=1", " to:   \"any\"\n"},
    };
    run_remote_steps(steps);
}

// With unixpw on, each of the three words that could widen access is turned down with its own
// message. The nolocalhost row matters for both texts, because it would otherwise empty the allow
// list and the interface together.
TEST_F(ViewerKeywords, AccessCannotChangeDuringUnixLogins) {
    // Allocated with strdup because the fixture releases these settings with free, so a string
    // literal must not be stored in them.
    allow_list = strdup("10.0.0.1");
    listen_str = strdup("localhost");
    unixpw = 1;
    const RemoteStep steps[] = {
        {"cmd=allow:+10.0.0.2", "ack=1", "remote_cmd: cannot change allow in -unixpw\n"},
        {"cmd=nolocalhost", "ack=1", "remote_cmd: cannot change localhost in -unixpw\n"},
        {"cmd=listen:any", "ack=1", "remote_cmd: cannot change listen in -unixpw\n"},
    };
    run_remote_steps(steps);
    EXPECT_STREQ(allow_list, "10.0.0.1");
    EXPECT_STREQ(listen_str, "localhost");
}

// An allow value that is a path names a file of hosts and not a host. Appending to it would damage
// the path, and replacing it would drop the file, so both are refused, each with its own message.
TEST_F(ViewerKeywords, AllowFileIsNotEdited) {
    allow_list = strdup("/etc/tavelo.allow");
    const RemoteStep steps[] = {
        {"cmd=allow:+10.0.0.2", "ack=1", "in '-allow /etc/tavelo.allow' mode.\n"},
        {"cmd=allow:10.0.0.2", "ack=1", "remote_cmd: cannot use allow:host\n"},
    };
    run_remote_steps(steps);
    EXPECT_STREQ(allow_list, "/etc/tavelo.allow");
}

// Under the safe remote mode a request may set the built-in popup or
// nothing, never a command of its own.
TEST_F(ViewerKeywords, CommandsForViewers) {
    // The built-in popup is accepted for accept and popupkey for gone, but afteraccept refuses
    // even popup. After each refusal the earlier value stays: accept still answers popup once
    // xmessage has been turned down. An empty value is allowed and clears the command.
    const RemoteStep steps[] = {
        {"cmd=accept:popup", "ack=1", ""},
        {"qry=accept", "ans=accept:popup"},
        {"cmd=accept:xmessage hi", "ack=1", "unsafe: xmessage hi\n"},
        {"qry=accept", "ans=accept:popup"},
        {"cmd=afteraccept:popup", "ack=1", "unsafe: popup\n"},
        {"cmd=afteraccept:touch /tmp/x", "ack=1", "unsafe: touch /tmp/x\n"},
        {"qry=afteraccept", "ans=afteraccept:"},
        {"cmd=gone:popupkey", "ack=1", ""},
        {"cmd=gone:rm -rf ~", "ack=1", "unsafe: rm -rf ~\n"},
        {"qry=gone", "ans=gone:popupkey"},
        {"cmd=accept:", "ack=1", ""},
        {"qry=accept", "ans=accept:"},
    };
    run_remote_steps(steps);
    // Both requests for this setting were refused, so it is still the null that SetUp left.
    EXPECT_EQ(afteraccept_cmd, nullptr);
    // The same xmessage request that was refused above must now go through, which shows that this
    // flag alone made the difference.
    safe_remote_only = 0;
    const RemoteStep unsafe[] = {
        {"cmd=accept:xmessage hi", "ack=1", ""},
        {"cmd=afteraccept:logger in", "ack=1", ""},
        {"qry=afteraccept", "ans=afteraccept:logger in"},
    };
    run_remote_steps(unsafe);
    EXPECT_STREQ(accept_cmd, "xmessage hi");
}

// The words that act on the server's screen, on a screen that never listens.
TEST_F(ViewerKeywords, ScreenFields) {
    // The library takes a writable argument array and may remove options it knows, so the name is
    // a local array and not a literal, and the list ends with a null.
    int argc = 1;
    char name[] = "unit";
    char *argv[] = {name, nullptr};
    // The cleanup function is tied to the pointer so that the screen is also released if the
    // assertion below ends the test early.
    std::unique_ptr<rfbScreenInfo, void (*)(rfbScreenInfoPtr)> s(
        rfbGetScreen(&argc, argv, 8, 8, 8, 3, 4), rfbScreenCleanup);
    ASSERT_TRUE(s);
    // A known starting value: the first noultrafilexfer is then a repeat that changes nothing, and
    // ultrafilexfer is a real change.
    s->permitFileTransfer = FALSE;
    // The global only borrows the screen; s still owns it and frees it when the test body ends.
    screen = s.get();
    const RemoteStep steps[] = {
        {"cmd=shared", "ack=1"},
        {"cmd=rfbversion:3.3", "ack=1", "remote_cmd: set rfbversion to: 3.3\n"},
        {"qry=rfbversion", "ans=rfbversion:3.3"},
        {"cmd=noultrafilexfer", "ack=1", ""},
        {"cmd=ultrafilexfer", "ack=1", "remote_cmd: enabling -ultrafilexfer for clients.\n"},
        {"qry=ultrafilexfer", "ans=ultrafilexfer:1"},
        {"cmd=ultrafilexfer", "ack=1", ""},
    };
    run_remote_steps(steps);
    // The two sharing fields have to move as a pair. The shared command sets the first and clears
    // the second, and noshared further down swaps them.
    EXPECT_TRUE(s->alwaysShared);
    EXPECT_FALSE(s->neverShared);
    // The value 3.3 is split at the dot into a major and a minor number, which the library keeps
    // in separate fields.
    EXPECT_EQ(s->protocolMajorVersion, 3);
    EXPECT_EQ(s->protocolMinorVersion, 3);
    EXPECT_TRUE(s->permitFileTransfer);
    EXPECT_EQ(remote_ask("cmd=noshared"), "ack=1");
    EXPECT_FALSE(s->alwaysShared);
    EXPECT_TRUE(s->neverShared);
    EXPECT_EQ(remote_ask("cmd=noultrafilexfer"), "ack=1");
    EXPECT_FALSE(s->permitFileTransfer);
    // The global is cleared before s goes out of scope and frees the screen. TearDown runs later,
    // so without this line the global would point to freed memory in between.
    screen = nullptr;
}

}  // namespace
