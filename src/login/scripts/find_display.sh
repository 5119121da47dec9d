#!/bin/sh
# tavelo's display finder: looks for an X display on which a user is logged
# in and prints it, with its authority, for the server to attach to:
#
#   DISPLAY=:N[,VT=n|,XPID=p]
#   [XAUTHORITY=file]
#   [the output of "xauth extract -" for the display]
#
# Nothing found: an empty line (two when authority data was asked for) and
# exit status 1. Usage: find_display [-n] [-f XAUTHORITY-file] [user]

if [ "X$FIND_DISPLAY_OUTPUT" != "X" ] && [ "X$FIND_DISPLAY_EXEC" = "X" ]; then
	FIND_DISPLAY_EXEC=1
	export FIND_DISPLAY_EXEC
	/bin/sh "$0" "$@" 2>"$FIND_DISPLAY_OUTPUT"
	exit $?
fi

# Files this script makes hold authority cookies: nobody else may read them.
umask 077

showxauth=1
if [ "X$FIND_DISPLAY_NO_SHOW_XAUTH" != "X" ]; then
	showxauth=""
fi

fail() {
	if [ "X$FINDDISPLAY_run" = "X" ]; then
		echo ""
		if [ "X$showxauth" != "X" ]; then
			echo ""
		fi
	fi
	exit 1
}

if [ "X$TAVELO_SKIP_DISPLAY" = "Xall" ]; then
	exit 1
fi

PATH="$PATH:/bin:/usr/bin:/usr/X11R6/bin:/usr/bin/X11:/usr/openwin/bin:/usr/ucb"
export PATH
COLUMNS=256
export COLUMNS
LC_ALL=C
export LC_ALL

if [ "X$FIND_DISPLAY_DEBUG" != "X" ]; then
	env 1>&2
	set -x
fi

while [ $# -gt 0 ]; do
	case "$1" in
	-n)
		showxauth=""
		;;
	-f)
		shift
		if [ ! -r "$1" ]; then
			fail
		fi
		XAUTHORITY="$1"
		export XAUTHORITY
		;;
	*)
		break
		;;
	esac
	shift
done

user="$1"
if [ "X$user" = "X" ]; then user="$TAVELO_USER"; fi
if [ "X$user" = "X" ]; then user="$USER"; fi
if [ "X$user" = "X" ]; then user="$LOGNAME"; fi
if [ "X$user" = "X" ]; then user=$(whoami 2>/dev/null); fi
if [ "X$user" = "X" ]; then
	fail
fi

uname=$(uname 2>/dev/null)
thost=$(hostname 2>/dev/null | sed -e 's/\..*$//')
am_root=""
if [ "X$(id -u 2>/dev/null)" = "X0" ]; then am_root=1; fi

case "$uname" in
Darwin) psout=$(ps aux 2>/dev/null) ;;
Linux | *BSD*) psout=$(ps wwaux 2>/dev/null) ;;
SunOS) psout=$(/usr/ucb/ps wwaux 2>/dev/null) ;;
*) psout=$(ps -ef 2>/dev/null) ;;
esac
nsout=$(netstat -an 2>/dev/null)

is_number() {
	case "$1" in
	'' | *[!0-9]*) return 1 ;;
	esac
	return 0
}

# Succeeds when display $1 (":N", ":N.S" or "N") is to be left alone.
skip_display() {
	d="${1#:}"
	dn="${d%%.*}"
	matched=""
	if [ "X$TAVELO_SKIP_DISPLAY" != "X" ]; then
		oldifs="$IFS"
		IFS=","
		for item in $TAVELO_SKIP_DISPLAY; do
			item="${item#:}"
			case "$item" in
			*-*)
				lo="${item%%-*}"
				hi="${item#*-}"
				if is_number "$lo" && is_number "$hi" && is_number "$dn" &&
					[ "$dn" -ge "$lo" ] && [ "$dn" -le "$hi" ]; then
					matched=1
				fi
				;;
			*)
				if [ "X$item" = "X$d" ] || [ "X$item" = "X$dn" ]; then
					matched=1
				fi
				;;
			esac
		done
		IFS="$oldifs"
	fi
	if [ "X$TAVELO_SKIP_DISPLAY_NEGATE" = "X" ]; then
		[ "X$matched" != "X" ]
	else
		[ "X$matched" = "X" ]
	fi
}

pid_alive() {
	is_number "$1" || return 1
	case "$uname" in
	Linux | SunOS) [ -d "/proc/$1" ] ;;
	*) echo "$psout" | awk -v p="$1" '$2 == p {found=1} END {exit found ? 0 : 1}' ;;
	esac
}

# The X server exists: its socket is listed, or its lock names a live process.
display_live() {
	n="${1#:}"
	n="${n%%.*}"
	if [ -S "/tmp/.X11-unix/X$n" ] && echo "$nsout" | grep "/tmp/.X11-unix/X$n\$" >/dev/null; then
		return 0
	fi
	if [ -r "/tmp/.X$n-lock" ]; then
		lpid=$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)
		pid_alive "$lpid" && return 0
	fi
	return 1
}

# Virtual terminal (or process id) of the X server of display $1.
vt_suffix() {
	[ "X$uname" = "XLinux" ] || return 0
	[ "X$FIND_DISPLAY_NO_VT_FIND" = "X" ] || return 0
	n="${1#:}"
	n="${n%%.*}"
	line=$(echo "$psout" | grep -v 'startx' | grep -v 'xinit' |
		grep -E "[ /](X|Xorg|Xvfb|Xvnc|Xsun|XFree86|Mirvane|Xwayland)[^ ]* .*:$n( |\$)" | head -n 1)
	if [ "X$line" = "X" ]; then
		# No process line for it (ps hides it or is missing): the lock
		# file still names the server's process.
		xpid=$(lock_pid "$n")
		[ "X$xpid" != "X" ] && xpid_suffix "$xpid"
		return 0
	fi
	vt=$(echo " $line " | sed -n -e 's/^.* vt\([0-9][0-9]*\) .*$/\1/p')
	if [ "X$vt" = "X" ]; then
		vt=$(echo " $line " | sed -n -e 's/^.* tty\([0-9][0-9]*\) .*$/\1/p')
	fi
	if [ "X$vt" != "X" ]; then
		printf ',VT=%s' "$vt"
		return 0
	fi
	xpid=$(echo "$line" | awk '{print $2}')
	is_number "$xpid" || xpid=$(lock_pid "$n")
	is_number "$xpid" || return 0
	xpid_suffix "$xpid"
}

# The live process the lock file of display number $1 names, if any.
lock_pid() {
	lpid=$(tr -d ' \n' <"/tmp/.X$1-lock" 2>/dev/null)
	is_number "$lpid" && pid_alive "$lpid" && echo "$lpid"
	return 0
}

# ",VT=" of the terminal process $1 holds open (lsof), else ",XPID=" $1.
xpid_suffix() {
	if [ "X$FIND_DISPLAY_NO_LSOF" = "X" ] && command -v lsof >/dev/null 2>&1; then
		vt=$(lsof -p "$1" 2>/dev/null | sed -n -e 's,^.* /dev/tty\([0-9][0-9]*\)$,\1,p' | head -n 1)
		if [ "X$vt" != "X" ]; then
			printf ',VT=%s' "$vt"
			return 0
		fi
	fi
	printf ',XPID=%s' "$1"
}

# Opens display $1 with authority file $2 (empty: the current one).
opens_with() {
	if [ "X$2" != "X" ]; then
		XAUTHORITY="$2" xdpyinfo -display "$1" >/dev/null 2>&1
	else
		xdpyinfo -display "$1" >/dev/null 2>&1
	fi
}

# Prints the chosen display and its authority and ends.
print_chosen() {
	dpy="$1"
	cookie_file="$2"
	if [ "X$FIND_DISPLAY_NO_SHOW_DISPLAY" = "X" ]; then
		echo "DISPLAY=$dpy$(vt_suffix "$dpy")"
	fi
	if [ "X$FIND_DISPLAY_XAUTHORITY_PATH" != "X" ]; then
		if [ "X$cookie_file" != "X" ]; then
			echo "XAUTHORITY=$cookie_file"
		else
			echo "XAUTHORITY=$XAUTHORITY"
		fi
	fi
	if [ "X$showxauth" != "X" ]; then
		if [ "X$cookie_file" != "X" ]; then
			xauth -f "$cookie_file" extract - "$dpy" 2>/dev/null
		else
			xauth extract - "$dpy" 2>/dev/null
		fi
	fi
	exit 0
}

# A display manager's greeter: no user logged in yet, run as root.
if [ "X$FD_XDM" != "X" ]; then
	servers=$(echo "$psout" | grep -v 'startx' | grep -v 'xinit' | grep -- ' -auth ' |
		sed -n -e 's/^.*[ ]\(:[0-9][0-9]*\)[ ].*-auth  *\([^ ]*\).*$/\1 \2/p;
			s/^.*-auth  *\([^ ]*\) .*[ ]\(:[0-9][0-9]*\)\( .*\)*$/\2 \1/p')
	found=$(echo "$servers" | while read -r dpy file; do
		[ "X$dpy" != "X" ] || continue
		skip_display "$dpy" && continue
		[ -r "$file" ] || continue
		opens_with "$dpy" "$file" || continue
		if opens_with "$dpy" /dev/null; then
			hosts=$(XAUTHORITY="$file" xhost -display "$dpy" 2>/dev/null)
			if [ "X$am_root" != "X" ]; then
				echo "$hosts" | grep -i '^SI:localuser:root$' >/dev/null || continue
			else
				echo "$hosts" | grep -i '^SI:localuser:gdm$' >/dev/null || continue
			fi
		fi
		echo "$dpy $file"
		break
	done)
	if [ "X$found" = "X" ]; then
		fail
	fi
	dpy="${found%% *}"
	file="${found#* }"
	if [ "X$showxauth" = "X" ]; then
		XAUTHORITY="$file" print_chosen "$dpy" ""
	fi
	tmp=$(mktemp "${TMPDIR:-/tmp}/.xat.XXXXXX") || fail
	cookie=$(xauth -f "$file" list 2>/dev/null | awk 'NR == 1 {print $3}')
	if [ "X$cookie" != "X" ]; then
		xauth -f "$tmp" add "$dpy" . "$cookie" >/dev/null 2>&1
	fi
	if [ "X$FIND_DISPLAY_NO_SHOW_DISPLAY" = "X" ]; then
		echo "DISPLAY=$dpy$(vt_suffix "$dpy")"
	fi
	if [ "X$FIND_DISPLAY_XAUTHORITY_PATH" != "X" ]; then
		echo "XAUTHORITY=$file"
	fi
	xauth -f "$tmp" extract - "$dpy" 2>/dev/null
	rm -f "$tmp"
	exit 0
fi

# Mac OS X: a user logged in at the console is served from the console.
if [ "X$uname" = "XDarwin" ] && who 2>/dev/null | awk -v u="$user" '$1 == u && $2 == "console" {f=1} END {exit f ? 0 : 1}'; then
	echo "DISPLAY=console"
	if [ "X$showxauth" != "X" ]; then
		echo ""
	fi
	if [ "X$FIND_DISPLAY_ALL" = "X" ]; then
		exit 0
	fi
fi

# Candidates, one a line: ":N" and, after a blank, the cookie file when one
# is known for it.
candidates=$(
	who 2>/dev/null | awk -v u="$user" '$1 == u {
		if ($2 ~ /^:[0-9]/) print $2
		for (i = 3; i <= NF; i++) if ($i ~ /^\(:[0-9][0-9.]*\)$/) { s = $i; gsub(/[()]/, "", s); print s }
	}'
	w -h "$user" 2>/dev/null | awk '{ for (i = 2; i <= 3 && i <= NF; i++) if ($i ~ /^:[0-9]/) print $i }'
	if [ "X$TAVELO_FINDDISPLAY_SKIP_XAUTH" = "X" ]; then
		xauth list 2>/dev/null | awk -v h="$thost/unix:" 'index($1, h) == 1 { print ":" substr($1, length(h) + 1) }'
		if [ "X$am_root" = "X" ]; then
			for f in /tmp/.gdm* /tmp/.Xauth* /var/run/gdm*/auth-for-*/database /var/run/gdm*/auth-cookie-*-for-*; do
				[ -f "$f" ] && [ -O "$f" ] || continue
				case "$(ls -l "$f" 2>/dev/null)" in
				-rw-------*) ;;
				*) continue ;;
				esac
				xauth -f "$f" list 2>/dev/null | awk -v h="$thost" -v f="$f" '{
					d = $1
					if (index(d, h ":") == 1) print substr(d, length(h) + 1) " " f
					else if (index(d, h "/unix:") == 1) print substr(d, length(h) + 6) " " f
					else if (index(d, "localhost:") == 1) print substr(d, 10) " " f
				}'
			done
		fi
	fi
)

chosen=""
chosen_file=""
fallback=""
seen=" "
all_out=""
nl='
'
oldifs="$IFS"
IFS="$nl"
for cand in $candidates; do
	IFS="$oldifs"
	dpy="${cand%% *}"
	file=""
	case "$cand" in
	*" "*) file="${cand#* }" ;;
	esac
	case "$seen" in
	*" $dpy "*) continue ;;
	esac
	seen="$seen$dpy "
	skip_display "$dpy" && continue
	display_live "$dpy" || continue
	if [ "X$TAVELO_FINDDISPLAY_SKIP_XAUTH" != "X" ]; then
		chosen="$dpy"
		break
	fi
	ok=""
	if opens_with "$dpy" "$file"; then
		ok=1
	elif (unset XAUTHLOCALHOSTNAME; opens_with "$dpy" "$file"); then
		unset XAUTHLOCALHOSTNAME
		ok=1
	elif XAUTHLOCALHOSTNAME=localhost opens_with "$dpy" "$file"; then
		XAUTHLOCALHOSTNAME=localhost
		export XAUTHLOCALHOSTNAME
		ok=1
	fi
	[ "X$ok" != "X" ] || continue
	if [ "X$FD_TAG" != "X" ]; then
		tag=$(if [ "X$file" != "X" ]; then XAUTHORITY="$file"; export XAUTHORITY; fi
			xprop -display "$dpy" -root FD_TAG 2>/dev/null | sed -n -e 's/^FD_TAG[^=]*= *"\(.*\)"$/\1/p')
		[ "X$tag" = "X$FD_TAG" ] || continue
	fi
	if opens_with "$dpy" /dev/null; then
		all_out="$all_out${nl}DISPLAY=$dpy,NOXAUTH"
		if [ "X$fallback" = "X" ]; then
			fallback="$dpy"
		fi
		continue
	fi
	all_out="$all_out${nl}DISPLAY=$dpy"
	if [ "X$FIND_DISPLAY_ALL" = "X" ]; then
		chosen="$dpy"
		chosen_file="$file"
		break
	fi
done
IFS="$oldifs"

if [ "X$FIND_DISPLAY_ALL" != "X" ]; then
	if [ "X$all_out" = "X" ]; then
		fail
	fi
	echo "$all_out" | sed -e '/^$/d'
	exit 0
fi

if [ "X$chosen" = "X" ]; then
	chosen="$fallback"
fi
if [ "X$chosen" = "X" ]; then
	fail
fi
print_chosen "$chosen" "$chosen_file"
