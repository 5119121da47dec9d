// Requests that name no setting, tested first: the copy-rectangle test, the
// stop words, ping, and a GUI's request for a socket of its own.

#include <rfb/rfb.h>
// The region header carries no C++ linkage block of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include <cstdio>
#include <cstring>

#include "connections/connections.h"
#include "control/control.h"
#include "control/remote_keywords.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "windows/windows.h"

namespace {

// "CR:WxH+X+Y,DX,DY" moves a rectangle of the framebuffer as one CopyRect.
void kw_copyrect(KeywordCall &c) {
    int w, h, x, y, dx, dy;
    if (sscanf(c.value, "%dx%d+%d+%d,%d,%d", &w, &h, &x, &y, &dx, &dy) != 6) {
        rfbLog("remote_cmd: bad CR string: %s\n", c.item);
        return;
    }
    rfbLog("rfbDoCopyRect(screen, %d, %d, %d, %d, %d, %d)\n", x, y, x + w, y + h, dx, dy);
    // An empty or inside-out rectangle moves nothing; the rest is cut to
    // the framebuffer by the copy itself.
    if (w > 0 && h > 0) {
        sraRegionPtr r = sraRgnCreateRect(x, y, x + w, y + h);
        do_copyregion(r, dx, dy, DCR_Normal);
        fb_push();
        sraRgnDestroy(r);
    }
    rfbLog("did\n");
}

// "stop", "quit", "shutdown": the reply goes out, then the main loop ends
// the server. "exit" ends it here, once its reply is in the connect file.
void kw_stop(KeywordCall &c) {
    if (client_connect_file) write_connect_file("cmd=noop\n");
    rfbLog("remote_cmd: setting shut_down flag\n");
    shut_down = 1;
    close_all_clients();
    hold_reply_for_client();
    if (!strcmp(c.item, "exit") && !c.stringonly) {
        c.reply = "ack=1";
        deliver_reply_now(c.reply);
        rfbLog("remote_cmd: calling clean_up_exit(0) immediately.\n");
        clean_up_exit(0);
    }
}

void kw_ping(KeywordCall &c) {
    c.reply = std::string("ans=") + c.item + ":" + (rfb_desktop_name ? rfb_desktop_name : "unknown");
}

const RemoteKeyword rows[] = {
    kw_action("CR", kw_copyrect, KwMatch::Colon),
    kw_action("stop", kw_stop),
    kw_action("quit", kw_stop),
    kw_action("exit", kw_stop),
    kw_action("shutdown", kw_stop),
    kw_custom("ping", KwMatch::WordOrColon, kw_ping),
};

}  // namespace

const KeywordGroup request_keywords = {rows, sizeof rows / sizeof rows[0]};
