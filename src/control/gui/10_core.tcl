# The tavelo GUI ("vudazuri"): the part that needs no window. Settings read
# from the environment, the menu template, the help database, the viewer
# list, answers of the server, and the dialogue with the server through the
# program itself or through the GUI socket.
#
# The keyword lists (tavelo_remote_words, tavelo_query_words,
# tavelo_ro_words) are put ahead of this text by the program, from its
# remote-control table.

proc envval {name {default ""}} {
    global env
    if {[info exists env($name)] && $env($name) ne ""} {return $env($name)}
    return $default
}
proc envset {name} {
    global env
    return [info exists env($name)]
}

set gui_name vudazuri
set PROG [envval TAVELO_PROG tavelo]
set connected_to_tavelo 0
set beginner_mode [envset TAVELO_SIMPLE_GUI]
set all_settings ""
set last_query_all 0
set client_sock ""
set client_tail ""
set client_list {}
set client_info_read 0
set vnc_display ""
set x_display ""
set http_url ""
set server_icon_mode 0
set reply_queue {}
set sock_greeting 0

# Which server: the connect file, or a display.
set connect_file [envval TAVELO_CONNECT_FILE]
proc initial_display {} {
    global env argv
    if {[envval TAVELO_XDISPLAY] ne ""} {return [envval TAVELO_XDISPLAY]}
    foreach a $argv {
        if {[regexp {:[0-9]} $a]} {return $a}
    }
    return [envval DISPLAY :0]
}
set tavelo_display [initial_display]
set tavelo_auth [envval TAVELO_AUTH_FILE]

# ---- the menu template ---------------------------------------------------------------

# One menu a block: its name, then one indented item a line ("=FLAGS name";
# a name ending in ":" takes a value). "--" is a separator ("-- D" kept in
# simple mode); "=GAL Name::" opens a submenu that "=GAL LOFF" closes.
set menu_template {Row: Actions Clients Permissions Keyboard Pointer Help
Row: Displays Screen Tuning Debugging Misc
Actions
  =SA start
  =RA stop
  --
  =DSA attach
  =DRA detach
  --
  =RA ping
  =RA update-all
  =GAL Settings::
  =GA save-settings
  =SFA load-settings:
  =SA defaults-all
  =0SA clear-all
  --
  =F rc:
  norc
  =GAL LOFF
  -- D
  =DRA stop+quit
  =DGA Quit
Help
  =DGA gui
  =DGA all
Clients
  =DRQA current:
  =DF connect:
  =DRQA disconnect:
  --
  accept:
  afteraccept:
  gone:
  vncconnect
  zeroconf
  -- D
  tightfilexfer
  ultrafilexfer
  proxy:
  =GAL Chat::
  chatwindow
  =DRA chaton
  =DRA chatoff
  =GAL LOFF
  =GAL Java-applet::
  =D http
  httpdir:
  httpport:
  https:
  httpsredir:
  enablehttpproxy
  =GAL LOFF
Displays
  =D display:
  =F auth:
  =S reflect:
  =D desktop:
  =D rfbport:
  =S autoport:
  =0 gui:
Screen
  =DRA refresh
  =RA reset
  =RA blacken
  -- D
  =D scale:
  scale_cursor:
  --
  =D solid
  solid_color:
  =GAL OverlayVisuals::
  overlay
  overlay_nocursor
  8to24
  8to24_opts:
  =GAL LOFF
  =GAL 8-Bit-Color::
  flashcmap
  shiftcmap:
  notruecolor
  =GAL LOFF
  =GAL SubWindow::
  id:
  sid:
  =RA id_cmd:
  =GAL LOFF
  =GAL ResizeRotate::
  xrandr
  =-C:resize,newfbsize,exit xrandr_mode:
  rotate:
  padgeom:
  =GAL LOFF
  =GAL Clipping::
  =P blackout:
  xinerama
  clip:
  =GAL LOFF
  =GAL Misc-Screen::
  fixscreen:
  visual:
  rawfb:
  pipeinput:
  uinput_accel:
  uinput_reset:
  uinput_always:
  24to32
  =GAL LOFF
Keyboard
  =D norepeat
  =D add_keysyms
  modtweak
  xkb
  --
  capslock
  skip_lockkeys
  --
  skip_keycodes:
  skip_dups
  sloppy_keys
  --
  =FP remap:
  clear_mods
  clear_keys
  clear_all
  =RA clear_locks
Pointer
  =D-C:none,arrow,X,some,most cursor:
  =-C:1,2,3,4,5,6 arrow:
  --
  cursorpos
  =D nocursorshape
  --
  noxfixes
  cursor_drag
  =GAL AlphaBlending::
  noalphablend
  alphacut:
  alphafrac:
  alpharemove
  =GAL LOFF
  --
  buttonmap:
  --
  xwarppointer
  always_inject
Misc
  =GD-C:full,icon,tray WindowView:
  =GD simple-gui
  -- D
  =GA all-settings
  =RA remote-cmd:
  =GAL Selection::
  =D nosel
  noprimary
  nosetprimary
  noclipboard
  nosetclipboard
  seldir:
  =GAL LOFF
  =GAL X-ext::
  xtrap
  noxrecord
  =RQA reset_record
  =GAL LOFF
  =GAL MacOSX::
  macnosaver
  macnowait
  macwheel:
  macnoswap
  macnoresize
  maciconanim:
  macmenu
  =GAL LOFF
  --
  6
  noipv6
  noipv4
  --
  nofb
  =D nobell
  nolookup
  rfbversion:
  bg
  =S loop
  =S loopbg
  =S sleepin:
  =-C:ignore,exit sigpipe:
  =0 inetd
Debugging
  debug_pointer
  debug_keyboard
  =F logfile:
  =GA show-logfile
  =GA tail-logfile
  quiet
  --
  =GA show-start-cmd
  =DG debug_gui
  =GAL Misc-Debug::
  debug_xevents
  debug_xdamage
  =-C:0,1,2,3 debug_wireframe:
  debug_scroll
  debug_tiles
  debug_grabs
  debug_sel
  debug_ncache
  dbg
  =GAL LOFF
Permissions
  =DRQA lock
  =DRQA unlock
  =D shared
  =D forever
  --
  =DFP allow:
  =D localhost
  =RA allowonce:
  listen:
  -- D
  =D viewonly
  input:
  --
  =GAL Passwords::
  passwd:
  viewpasswd:
  =F passwdfile:
  =F rfbauth:
  usepw
  --
  unixpw
  unixpw_list:
  unixpw_nis
  unixpw_nis_list:
  =0 storepasswd
  =GAL LOFF
  =GAL SSL::
  ssl
  =F ssl_pem:
  stunnel
  =F stunnel_pem:
  =F ssldir:
  =F sslverify:
  ssltimeout:
  --
  enc:
  =GAL LOFF
  =GAL Misc-Perms::
  safer
  unsafe
  =RA noremote
  =0S alwaysshared
  =0S nevershared
  =0S dontdisconnect
  =SQA deny_all
  timeout:
  grabkbd
  grabptr
  grabalways
  grablocal:
  forcedpms
  clientdpms
  noserverdpms
  noultraext
  =GAL LOFF
Tuning
  =D-C:0,1,2,3,4 pointer_mode:
  input_skip:
  allinput
  =D nodragging
  -- D
  speeds:
  =D wait:
  defer:
  =D nap
  screen_blank:
  --
  =GAL WireFrame::
  wireframe
  wireframe_mode:
  =-C:never,top,always wirecopyrect:
  =GAL LOFF
  =GAL ScrollCopyRect::
  =-C:never,keys,mouse,always scrollcopyrect:
  scr_area:
  scr_skip:
  scr_inc:
  scr_keys:
  scr_term:
  scr_keyrepeat:
  scr_parms:
  =GAL LOFF
  =GAL XDAMAGE::
  xdamage
  xd_area:
  xd_mem:
  =GAL LOFF
  =GAL Ncache::
  ncache
  ncache_size:
  ncache_cr
  ncache_no_moveraise
  ncache_no_dtchange
  ncache_old_wm
  ncache_no_rootpixmap
  ncache_keep_anims
  ncache_pad:
  =RA ncache_reset_rootpixmap
  =GAL LOFF
  --
  =GAL SharedMemory::
  noshm
  flipbyteorder
  onetile
  =GAL LOFF
  =GAL Misc-Tuning::
  progressive:
  fs:
  gaps:
  grow:
  fuzz:
  extra_fbur:
  wait_ui:
  setdefer:
  nowait_bog
  slow_fb:
  xrefresh:
  readtimeout:
  snapfb
  threads
  wmdt:
  rfbwait:
  nodpms
  nofbpm
  =GAL LOFF
}

# The template as data: menu_rows (the two rows of menu names) and
# menu_entries, one list per line in order: {kind menu sub name flags
# choices}, kind being item, sep (with flags "D" when kept in simple mode),
# sub (a submenu opens) or endsub.
proc parse_template {text} {
    set rows {}
    set entries {}
    set menu ""
    set sub ""
    foreach line [split $text "\n"] {
        if {[string trim $line] eq ""} continue
        if {[string match "Row:*" $line]} {
            lappend rows [lrange [string range $line 4 end] 0 end]
            continue
        }
        if {![string match " *" $line]} {
            set menu [string trim $line]
            set sub ""
            continue
        }
        set line [string trim $line]
        if {$line eq "--"} {
            lappend entries [list sep $menu $sub "" "" {}]
            continue
        }
        if {$line eq "-- D"} {
            lappend entries [list sep $menu $sub "" D {}]
            continue
        }
        set flags ""
        set name $line
        if {[string index $line 0] eq "="} {
            set sp [string first " " $line]
            set flags [string range $line 1 [expr {$sp - 1}]]
            set name [string trim [string range $line $sp end]]
        }
        set choices {}
        set c [string first "-C:" $flags]
        if {$c >= 0} {
            set choices [split [string range $flags [expr {$c + 3}] end] ","]
            set flags [string range $flags 0 [expr {$c - 1}]]
        }
        if {[string first "GAL" $flags] >= 0 && $name eq "LOFF"} {
            lappend entries [list endsub $menu $sub "" "" {}]
            set sub ""
        } elseif {[string first "GAL" $flags] >= 0 && [string match "*::" $name]} {
            set sub [string range $name 0 end-2]
            lappend entries [list sub $menu $sub $sub $flags {}]
        } else {
            lappend entries [list item $menu $sub $name $flags $choices]
        }
    }
    return [list $rows $entries]
}

# Item records: item_flags, item_menu, item_choices, keyed by the item's
# name without its trailing ":"; item_valued says whether it takes a value.
proc load_template {} {
    global menu_template menu_rows menu_entries item_names
    global item_flags item_menu item_sub item_choices item_valued
    lassign [parse_template $menu_template] menu_rows menu_entries
    set item_names {}
    foreach e $menu_entries {
        lassign $e kind menu sub name flags choices
        if {$kind ne "item"} continue
        set valued [string match "*:" $name]
        set n [string trimright $name ":"]
        lappend item_names $n
        set item_flags($n) $flags
        set item_menu($n) $menu
        set item_sub($n) $sub
        set item_choices($n) $choices
        set item_valued($n) $valued
    }
}

proc has_flag {name flag} {
    global item_flags
    if {![info exists item_flags($name)]} {return 0}
    return [expr {[string first $flag $item_flags($name)] >= 0}]
}
proc is_action {name} {return [has_flag $name A]}

# Items that are this GUI's own besides those flagged G: they are never a
# keyword or option of the program.
set gui_own_items {start attach detach update-all load-settings defaults-all stop+quit current remote-cmd}
proc gui_own {name} {
    global gui_own_items
    return [expr {[has_flag $name G] || $name in $gui_own_items}]
}

# ---- help database --------------------------------------------------------------------

# The option paragraphs of the program's -help output: option name (without
# its dash) -> paragraph. An option's "no" twin shares its paragraph.
proc parse_option_help {text} {
    set help [dict create]
    set started 0
    set cur ""
    foreach line [split $text "\n"] {
        if {!$started} {
            if {[string match "Options:*" $line]} {set started 1}
            continue
        }
        if {[string match "These options*" $line]} continue
        if {[regexp {^-([A-Za-z0-9_+]+)} $line -> opt]} {
            if {$cur ne "" && ($opt eq "no$cur" || "no$opt" eq $cur)} {
                dict append help $cur "$line\n"
                continue
            }
            set cur $opt
            dict append help $cur "$line\n"
            continue
        }
        if {$cur ne ""} {dict append help $cur "$line\n"}
    }
    foreach opt [dict keys $help] {
        set twin [expr {[string match "no*" $opt] ? [string range $opt 2 end] : "no$opt"}]
        if {![dict exists $help $twin]} {dict set help $twin [dict get $help $opt]}
    }
    # Items written under another option's name share that option's help.
    foreach {alias of} {lock deny unlock deny quiet q logfile o xwarppointer xwarp screen_blank sb
        loopbg loop unixpw_list unixpw unixpw_nis_list unixpw_nis ssl_pem ssl stunnel_pem stunnel
        xrandr_mode xrandr wireframe_mode wireframe solid_color solid} {
        if {![dict exists $help $alias] && [dict exists $help $of]} {
            dict set help $alias [dict get $help $of]
        }
    }
    return $help
}

# The words of the remote-control table: commands ("word" or "word:"),
# queryable and read-only items.
proc remote_word_sets {} {
    global tavelo_remote_words tavelo_query_words tavelo_ro_words
    global remote_cmd_set query_set ro_set
    foreach w $tavelo_remote_words {set remote_cmd_set([string trimright $w ":"]) 1}
    foreach w $tavelo_query_words {set query_set($w) 1}
    foreach w $tavelo_ro_words {set ro_set($w) 1}
}
proc has_remote_help {name} {
    global remote_cmd_set
    return [info exists remote_cmd_set($name)]
}
proc has_option_help {name} {
    global option_help
    return [dict exists $option_help $name]
}

# Every queryable and read-only keyword, for the query of everything.
proc all_query_list {} {
    global tavelo_query_words tavelo_ro_words
    return [join [concat $tavelo_query_words $tavelo_ro_words] ","]
}

# The -QD requests for the defaults: groups of 51 keywords.
proc default_query_groups {words} {
    set groups {}
    for {set i 0} {$i < [llength $words]} {incr i 51} {
        lappend groups [join [lrange $words $i [expr {$i + 50}]] ","]
    }
    return $groups
}

# ---- answers of the server ----------------------------------------------------------------

# "ans=a:1,ans=b:x,y,aro=c:2" -> {a 1 b x,y c 2}
proc parse_answer {answer} {
    set answer [string trim $answer]
    set answer [string map {"aro=" "ans="} $answer]
    set out {}
    if {![string match "ans=*" $answer]} {return $out}
    set answer [string range $answer 4 end]
    set at 0
    foreach piece [split [string map [list ",ans=" "\x01"] $answer] "\x01"] {
        set c [string first ":" $piece]
        if {$c < 0} {
            lappend out $piece ""
        } else {
            lappend out [string range $piece 0 [expr {$c - 1}]] [string range $piece [expr {$c + 1}] end]
        }
    }
    return $out
}

# Whether the server's piece KEY:VALUE confirms what was set.
proc value_confirmed {name value got} {
    if {"$name:$value" eq $got} {return 1}
    if {[regexp {([-0-9.]+)$} "$name:$value" -> a] && [regexp {([-0-9.]+)$} $got -> b]} {
        if {[string is double -strict $a] && [string is double -strict $b] &&
            abs($a - $b) < 0.00001} {
            return 1
        }
    }
    return 0
}

# Whether a change is taken as made whatever the answer says.
proc accepted_regardless {name value} {
    if {[has_flag $name P] && [regexp {^[-+]} $value]} {return 1}
    if {[regexp {^[0-9]*\.[0-9]+$} $value]} {return 1}
    return [expr {[lsearch -exact {connect disconnect client client_input passwd viewpasswd} $name] >= 0}]
}

# ---- viewers --------------------------------------------------------------------------------

# Text that came from viewers (user and host names) loses the characters
# that mean something to Tcl or a shell; it enters Tcl only as list
# elements, never as code.
proc strip_viewer_text {s} {
    return [regsub -all {[][{}()~!$&*;<>|'"`\\]} $s ""]
}

# A viewer list ("clients:" lines and the clients answer): one record a
# viewer, {id ip port user unixuser host input viewonly time}.
proc parse_clients {text} {
    set out {}
    if {$text eq "" || $text eq "none"} {return $out}
    foreach entry [split $text ","] {
        if {![regexp {^[a-z0-9]+:} $entry]} continue
        set entry [strip_viewer_text $entry]
        set f [split $entry ":"]
        while {[llength $f] < 9} {lappend f ""}
        lappend out [lrange $f 0 8]
    }
    return $out
}

# "ID USER@HOST - view|full" for the balloon and the disconnect menu.
proc client_line {c} {
    lassign $c id ip port user unixuser host input viewonly
    set who $unixuser
    if {$who eq "" || $who eq "unknown"} {set who $user}
    if {[string length $who] >= 24} {set who "[string range $who 0 8]..."}
    if {$host eq ""} {set host $ip}
    set mode [expr {$viewonly eq "1" ? "view" : "full"}]
    if {[string is digit -strict $id]} {
        scan $id %d id
    } elseif {[regexp {^0x[0-9a-fA-F]+$} $id]} {
        scan $id %x id
    }
    return "$id $who@$host - $mode"
}

# "USER@HOST ID" for the current: submenu.
proc client_label {c} {
    lassign $c id ip port user unixuser host
    set who $unixuser
    if {$who eq ""} {set who [expr {$user eq "unknown-user" ? "" : $user}]}
    if {$host eq ""} {set host $ip}
    set short [lindex [split $host "."] 0]
    if {[regexp {^[0-9.]+$} $host]} {set short $host}
    return "$who@$short $id"
}

# A host name typed for New Client, without the characters a shell or Tcl
# would act on.
proc clean_hostname {s} {
    return [regsub -all {[][{}()'"`~!$&*\\|;<>]} [string trim $s] ""]
}

# ---- the dialogue with the server ------------------------------------------------------------

proc random_hex {nbytes} {
    set f [open /dev/urandom rb]
    set b [read $f $nbytes]
    close $f
    binary scan $b H* hex
    return $hex
}

# A new private file (mode 0600, made exclusively) holding text; its path.
proc private_file {prefix text} {
    set ch [file tempfile path /tmp/$prefix]
    file attributes $path -permissions 0600
    puts -nonewline $ch $text
    close $ch
    return $path
}

# The program's words that reach the server we talk to.
proc target_words {} {
    global connect_file tavelo_display tavelo_auth
    if {$connect_file ne ""} {return [list -connect $connect_file]}
    set w [list -display $tavelo_display]
    if {$tavelo_auth ne ""} {lappend w -auth $tavelo_auth}
    return $w
}

# Runs the program with words; its standard output (the reply lines).
proc run_prog {words} {
    global PROG
    set cmd [concat [list $PROG] $words]
    if {[catch {exec -ignorestderr -- {*}$cmd 2>/dev/null} out]} {
        regsub "\nchild process exited abnormally$" $out "" out
        if {[string match "child process exited abnormally" $out]} {set out ""}
        if {[string match "couldn't execute*" $out]} {set out ""}
    }
    return $out
}

# Whether a -R value carries a password.
proc secret_value {v} {
    return [regexp {^(view)?passwd:} $v]
}

# A password never goes on a command line, where any process listing shows
# it: without the GUI socket it travels in a private script file that the
# server reads and this GUI deletes.
proc secret_request {value} {
    if {[regexp {[;#\n\r]} $value]} {
        gui_message "A password with \";\", \"#\" or a line end can only be set over the GUI socket."
        return ""
    }
    set f [private_file tavelo_gui_req $value]
    set out [run_prog [concat [target_words] [list -sync -R "script:file=$f"]]]
    file delete -force $f
    return $out
}

# The request words (-R value, -Q list, -QD list, -nosync) as the program
# or the GUI socket takes them; the reply lines.
set request_busy 0
proc run_remote_cmd {words} {
    global client_sock request_busy
    # A click while the GUI waits for an answer must not start a second
    # request that would take the first one's reply.
    if {$request_busy} {
        if {[have_tk]} bell
        return ""
    }
    set request_busy 1
    set r [run_remote_request $words]
    set request_busy 0
    return $r
}
proc run_remote_request {words} {
    global client_sock
    if {$client_sock ne ""} {
        set out [sock_requests $words]
        if {$client_sock ne ""} {return $out}
    }
    set out ""
    set plain {}
    for {set i 0} {$i < [llength $words]} {incr i} {
        set w [lindex $words $i]
        if {$w eq "-nosync"} {
            lappend plain -nosync
            continue
        }
        set v [lindex $words [incr i]]
        if {$w eq "-R" && [secret_value $v]} {
            append out [secret_request $v] "\n"
            continue
        }
        lappend plain $w $v
    }
    if {[llength $plain] && $plain ne "-nosync"} {
        if {[lindex $plain 0] eq "-QD"} {
            append out [run_prog $plain]
        } else {
            append out [run_prog [concat [target_words] [list -sync] $plain]]
        }
    }
    return $out
}

# What the text area shows of a request: never a password.
proc request_shown {words} {
    if {[string match "*passwd*" $words]} {return "tavelo ..."}
    return "tavelo $words"
}

# The GUI socket: each request a line, one reply line back.
proc sock_requests {words} {
    global client_sock reply_queue
    set out ""
    set lines {}
    for {set i 0} {$i < [llength $words]} {incr i} {
        switch -- [lindex $words $i] {
            -R {lappend lines "cmd=[lindex $words [incr i]]"}
            -Q {lappend lines "qry=[lindex $words [incr i]]"}
        }
    }
    foreach line $lines {
        # One request at a time: whatever is queued now answers nothing
        # that is still asked.
        set reply_queue {}
        if {[catch {puts $client_sock $line; flush $client_sock}]} {
            close_client_sock
            return ""
        }
        set r [sock_reply 10000]
        if {$r eq "\x00"} {
            close_client_sock
            return ""
        }
        if {$r ne ""} {append out "$r\n"}
    }
    return $out
}

# The next reply line from the socket within ms; "\x00" when none came.
proc sock_reply {ms} {
    global reply_queue client_sock sock_wake
    set deadline [expr {[clock milliseconds] + $ms}]
    while {![llength $reply_queue]} {
        if {$client_sock eq "" || [clock milliseconds] >= $deadline} {return "\x00"}
        set id [after 50 {set ::sock_wake 1}]
        vwait ::sock_wake
        after cancel $id
    }
    set r [lindex $reply_queue 0]
    set reply_queue [lrange $reply_queue 1 end]
    return $r
}

proc close_client_sock {} {
    global client_sock
    if {$client_sock ne ""} {
        catch {close $client_sock}
        set client_sock ""
    }
}

# A line from the GUI socket or the tray pipe.
proc client_info_line {line} {
    global sock_greeting reply_queue sock_wake
    set line [string trimright $line "\r"]
    if {$sock_greeting > 0} {
        incr sock_greeting -1
        if {$sock_greeting == 0} {update_clients $line}
        return
    }
    if {[string match "clients:*" $line]} {
        update_clients [string range $line 8 end]
        return
    }
    lappend reply_queue $line
    set sock_wake 1
}

# Whether windows can be made (the procedures are also run by tclsh).
proc have_tk {} {
    return [expr {[info commands winfo] ne ""}]
}

proc gui_message {text} {
    global gui_messages
    lappend gui_messages $text
    if {[have_tk]} {text_append $text}
}
set gui_messages {}

# The list of viewers changed (a "clients:" line or the clients answer).
proc update_clients {text} {
    global client_list client_info_read
    set client_list [parse_clients $text]
    set client_info_read 1
    if {[have_tk]} {clients_changed}
}

# ---- the custom menu file ------------------------------------------------------------------------

# Items of the custom menu: {sep} or {action NAME} or {remote LINE}.
proc parse_custom_menu {text} {
    set out {}
    foreach line [split $text "\n"] {
        set line [string trim $line]
        if {$line eq "" || [string index $line 0] eq "#"} continue
        if {$line eq "sep" || $line eq "separator"} {
            lappend out [list sep]
        } elseif {[string match "action:*" $line]} {
            lappend out [list action [string range $line 7 end]]
        } else {
            lappend out [list remote $line]
        }
    }
    return $out
}

proc custom_menu_file {} {
    return [envval TAVELO_CUSTOM_GUI "[envval HOME]/.tavelo.gui"]
}

# ---- the properties dialog's requests ------------------------------------------------------------

# The requests Apply sends, in order, given the old and new state (dicts of
# accept ask viewonly shared zeroconf http solid passwd viewpasswd); each
# is {request checked-item expected}.
proc properties_requests {old new} {
    set out {}
    if {[dict get $old ask] != [dict get $new ask]} {
        lappend out [list [expr {[dict get $new ask] ? "accept:popup" : "accept:"}] "" ""]
    }
    foreach item {viewonly shared zeroconf http solid} {
        if {[dict get $old $item] != [dict get $new $item]} {
            set v [dict get $new $item]
            lappend out [list [expr {$v ? $item : "no$item"}] $item $v]
        }
    }
    set op [dict get $old passwd]
    set np [dict get $new passwd]
    set ov [dict get $old viewpasswd]
    set nv [dict get $new viewpasswd]
    set pw_changed [expr {$op ne $np}]
    set vw_changed [expr {$ov ne $nv}]
    if {$pw_changed && !$vw_changed} {
        if {$np eq "" && $ov ne ""} {lappend out [list "viewpasswd:" "" ""]}
        lappend out [list "passwd:$np" "" ""]
    } elseif {$vw_changed && !$pw_changed} {
        lappend out [list "viewpasswd:$nv" "" ""]
    } elseif {$pw_changed && $vw_changed} {
        if {$np ne "" && $nv ne ""} {
            lappend out [list "passwd:$np" "" "" ] [list "viewpasswd:$nv" "" ""]
        } else {
            lappend out [list "viewpasswd:$nv" "" ""] [list "passwd:$np" "" ""]
        }
    }
    if {[dict get $old accept] != [dict get $new accept]} {
        lappend out [list [expr {[dict get $new accept] ? "unlock" : "lock"}] "" ""]
    }
    return $out
}

# ---- the port dialog's answer ---------------------------------------------------------------------

# The line printed for the port text and the choices, or "" when the text
# is no port.
proc port_answer {text ssl localhost ft} {
    set t [regsub -all {[ \t]} $text ""]
    if {[string index $t 0] eq ":"} {set t [string range $t 1 end]}
    if {$t eq "" || ![string is digit -strict $t]} {return ""}
    scan $t %d port
    if {$port < 200} {incr port 5900}
    return "$port:ssl[expr {$ssl ? 1 : 0}]:localhost[expr {$localhost ? 1 : 0}]:ft_$ft"
}

# ---- settings files -----------------------------------------------------------------------------

# Options of an rc text: {name value} pairs (value "" for a flag word).
proc parse_rc_text {text} {
    set out {}
    set joined ""
    foreach line [split $text "\n"] {
        set line [string map {"\\#" "\x02"} $line]
        set h [string first "#" $line]
        if {$h >= 0} {set line [string range $line 0 [expr {$h - 1}]]}
        set line [string map {"\x02" "#"} $line]
        set line [string trim $line]
        if {[string index $line end] eq "\\"} {
            append joined "[string range $line 0 end-1] "
            continue
        }
        set line [string trim "$joined$line"]
        set joined ""
        if {$line eq ""} continue
        set line [string trimleft $line "-"]
        set sp [string first " " $line]
        if {$sp < 0} {
            lappend out $line ""
        } else {
            set v [string trim [string range $line $sp end]]
            if {$v eq "\"\""} {set v ""}
            lappend out [string range $line 0 [expr {$sp - 1}]] $v
        }
    }
    return $out
}

# The options of a program command line as kept in TAVELO_CMDLINE ("-word"
# or "{{value}}" words): {name value} pairs.
proc parse_cmdline {text} {
    set out {}
    set name ""
    set i 0
    set n [string length $text]
    while {$i < $n} {
        if {[string range $text $i [expr {$i + 1}]] eq "\{\{"} {
            set e [string first "\}\}" $text [expr {$i + 2}]]
            if {$e < 0} {set e $n}
            set v [string range $text [expr {$i + 2}] [expr {$e - 1}]]
            if {$name ne ""} {
                lset out end $v
                set name ""
            }
            set i [expr {$e + 2}]
            continue
        }
        if {[string index $text $i] eq " "} {
            incr i
            continue
        }
        set e [string first " " $text $i]
        if {$e < 0} {set e $n}
        set w [string range $text $i [expr {$e - 1}]]
        set i $e
        if {[string index $w 0] eq "-"} {
            set name [string trimleft $w "-"]
            lappend out $name ""
        }
    }
    return $out
}
