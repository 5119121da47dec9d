// The solid desktop background while viewers are connected. On the console
// a helper script installs a one-colour slide-saver module and runs the
// screen-saver engine in background mode with it, so that it paints the
// desktop; stopping the helper brings the normal background back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/framebuffer.h"
#include "login/settings.h"
#include "platform/settings.h"
#include "platform/macosx_platform.h"

namespace {

// The helper: it unpacks the slide-saver bundle kept after its code (never
// over one already there, so the user may swap the picture for another
// colour), starts the engine, stops it once it has painted so that it costs
// no processor time, and ends it when told to or when the server is gone.
const char macosx_solid_background[] = R"SCRIPT(#!/bin/sh
SS_DIR="$HOME/Library/Screen Savers"
if [ ! -d "$SS_DIR" ]; then
	exit 1
fi
PATH=/bin:/usr/bin:$PATH
export PATH
NAME="DivUvoviVevur"
PNG="$SS_DIR/$NAME.slideSaver/Contents/Resources/${NAME}01.png"
if [ ! -f "$PNG" ]; then
	n=`grep -a -n '^void_func' "$0" | head -n 1 | awk -F: '{print $1}'`
	case "$n" in
		''|*[!0-9]*) exit 1;;
	esac
	tail -n +`expr $n + 1` "$0" | uudecode -o /dev/stdout | (cd "$SS_DIR" && tar xzf -)
	if [ ! -f "$PNG" ]; then
		exit 1
	fi
fi
SS_ENGINE="$SS_ENGINE_ROOT/System/Library/Frameworks/ScreenSaver.framework/Resources/ScreenSaverEngine.app/Contents/MacOS/ScreenSaverEngine"
trap 'kill -CONT $SS_PID >/dev/null 2>&1; kill -TERM $SS_PID >/dev/null 2>&1' 0 2 15
"$SS_ENGINE" -background -module "$NAME" &
SS_PID=$!
sleep 10
while true
do
	if ! kill -0 $SS_PID >/dev/null 2>&1; then
		break
	fi
	kill -STOP $SS_PID >/dev/null 2>&1
	sleep 5
	if [ "X$SS_WATCH_PID" != "X" ]; then
		if ! kill -0 $SS_WATCH_PID >/dev/null 2>&1; then
			break
		fi
	fi
done
exit 0
void_func() {
begin 644 vsc.tar.gz
M'XL(         ^W5OTK#0!P'\" .4BBX*.(4.NADDDLNJ4.,6N.?@!31ZFQ(
MSGJ:YDJ2A@I.;@Z"OH"/X-NX^ 1.KJY>@H,IU%HI+>+O ^V5Y.Z:XWOWBTW3
MXY2E](2DG4B* ^J3(S<ED2R,CL)5=3UON=XV_XUTI.J:AG%V'6&L8T'41_@,
M?77BQ(U$48@82[[K-^C^'V7WRW^+A0D)DW@$&V'X_ U51Y#_. S.WPG/F-0.
M:/SKY6<!&QCWS1\KN)B_JJBH*HC**!?:SS_/WUSOM@*1!QY3%JY5D*141!)Z
MS*=A<ZURW-A96:VL6R4SWP#%?I;I4R_A]R[)E;6U4^N$?D <GV\:>D9)9,K9
M=3-.(CZ5Y;&6E/"-%3"IL.5,^;-#<9JZVR+%"7XRZL#U+MTF:5RU>P;7ZO;^
MES%R_N"FG"_**DTZ@TD:?/X/2<PZD4=^_R88NO[S\Z]J4/_'89C\"WT5)+7#
MYH_^8U#]1\CHR5\SJAK4_W&X/:COEDN+60TL.WOV(6]GL\_,%/^^?S@W>#/G
MV)N-[HMW^OJV5+Z[6'A6KOG1W'B?GYWV'Y>S69SMNOU4.[V9X$(         
4             ,('A4F=+@ H    
`
end
}
)SCRIPT";

int solid_macosx_start_helper(const char *script, size_t len) {
    char path[] = "/tmp/macosx_solid_background.XXXXXX";
    int fd = mkstemp(path);
    pid_t server = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        if (fd >= 0) {
            close(fd);
            unlink(path);
        }
        return 0;
    }
    if (pid == 0) {
        setsid();
        if (fd < 0) _exit(1);
        size_t off = 0;
        while (off < len) {
            ssize_t w = write(fd, script + off, len - off);
            if (w <= 0) _exit(1);
            off += static_cast<size_t>(w);
        }
        close(fd);
        // The helper and the engine outlive the server by seconds: neither
        // may keep its listening port, a viewer's socket or the display.
        close_exec_fds();
        char watch[32];
        snprintf(watch, sizeof watch, "%d", static_cast<int>(server));
        setenv("SS_WATCH_PID", watch, 1);
        setenv("SS_ENGINE_ROOT", macosx_system_root().c_str(), 1);
        execl("/bin/sh", "/bin/sh", path, static_cast<char *>(nullptr));
        _exit(1);
    }
    if (fd >= 0) close(fd);
    solid_macosx_pid = static_cast<int>(pid);
    rfbLog("macosx_solid_background helper pid: %d\n", solid_macosx_pid);
    // Time for the helper to start and read its own file before it goes.
    usleep_select(2750 * 1000);
    unlink(path);
    return 1;
}

}  // namespace

void solid_bg(int restore) {
    if (started_as_root == 1 && users_list) return;
    if (macosx_console) {
        if (restore) {
            rfbLog("restore pid: %d\n", solid_macosx_pid);
            if (solid_macosx_pid >= 1) {
                rfbLog("kill -TERM macosx_solid_background helper pid: %d\n", solid_macosx_pid);
                kill(solid_macosx_pid, SIGTERM);
                solid_macosx_pid = 0;
            }
            return;
        }
        if (no_external_cmds || !cmd_ok("dt")) return;
        solid_macosx_start_helper(macosx_solid_background, sizeof macosx_solid_background - 1);
        return;
    }
    // Without an X display there is no desktop here to paint.
}

int get_pixel(char *) { return 0; }
void solid_root(char *) {}
void solid_cde(char *) {}
void solid_gnome(char *) {}
void solid_xfce(char *) {}
void solid_kde(char *) {}
void kde_no_animate(int) {}
void gnome_no_animate() {}
char *dbus_session() {
    static char empty[] = "";
    (void)getenv("DBUS_SESSION_BUS_ADDRESS");
    return empty;
}
char *guess_desktop() {
    static char root[] = "root";
    return root;
}
int solid_image(char *) { return 0; }
