# Icon and tray mode: the small icon with its menu and balloon, the
# properties dialog, New Client, and the private channel through which the
# server tells the GUI about its viewers.

proc icon_mode_from_env {} {
    set m [envval TAVELO_ICON_MODE]
    if {$m eq "" || $m eq "0"} {return full}
    if {[string match -nocase "*tray*" $m]} {return tray}
    return icon
}
set view_mode [icon_mode_from_env]
set tray_running [string match -nocase "*running*" [envval TAVELO_ICON_MODE]]

proc build_icon {} {
    global view_mode tray_running vnc_display
    set minimal [envset TAVELO_ICON_MINIMAL]
    set font [envval TAVELO_ICON_FONT [expr {$view_mode eq "tray" ? "TkSmallCaptionFont" : "TkHeadingFont"}]]
    label .icon -text [icon_text] -font $font -bd [expr {$minimal ? 1 : 5}] -relief raised
    pack .icon -fill both -expand 1
    wm title . tavelo
    set min 24
    wm minsize . $min $min
    if {[envval TAVELO_GUI_GEOM] ne ""} {catch {wm geometry . [envval TAVELO_GUI_GEOM]}}
    bind .icon <ButtonRelease-1> {icon_menu_popup %X %Y}
    bind .icon <ButtonRelease-3> {icon_menu_popup %X %Y}
    bind .icon <ButtonPress-2> {balloon_show}
    bind .icon <Shift-ButtonPress-1> {balloon_show}
    bind .icon <Enter> {balloon_arm}
    bind .icon <Leave> {balloon_hide}
    bind .icon <ButtonPress> {+balloon_cancel}
    bind . <Control-c> {exit 0}
    wm protocol . WM_DELETE_WINDOW clean_icon_exit
    build_icon_menu
    icon_colours
    if {$view_mode eq "tray"} {
        update idletasks
        wm minsize . 24 24
        if {$tray_running} {wm withdraw .}
        run_remote_cmd [list -R "trayembed:[winfo id .]"]
    }
}

proc icon_text {} {
    global vnc_display
    if {[envset TAVELO_ICON_MINIMAL]} {
        set n [lindex [split $vnc_display ":"] end]
        return ":[expr {$n eq "" ? "-" : $n}]"
    }
    return "tav\nelo"
}

# White on black with viewers, black on white without; red text when no
# channel tells us about viewers.
proc icon_colours {} {
    global client_list client_sock client_tail client_info_read
    if {![winfo exists .icon]} return
    if {[llength $client_list]} {
        set bg black
        set fg white
    } else {
        set bg white
        set fg black
    }
    if {$client_sock eq "" && !$client_info_read} {set fg red}
    .icon configure -bg $bg -fg $fg -text [icon_text]
}

proc clients_changed {} {
    icon_colours
    if {[winfo exists .balloon]} balloon_show
    set_window_colours
}
proc set_window_colours {} {}

proc build_icon_menu {} {
    set m .icon.menu
    catch {destroy $m}
    menu $m -tearoff 0 -postcommand fill_icon_menu
    $m add command -label Properties -command {properties_dialog ""}
    $m add command -label Help -command {text_window "tavelo help: tray" [tray_help]}
    $m add command -label Logfile -command show_logfile
    $m add separator
    $m add command -label "New Client" -command new_client
    menu $m.disc -tearoff 0
    $m add cascade -label "Disconnect:" -menu $m.disc
    $m add separator
    menu $m.view -tearoff 0
    foreach v {full icon tray} {
        $m.view add radiobutton -label $v -value $v -variable ::view_choice -command {set_window_view $::view_choice}
    }
    $m add cascade -label "Window View:" -menu $m.view
    $m add command -label Dismiss -command {}
    $m add command -label "Stop tavelo" -command clean_icon_exit
    menu $m.custom -tearoff 0
}

proc fill_icon_menu {} {
    global client_list view_mode
    set m .icon.menu
    set ::view_choice $view_mode
    $m.disc delete 0 end
    $m.disc add command -label "Disconnect client:" -state disabled
    $m.disc add separator
    $m.disc add command -label "All Clients" -command [list disconnect_client all]
    foreach c $client_list {
        $m.disc add command -label [client_line $c] -command [list disconnect_client [lindex $c 0]]
    }
    # The custom items are read again each time the menu opens.
    if {[$m index end] > 10} {$m delete 11 end}
    set items [read_custom_menu]
    if {[llength $items]} {
        $m add separator
        $m.custom delete 0 end
        $m.custom add command -label "Custom items:" -state disabled
        foreach it $items {
            lassign $it kind v
            switch -- $kind {
                sep {$m.custom add separator}
                action {$m.custom add command -label $v -command [list do_var $v]}
                remote {$m.custom add command -label $v -command [list run_remote_cmd [list -R $v]]}
            }
        }
        $m add cascade -label "Custom:" -menu $m.custom
    }
}

proc read_custom_menu {} {
    set f [custom_menu_file]
    if {[catch {open $f r} ch]} {return {}}
    set t [read $ch]
    close $ch
    return [parse_custom_menu $t]
}

proc icon_menu_popup {x y} {
    balloon_hide
    tk_popup .icon.menu $x $y
}

proc disconnect_client {id} {
    run_remote_cmd [list -R "disconnect:$id"]
}

proc tray_help {} {
    return "This is the tavelo icon.  White text on black means viewers are connected,\nblack on white means none; red text means this GUI hears nothing from the\nserver about its viewers.  Click it for the menu; rest the pointer on it\nto see who is connected."
}

# ---- the balloon -----------------------------------------------------------------------------

proc balloon_arm {} {
    balloon_cancel
    set ::balloon_after [after 500 balloon_show]
}
proc balloon_cancel {} {
    if {[info exists ::balloon_after]} {after cancel $::balloon_after}
}
proc balloon_text {} {
    global client_list vnc_display connected_to_tavelo
    set out ""
    if {!$connected_to_tavelo} {append out "Not currently attached to tavelo\nLast available info:\n"}
    append out "VNC display: [expr {$vnc_display eq "" ? "(*none*)" : $vnc_display}]\n"
    if {![llength $client_list]} {
        append out "No connections."
    } else {
        foreach c $client_list {append out "[client_line $c]\n"}
    }
    return [string trimright $out "\n"]
}
proc balloon_show {} {
    balloon_cancel
    catch {destroy .balloon}
    toplevel .balloon -bd 1 -bg black
    wm overrideredirect .balloon 1
    label .balloon.l -text [balloon_text] -justify left -bg lightyellow -fg black
    pack .balloon.l
    update idletasks
    set x [winfo rootx .icon]
    set y [expr {[winfo rooty .icon] + [winfo height .icon] + 2}]
    set w [winfo reqwidth .balloon]
    set h [winfo reqheight .balloon]
    set sw [winfo screenwidth .]
    set sh [winfo screenheight .]
    if {$x + $w > $sw} {set x [expr {$sw - $w}]}
    if {$y + $h > $sh} {set y [expr {[winfo rooty .icon] - $h - 2}]}
    if {$x < 0} {set x 0}
    if {$y < 0} {set y 0}
    wm geometry .balloon +$x+$y
}
proc balloon_hide {} {
    balloon_cancel
    catch {destroy .balloon}
}

# ---- stopping --------------------------------------------------------------------------------

proc close_tray_pipe {} {
    global client_tail
    if {$client_tail eq ""} return
    catch {exec kill {*}[pid $client_tail]}
    catch {close $client_tail}
    set client_tail ""
}

proc clean_icon_exit {} {
    close_tray_pipe
    catch {run_remote_cmd [list -R stop]}
    exit 0
}

# ---- the client-info channel ----------------------------------------------------------------

proc setup_client_info {} {
    global view_mode client_sock client_tail
    if {$view_mode eq "full"} {
        if {$client_sock eq ""} {try_client_info_sock}
        return
    }
    set f [envval TAVELO_CLIENT_FILE]
    if {$f ne "" && $client_tail eq ""} {follow_tray_file $f}
    if {$client_sock eq ""} {
        if {![try_client_info_sock]} {
            after 500
            try_client_info_sock
        }
    }
    if {$client_sock eq "" && $client_tail eq ""} {
        tk_messageBox -icon warning -title "tavelo" -message \
            "This GUI hears nothing from the server about its viewers: the viewer list\nand the icon colour will not be accurate.  You may need to restart tavelo\nwith the tray GUI (-gui tray)."
    }
}

proc follow_tray_file {f} {
    global client_tail
    if {![file isfile $f] || ![file readable $f] || ![file owned $f]} return
    if {![catch {open $f r} ch]} {
        set last ""
        while {[gets $ch line] >= 0} {if {$line ne ""} {set last $line}}
        close $ch
        if {$last ne ""} {tray_line $last}
    }
    set tail [expr {[file executable /usr/bin/tail] ? "/usr/bin/tail" : "tail"}]
    if {[catch {open |[list $tail -n 0 -f $f] r} p]} return
    fconfigure $p -blocking 0 -buffering line
    set client_tail $p
    fileevent $p readable [list read_client_channel $p]
    after 400
    file delete -force $f
}

proc listen_port {} {
    for {set p 13037} {$p <= 13137} {incr p} {
        if {![catch {socket -server accept_client_info -myaddr 127.0.0.1 $p} s]} {
            return [list $s $p]
        }
    }
    return {}
}

set info_cookie ""
set info_conn ""
# The server calls back on a loopback port this GUI listens on, and proves
# itself with a cookie of 128 random bits.
proc try_client_info_sock {} {
    global client_sock info_cookie info_conn sock_greeting
    set l [listen_port]
    if {![llength $l]} {
        puts stderr "try_client_info_sock failed: no free port"
        return 0
    }
    lassign $l server port
    set info_cookie [random_hex 16]
    set info_conn ""
    if {![envset TAVELO_STARTED]} {
        run_remote_cmd [list -nosync -R noop]
        after 250
    }
    run_prog [concat [target_words] [list -nosync -R "client_info_sock:127.0.0.1:$port:$info_cookie"]]
    set deadline [expr {[clock milliseconds] + 10500}]
    while {$info_conn eq "" && [clock milliseconds] < $deadline} {
        set id [after 50 {set ::info_wake 1}]
        vwait ::info_wake
        after cancel $id
    }
    close $server
    if {$info_conn eq ""} {
        puts stderr "try_client_info_sock failed: no callback"
        return 0
    }
    set ch $info_conn
    fconfigure $ch -blocking 1 -buffering line -translation lf
    set line ""
    after 50
    set ok [expr {![catch {gets $ch line}] && [string trim $line] eq "COOKIE:$info_cookie"}]
    if {!$ok} {
        catch {close $ch}
        puts stderr "try_client_info_sock failed: wrong cookie"
        return 0
    }
    fconfigure $ch -blocking 0
    set client_sock $ch
    set sock_greeting 3
    fileevent $ch readable [list read_client_channel $ch]
    icon_colours
    return 1
}

proc accept_client_info {ch addr port} {
    global info_conn
    if {$info_conn ne "" || $addr ne "127.0.0.1"} {
        close $ch
        return
    }
    set info_conn $ch
    set ::info_wake 1
}

set first_list_seen 0
proc read_client_channel {ch} {
    global client_sock client_tail first_list_seen
    if {[catch {gets $ch line} n] || ($n < 0 && [eof $ch])} {
        # The server went away: the GUI goes with it.
        if {$ch eq $client_sock} {close_client_sock} else {close_tray_pipe}
        catch {file delete -force [envval TAVELO_CLIENT_FILE]}
        if {$::view_mode ne "full"} {clean_icon_exit}
        return
    }
    if {$n < 0} return
    if {$ch eq $client_tail} {
        tray_line $line
        return
    }
    client_info_line $line
}

# A line of the tray file. It carries no replies.
proc tray_line {line} {
    global first_list_seen
    set t [string trim $line]
    if {$t eq "" || $t eq "skip" || $t eq "none"} return
    if {$t eq "quit"} {
        clean_icon_exit
        return
    }
    if {[string match "clients:*" $t]} {
        update_clients [string range $t 8 end]
        if {!$first_list_seen && $::connected_to_tavelo} {
            set first_list_seen 1
            after 250 query_all
        }
    }
}

# ---- New Client ------------------------------------------------------------------------------

proc new_client {} {
    catch {destroy .nc}
    toplevel .nc
    wm title .nc "New Client"
    label .nc.l -text "Hostname: "
    entry .nc.e -width 30 -textvariable ::new_client_host
    button .nc.ok -text OK -command new_client_ok
    pack .nc.l .nc.e .nc.ok -side left
    bind .nc.e <Return> new_client_ok
    focus .nc.e
}
proc new_client_ok {} {
    set h [clean_hostname $::new_client_host]
    destroy .nc
    set ::new_client_host ""
    if {$h ne ""} {run_remote_cmd [list -R "connect:$h"]}
}

# ---- the properties dialog ----------------------------------------------------------------

set prop_items {accept ask viewonly shared zeroconf http solid}
array set prop_labels {
    accept "Accept Connections" ask "Ask for Confirmation" viewonly "All Clients ViewOnly"
    shared "Shared" zeroconf "Advertise Service (Zeroconf)" http "Serve Java Viewer Applet"
    solid "Solid Background Color"
}
set server_deny 0
set pw_applied(passwd) ""
set pw_applied(viewpasswd) ""

# The dialog's state as the server shows it.
proc server_prop_state {} {
    global menu_var pw_applied
    set s [dict create]
    dict set s accept [expr {$::server_deny == 1 ? 0 : 1}]
    set acc [expr {[info exists menu_var(accept)] ? $menu_var(accept) : ""}]
    dict set s ask [expr {$acc ne "" && $acc ne "(unset)"}]
    foreach i {viewonly shared zeroconf http solid} {
        dict set s $i [expr {[info exists menu_var($i)] && $menu_var($i) == 1}]
    }
    dict set s passwd $pw_applied(passwd)
    dict set s viewpasswd $pw_applied(viewpasswd)
    return $s
}

proc properties_dialog {instructions} {
    global prop_items prop_labels prop_var connected_to_tavelo last_query_all
    if {$connected_to_tavelo && [clock seconds] - $last_query_all > 30} {query_all}
    catch {destroy .props}
    toplevel .props
    wm title .props "tavelo Properties"
    set st [server_prop_state]
    frame .props.left
    foreach i $prop_items {
        set prop_var($i) [dict get $st $i]
        checkbutton .props.$i -text $prop_labels($i) -variable prop_var($i) -anchor w
        pack .props.$i -in .props.left -side top -fill x
    }
    set prop_var(passwd) [dict get $st passwd]
    set prop_var(viewpasswd) [dict get $st viewpasswd]
    label .props.pwl -text "Password" -anchor w
    entry .props.pw -show * -textvariable prop_var(passwd)
    label .props.vpwl -text "ViewOnly Password" -anchor w
    entry .props.vpw -show * -textvariable prop_var(viewpasswd)
    pack .props.pwl .props.pw .props.vpwl .props.vpw -in .props.left -side top -fill x
    frame .props.b1
    if {![envset TAVELO_ICON_NOADVANCED]} {
        button .props.advanced -text " Advanced ... " -command props_advanced
        pack .props.advanced -in .props.b1 -side left
    }
    button .props.help -text "  Help  " -command {text_window "tavelo help: Properties" [props_help]}
    pack .props.help -in .props.b1 -side left
    pack .props.b1 -in .props.left -side top -fill x
    frame .props.b2
    button .props.ok -text OK -command {props_apply 1}
    button .props.cancel -text Cancel -command {destroy .props}
    button .props.apply -text Apply -command {props_apply 0}
    pack .props.ok .props.cancel .props.apply -in .props.b2 -side left
    pack .props.b2 -in .props.left -side top -fill x
    pack .props.left -side left -fill y
    if {$instructions ne ""} {
        set ::show_instructions 1
        frame .props.right
        text .props.inst -width 50 -height 16 -wrap word
        .props.inst insert end $instructions
        .props.inst configure -state disabled
        checkbutton .props.showinst -text "Show Instructions" -variable ::show_instructions \
            -command {if {$::show_instructions} {pack .props.inst -in .props.right} else {pack forget .props.inst}}
        pack .props.showinst -in .props.right -side top
        pack .props.inst -in .props.right -side top -fill both -expand 1
        pack .props.right -side left -fill both -expand 1
    }
    bind .props <Escape> {destroy .props}
}

proc props_help {} {
    return "Accept Connections: whether viewers may connect at all.\nAsk for Confirmation: each new viewer waits for your OK.\nAll Clients ViewOnly: viewers may only watch.\nShared: several viewers at once.\nThe passwords apply only to this running server; an empty password\nlets viewers in without one."
}

# Sends what changed; 1 when every checked change took effect.
proc props_apply {close} {
    global prop_items prop_var pw_applied client_sock menu_var
    set old [server_prop_state]
    set new [dict create]
    foreach i $prop_items {dict set new $i $prop_var($i)}
    dict set new passwd $prop_var(passwd)
    dict set new viewpasswd $prop_var(viewpasswd)
    set failed 0
    set first 1
    foreach r [properties_requests $old $new] {
        lassign $r request item expected
        if {!$first} {after [expr {$client_sock ne "" ? 150 : 500}]}
        set first 0
        if {[secret_value $request]} {
            run_remote_cmd [list -R $request]
            set which [lindex [split $request ":"] 0]
            set pw_applied($which) [string range $request [expr {[string length $which] + 1}] end]
            text_append "tavelo ..."
        } else {
            text_append "tavelo -R $request"
            set ans [run_remote_cmd [list -R $request -Q [all_query_list]]]
            set ans [lindex [split [string trim $ans] "\n"] end]
            if {[string match "*ans=*" $ans]} {apply_answer [parse_answer $ans]}
            if {$item ne "" && (![info exists menu_var($item)] || $menu_var($item) != $expected)} {
                text_append "*FAILED* $request"
                set failed 1
            }
        }
    }
    if {$close && !$failed} {destroy .props}
    return [expr {!$failed}]
}

proc props_advanced {} {
    global W
    destroy .props
    show_full_window
    run_remote_cmd [list -Q clients]
}

# The full window beside the icon, made the first time it is asked for.
proc show_full_window {} {
    global W full_shown
    if {![winfo exists $W]} {
        build_full_window
        set full_shown 0
    }
    wm deiconify $W
    if {![info exists full_shown] || !$full_shown} {
        set full_shown 1
        update idletasks
        set x [expr {([winfo screenwidth .] - [winfo reqwidth $W]) / 2}]
        set y [expr {([winfo screenheight .] - [winfo reqheight $W]) / 2}]
        wm geometry $W +$x+$y
    }
    raise $W
}

proc setpass_instructions {} {
    set port [envval TAVELO_GOT_RFBPORT_VAL 5900]
    if {![string is integer -strict $port] || $port <= 0} {set port 5900}
    if {[envset TAVELO_SETPASS_FAIL]} {
        return "tavelo failed to start, perhaps because another VNC server already listens on port $port.  Close this dialog and start over."
    }
    set t "The tavelo icon is in the system tray and this is its properties dialog.\n\nEnter a password (it may be empty) and, if you like, a view-only password. Then check Accept Connections and press Apply.  No viewer can connect before that.  The passwords hold only while this server runs.\n"
    if {[envset TAVELO_GOT_SSL] || [string match "*-ssl*" [envval TAVELO_CMDLINE]]} {
        append t "\nThe connection uses SSL; the server's certificate is kept under ~/.vnc/certs.\n"
    }
    return $t
}

# ---- changing the view --------------------------------------------------------------------

proc set_window_view {v} {
    global view_mode env
    if {$v eq $view_mode} return
    if {$view_mode eq "tray"} {
        restart_everything $v
        return
    }
    set view_mode $v
    foreach c [winfo children .] {destroy $c}
    if {$v eq "full"} {
        set ::W ""
        build_full_window
        show_displays
        set_title
    } else {
        set ::W .full
        build_icon
    }
}

# Leaving the tray restarts the GUI: a new wish runs the same script from a
# file of ours that nobody else can have made or changed.
set restart_clicks 0
proc restart_everything {v} {
    global env PROG restart_clicks
    set env(TAVELO_ICON_MODE) [expr {$v eq "full" ? 0 : 1}]
    set depth [envval TAVELO_RESTART_DEPTH ""]
    set env(TAVELO_RESTART_DEPTH) [expr {$depth eq "" ? 0 : $depth + 1}]
    set env(TAVELO_ICON_SETPASS) ""
    puts stderr "tavelo GUI: restarting in the background in $v mode."
    set code [run_prog [list -printgui]]
    set wish [envval TAVELO_WISHCMD]
    if {[string length $code] < 20000 || $wish eq ""} {
        puts stderr "failure in restart_everything."
        exit 1
    }
    incr restart_clicks
    if {[catch {
        set ch [file tempfile path /tmp/tavelo[pid]_$restart_clicks]
        puts -nonewline $ch $code
        close $ch
        file attributes $path -permissions 0400
    }]} {
        puts stderr "failure in restart_everything."
        exit 1
    }
    # The new GUI takes the name tests and users know this one by.
    tk appname "$::gui_name-restarting"
    exec $wish $path &
    after 2000
    file delete -force $path
    exit 0
}
