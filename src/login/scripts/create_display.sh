#!/bin/sh
# tavelo's display creator: starts a new virtual X server with a desktop
# session for a user and prints, like the display finder,
#
#   DISPLAY=:N
#   [the output of "xauth extract -" for the display]
#
# Usage: create_display [SERVER-LIST], the list being comma-separated items
# tried in order: Xvfb, Mirvane, Xvnc, Xsrv or X, each optionally followed by
# ".xdmcp" (log in through the display manager) or ".redirect".
# Nothing started: exit status 1 and no DISPLAY line.

if [ "X$CREATE_DISPLAY_OUTPUT" != "X" ] && [ "X$CREATE_DISPLAY_EXEC" = "X" ]; then
	CREATE_DISPLAY_EXEC=1
	export CREATE_DISPLAY_EXEC
	/bin/sh "$0" "$@" 2>"$CREATE_DISPLAY_OUTPUT"
	exit $?
fi

# A new process group, so that the X server and the session outlive the
# caller's terminal and signals.
if [ "X$CREATE_DISPLAY_PERL_SETPGRP" = "X" ] && command -v perl >/dev/null 2>&1; then
	CREATE_DISPLAY_PERL_SETPGRP=1
	export CREATE_DISPLAY_PERL_SETPGRP
	perl -e 'setpgrp(0,0); exec @ARGV' /bin/sh "$0" "$@"
	exit $?
fi

# Authority files and session scripts made here hold cookies and commands:
# nobody else may read them.
umask 077

saved_lc_all="$LC_ALL"
saved_path="$PATH"
LC_ALL=C
export LC_ALL
COLUMNS=256
export COLUMNS

is_number() {
	case "$1" in
	'' | *[!0-9]*) return 1 ;;
	esac
	return 0
}

geom="$FD_GEOM"
if [ "X$geom" = "X" ]; then geom="$TAVELO_CREATE_GEOM"; fi
width=1280
height=1024
depth=24
case "$geom" in
*x*)
	w="${geom%%x*}"
	rest="${geom#*x}"
	h="${rest%%x*}"
	d=""
	case "$rest" in
	*x*) d="${rest#*x}" ;;
	esac
	if is_number "$w" && is_number "$h" && { [ "X$d" = "X" ] || is_number "$d"; }; then
		width="$w"
		height="$h"
		if [ "X$d" != "X" ]; then depth="$d"; fi
	fi
	;;
esac
geom="${width}x${height}"

if [ "X$USER" = "X" ]; then USER="$LOGNAME"; fi
if [ "X$USER" = "X" ]; then USER=$(whoami 2>/dev/null); fi
export USER

PATH="$PATH:/usr/X11R6/bin:/usr/bin/X11:/usr/openwin/bin:/usr/dt/bin:/opt/kde4/bin:/opt/kde3/bin:/opt/gnome/bin:/usr/bin:/bin:/usr/sfw/bin:/usr/local/bin"
export PATH

am_root=""
if [ "X$(id -u 2>/dev/null)" = "X0" ]; then am_root=1; fi
uname=$(uname 2>/dev/null)
thost=$(hostname 2>/dev/null | sed -e 's/\..*$//')

have() {
	command -v "$1" >/dev/null 2>&1
}

not_found() {
	echo "The program \"$1\" could not be found in PATH and standard locations." 1>&2
	echo "You probably need to install a package that provides the \"$1\" program." 1>&2
}

term=""
for t in xterm gnome-terminal konsole x-terminal-emulator; do
	if have "$t"; then
		term="$t"
		break
	fi
done

netstat_out() {
	netstat -an 2>/dev/null
}

pid_alive() {
	is_number "$1" && kill -0 "$1" 2>/dev/null
}

socket_listed() {
	netstat_out | grep "/tmp/.X11-unix/X$1\$" >/dev/null
}

# The first free display number from the starting one on.
first=${TAVELO_CREATE_STARTING_DISPLAY_NUMBER:-20}
count=${TAVELO_CREATE_MAX_DISPLAYS:-79}
is_number "$first" || first=20
is_number "$count" || count=79
N=""
n=$first
last=$((first + count - 1))
while [ "$n" -le "$last" ]; do
	lock="/tmp/.X$n-lock"
	if [ -f "$lock" ]; then
		lpid=$(tr -d ' \n' <"$lock" 2>/dev/null)
		if ! pid_alive "$lpid" && ! socket_listed "$n"; then
			rm -f "$lock"
		fi
	fi
	if [ ! -f "$lock" ] && ! socket_listed "$n"; then
		N=$n
		break
	fi
	n=$((n + 1))
done
if [ "X$N" = "X" ]; then
	exit 1
fi
echo "trying N=$N ..." 1>&2

# The user's home, from the account database only.
home=$(getent passwd "$USER" 2>/dev/null | cut -d: -f6)

new_cookie() {
	if have mcookie; then
		mcookie
	elif have md5sum && [ -r /dev/urandom ]; then
		dd if=/dev/urandom count=32 2>/dev/null | md5sum | awk '{print $1}'
	else
		od -An -N16 -tx1 /dev/urandom 2>/dev/null | tr -d ' \n'
	fi
}

# Runs a command as the session's user: through su when root makes a
# session for someone else.
as_user() {
	if [ "X$am_root" != "X" ] && [ "X$USER" != "Xroot" ]; then
		/bin/su - "$USER" -c "$1"
	else
		/bin/sh -c "$1"
	fi
}

# The session command, from FD_PROG, FD_SESS or the user's own files.
choose_session() {
	if [ "X$FD_PROG" != "X" ]; then
		echo "$FD_PROG"
		return
	fi
	case "$FD_SESS" in
	gnome)
		if have gnome-session; then
			if have dbus-launch; then echo "dbus-launch --exit-with-session gnome-session"; else echo "gnome-session"; fi
			return
		fi
		;;
	kde) if have startkde; then echo startkde; return; fi ;;
	lxde) if have startlxde; then echo startlxde; return; fi ;;
	twm | mwm | dtwm | enlightenment) if have "$FD_SESS"; then echo "$FD_SESS"; return; fi ;;
	fvwm) if have fvwm2; then echo fvwm2; return; fi ;;
	wmaker)
		if have windowmaker; then echo windowmaker; return; fi
		if have wmaker; then echo wmaker; return; fi
		;;
	xfce)
		if have startxfce; then echo startxfce; return; fi
		if have startxfce4; then echo startxfce4; return; fi
		;;
	Xsession | cde) if have Xsession; then echo Xsession; return; fi ;;
	failsafe | xterm) if [ "X$term" != "X" ]; then echo "$term"; return; fi ;;
	esac
	if [ "X$home" != "X" ] && [ -f "$home/.dmrc" ]; then
		s=$(sed -n -e 's/^Session=//p' "$home/.dmrc" 2>/dev/null | head -n 1)
		case "$s" in
		kde) if have startkde; then echo startkde; return; fi ;;
		lxde) if have startlxde; then echo startlxde; return; fi ;;
		gnome) if have gnome-session; then echo gnome-session; return; fi ;;
		default)
			for p in gnome-session startkde startxfce; do
				if have "$p"; then echo "$p"; return; fi
			done
			;;
		*)
			for p in blackbox openbox twm mwm windowmaker enlightenment metacity startxfce4 startxfce; do
				if [ "X$s" = "X$p" ] && have "$p"; then echo "$p"; return; fi
			done
			;;
		esac
	fi
	if [ "X$home" != "X" ] && [ -f "$home/.xsession" ]; then
		echo "sh $home/.xsession"
	elif [ "X$home" != "X" ] && [ -f "$home/.xinitrc" ]; then
		echo "sh $home/.xinitrc"
	elif [ "X$term" != "X" ]; then
		echo "$term"
	else
		echo ".xinitrc"
	fi
}

# The session's printing, sound and file-sharing services.
redir=""
service_env=""
esd_wrap=""
listening_ports() {
	netstat -an 2>/dev/null | awk '/LISTEN/ {n = split($4, a, /[:.]/); print a[n]}'
}
free_port_after() {
	p=$(($1 + 1))
	tries=0
	used=$(listening_ports)
	while [ "$tries" -lt 500 ]; do
		if ! echo "$used" | grep -x "$p" >/dev/null; then
			echo "$p"
			return 0
		fi
		p=$((p + 1))
		tries=$((tries + 1))
	done
	return 1
}
# $1 = value, $2 = redirector entry name; sets svc_host, svc_port.
service_value() {
	v="$1"
	svc_host=localhost
	case "$v" in
	DAEMON-*)
		v="${v#DAEMON-}"
		case "$v" in
		*:*) rhost="${v%:*}"; rport="${v##*:}" ;;
		*) rhost=localhost; rport="$v" ;;
		esac
		is_number "$rport" || return 1
		local_port=$(free_port_after "$rport") || return 1
		redir="$redir,$2:$local_port:$rhost:$rport"
		svc_port="$local_port"
		;;
	*:*) svc_host="${v%:*}"; svc_port="${v##*:}" ;;
	*) svc_port="$v" ;;
	esac
	is_number "$svc_port"
}
if [ "X$FD_CUPS" != "X" ] && service_value "$FD_CUPS" TS_CUPS_REDIR; then
	service_env="$service_env CUPS_SERVER=$svc_host:$svc_port IPP_PORT=$svc_port"
fi
if [ "X$FD_ESD" != "X" ] && have esddsp && service_value "$FD_ESD" TS_ESD_REDIR; then
	service_env="$service_env ESPEAKER=$svc_host:$svc_port"
	esd_wrap="esddsp -s $svc_host:$svc_port "
fi
if [ "X$FD_SMB" != "X" ] && service_value "$FD_SMB" TS_SMB_REDIR; then
	service_env="$service_env SMB_SERVER=$svc_host:$svc_port SMB_HOST=$svc_host SMB_PORT=$svc_port"
fi
if [ "X$FD_NAS" != "X" ] && service_value "$FD_NAS" TS_NAS_REDIR; then
	service_env="$service_env AUDIOSERVER=tcp/$svc_host:$svc_port"
fi
redir=$(echo "${redir#,}" | tr -d "~!\$&*()|;?<>\"'")

# Every X server started here checks the cookie and takes no TCP clients.
nolisten="-nolisten tcp"
if [ "X$FD_NOLISTEN" != "X" ]; then
	nolisten="$nolisten $FD_NOLISTEN"
fi

started_pid=""
auth=""
sess_script=""

# Makes the authority file and the session script for display :N.
prepare() {
	auth=$(mktemp "/tmp/.xas.XXXXXX") || return 1
	cookie=$(new_cookie)
	if [ "X$cookie" = "X" ]; then
		rm -f "$auth"
		return 1
	fi
	xauth -f "$auth" add ":$N" . "$cookie" >/dev/null 2>&1
	xauth -f "$auth" add "$thost/unix:$N" . "$cookie" >/dev/null 2>&1
	# The user's own authority learns the cookie, read from our file
	# through a pipe since the user cannot read it.
	xauth -f "$auth" nextract - ":$N" 2>/dev/null | as_user "xauth nmerge -" >/dev/null 2>&1
	sess=$(choose_session)
	sess_script=$(mktemp "/tmp/.cd.XXXXXX") || return 1
	{
		echo "#!/bin/sh"
		echo "PATH='$saved_path'; export PATH"
		echo "$esd_wrap$sess"
		echo "sleep 1"
		echo "rm -f \"\$0\""
	} >"$sess_script"
	chmod 755 "$sess_script"
	(
		sleep 150
		rm -f "$auth"
	) >/dev/null 2>&1 &
	return 0
}

start_session() {
	if [ "X$am_root" != "X" ] && [ "X$USER" != "Xroot" ]; then
		nohup env DISPLAY=":$N" $service_env /bin/su - "$USER" -c "env DISPLAY=:$N $service_env /bin/sh $sess_script" >/dev/null 2>&1 &
	else
		nohup env DISPLAY=":$N" XAUTHORITY="$auth" $service_env /bin/sh "$sess_script" >/dev/null 2>&1 &
	fi
}

restore_lc_all() {
	if [ "X$TAVELO_CREATE_LC_ALL_C_OK" = "X" ]; then
		if [ "X$saved_lc_all" = "X" ]; then unset LC_ALL; else LC_ALL="$saved_lc_all"; export LC_ALL; fi
	fi
}

# The X server came up: its lock names a live process, the started process
# is alive, or its socket is listed.
server_up() {
	k=0
	while [ "$k" -lt 5 ]; do
		sleep 1
		lpid=$(tr -d ' \n' <"/tmp/.X$N-lock" 2>/dev/null)
		if pid_alive "$lpid" || socket_listed "$N"; then
			return 0
		fi
		k=$((k + 1))
	done
	pid_alive "$started_pid"
}

# Starts server program $1 with arguments $2 on :N, the session 3 s later.
start_plain() {
	# shellcheck disable=SC2086
	nohup "$1" ":$N" $2 -auth "$auth" $nolisten $FD_OPTS >/dev/null 2>&1 &
	started_pid=$!
	(
		sleep 3
		start_session
	) >/dev/null 2>&1 &
}

xdmcp_host() {
	if [ "X$FD_XDMCP_IF" != "X" ]; then
		echo "$FD_XDMCP_IF"
	elif netstat -an 2>/dev/null | grep '^udp6.*:177 ' >/dev/null &&
		! netstat -an 2>/dev/null | grep '^udp .*:177 ' >/dev/null; then
		echo "::1"
	else
		echo localhost
	fi
}

list="${1:-Xvfb,Mirvane}"
oldifs="$IFS"
IFS=","
set -- $list
IFS="$oldifs"
for curr_try in "$@"; do
	xdmcp=""
	case "$curr_try" in
	*[+.-]xdmcp*) xdmcp=1 ;;
	esac
	if [ "X$TAVELO_XDM_ONLY" = "X1" ] && [ "X$xdmcp" = "X" ]; then
		echo "SKIPPING NON-XDMCP item '$curr_try' in TAVELO_XDM_ONLY=1 mode." 1>&2
		continue
	fi
	item=$(echo "$curr_try" | sed -e 's/[+.-]xdmcp//g' -e 's/[+.-]redirect//g' | tr 'A-Z' 'a-z')
	prog=""
	args=""
	case "$item" in
	mirvane)
		if [ "X$FD_MIRVANE_RUN_AS_ROOT" != "X" ] && [ "X$am_root" = "X" ]; then continue; fi
		prog=Mirvane
		args="-geometry $geom -depth $depth"
		;;
	xvfb)
		prog=Xvfb
		args="-screen 0 ${geom}x$depth"
		if Xvfb -help 2>&1 | grep '^+kb' >/dev/null; then args="$args +kb"; fi
		if [ "$depth" -ge 16 ]; then args="$args -cc 4"; fi
		;;
	xvnc)
		prog=Xvnc
		args="-geometry $geom -depth $depth"
		;;
	xsrv)
		[ "X$FD_XSRV" != "X" ] || continue
		prog="$FD_XSRV"
		args="-geometry $geom -depth $depth"
		;;
	x)
		if [ "X$xdmcp" != "X" ]; then
			for p in X Xorg XFree86 Xsun; do
				if have "$p"; then prog="$p"; break; fi
			done
		else
			prog=X
		fi
		;;
	*)
		continue
		;;
	esac
	if [ "X$prog" = "X" ] || ! have "${prog%% *}"; then
		not_found "${prog:-X}"
		continue
	fi
	prepare || continue
	restore_lc_all
	if [ "X$xdmcp" != "X" ]; then
		# shellcheck disable=SC2086
		nohup "$prog" ":$N" $args -once -query "$(xdmcp_host)" -auth "$auth" $nolisten $FD_OPTS >/dev/null 2>&1 &
		started_pid=$!
		rm -f "$sess_script"
		sleep 10
	elif [ "X$item" = "Xx" ]; then
		if have xinit; then
			# shellcheck disable=SC2086
			nohup xinit "$sess_script" -- "$prog" ":$N" $nolisten -auth "$auth" $FD_OPTS >/dev/null 2>&1 &
		elif have startx; then
			# shellcheck disable=SC2086
			nohup startx "$sess_script" -- "$prog" ":$N" $nolisten -auth "$auth" $FD_OPTS >/dev/null 2>&1 &
		else
			not_found xinit
			continue
		fi
		started_pid=$!
	else
		start_plain "$prog" "$args"
	fi
	LC_ALL=C
	export LC_ALL
	if ! server_up; then
		rm -f "$auth" "$sess_script"
		continue
	fi
	if [ "X$item" = "Xmirvane" ]; then
		XAUTHORITY="$auth" xprop -display ":$N" -root -f TAVELO_TRAP_XRANDR 8s -set TAVELO_TRAP_XRANDR 1 >/dev/null 2>&1
	fi
	if [ "X$item" = "Xxvfb" ] && have xmodmap; then
		wait_s=10
		if [ "X$am_root" != "X" ]; then wait_s=6; fi
		(
			sleep "$wait_s"
			XAUTHORITY="$auth" xmodmap -display ":$N" \
				-e "keycode any = Shift_R" -e "keycode any = Control_R" \
				-e "keycode any = Alt_L" -e "keycode any = Alt_R" -e "keycode any = Meta_L" \
				-e "clear Mod1" -e "add Mod1 = Alt_L Alt_R Meta_L" >/dev/null 2>&1
		) >/dev/null 2>&1 &
	fi
	if [ "X$redir" != "X" ]; then
		prog_self="${TAVELO_PROG:-tavelo}"
		nohup "$prog_self" -sleepin 10 -auth "$auth" -tsd "$redir" >>".tsd.log.$USER" 2>&1 &
	fi
	echo "DISPLAY=:$N"
	xauth -f "$auth" extract - ":$N" 2>/dev/null
	if [ "X$FD_EXTRA" != "X" ]; then
		(
			sleep 2
			DISPLAY=":$N" XAUTHORITY="$auth" /bin/sh -c "$FD_EXTRA"
		) >/dev/null 2>&1 &
	fi
	exit 0
done
exit 1
