# The full window: menu bar, display bar, text area and entry box, and the
# menu choices that become remote-control requests.

# Widgets are named after their menu and item so that a test (or Tk's send)
# can find them: $W.mb.<menu>, its menu $W.mb.<menu>.m, a submenu
# $W.mb.<menu>.m.<sub>.
proc wname {s} {
    return [string tolower [regsub -all {[^A-Za-z0-9]} $s "_"]]
}

set W ""
set text_height 14

proc text_append {text} {
    global W
    if {![winfo exists $W.t]} return
    $W.t configure -state normal
    $W.t insert end "$text\n"
    $W.t see end
    $W.t configure -state disabled
}

proc info_line {text} {
    global W
    if {[winfo exists $W.info]} {$W.info configure -text $text}
}

proc shown_value {name} {
    global menu_var
    if {[string match "*passwd" $name]} {return ""}
    if {![info exists menu_var($name)]} {return ""}
    return $menu_var($name)
}

proc item_state {name} {
    return [expr {[item_usable $name] ? "normal" : "disabled"}]
}

# Which items are usable now.
proc item_usable {name} {
    global connected_to_tavelo beginner_mode server_icon_mode
    set g [has_flag $name G]
    if {$connected_to_tavelo} {
        if {[has_flag $name S]} {return 0}
        if {[is_action $name] && ![has_flag $name R] && !$g} {return 0}
        if {$g || [has_flag $name R]} {return 1}
        # The server takes passwords at run time only from its tray GUI.
        if {$name eq "passwd" || $name eq "viewpasswd"} {return $server_icon_mode}
        return [has_remote_help $name]
    }
    if {$beginner_mode} {
        return [expr {$g || $name eq "display" || $name eq "attach" || $name eq "debug_gui"}]
    }
    if {[has_flag $name R]} {return 0}
    if {[is_action $name] && ![has_flag $name S] && !$g} {return 0}
    if {$g || [has_flag $name S]} {return 1}
    return [has_option_help $name]
}

proc build_full_window {} {
    global W menu_rows gui_name text_height
    if {$W ne "" && ![winfo exists $W]} {
        toplevel $W
        wm protocol $W WM_DELETE_WINDOW [list wm withdraw $W]
    }
    set top [expr {$W eq "" ? "." : $W}]
    wm title $top $gui_name
    set width [expr {[winfo screenwidth .] <= 400 ? 64 : 84}]
    label $W.info -width $width -anchor w -relief ridge -text ""
    pack $W.info -side top -fill x
    frame $W.mb
    pack $W.mb -side top -fill x
    set r 0
    foreach row $menu_rows {
        set c 0
        foreach m $row {
            set mb $W.mb.[wname $m]
            menubutton $mb -text $m -menu $mb.m -relief raised -padx 4
            grid $mb -row $r -column $c -sticky ew
            bind $mb <ButtonPress> {+menu_opened}
            incr c
        }
        incr r
    }
    frame $W.disp
    label $W.disp.xl -text "tavelo X display: "
    label $W.disp.x -text "(*none*)" -anchor w -width 20
    label $W.disp.vl -text "VNC display: "
    label $W.disp.vnc -text "(*none*)" -anchor w -width 20
    pack $W.disp.xl $W.disp.x $W.disp.vl $W.disp.vnc -side left
    pack $W.disp -side top -fill x
    frame $W.tf
    text $W.t -height $text_height -width $width -yscrollcommand [list $W.tsb set] -wrap word
    scrollbar $W.tsb -command [list $W.t yview]
    pack $W.tsb -in $W.tf -side right -fill y
    pack $W.t -in $W.tf -side left -fill both -expand 1
    pack $W.tf -side top -fill both -expand 1
    $W.t insert end "Click Help -> gui for overview.\n"
    $W.t configure -state disabled
    frame $W.eb
    label $W.eb.l -text "Set... : "
    entry $W.eb.e -width 40 -textvariable ::entry_text
    button $W.eb.ok -text OK -command {set ::entry_done ok}
    button $W.eb.cancel -text Cancel -command {set ::entry_done cancel}
    button $W.eb.help -text Help -command {if {$::entry_item ne ""} {show_item_help $::entry_item}}
    button $W.eb.browse -text "Browse..." -command entry_browse
    pack $W.eb.l $W.eb.e -side left
    pack $W.eb.ok $W.eb.cancel $W.eb.help -side left
    pack $W.eb -side bottom -fill x
    bind $W.eb.e <Return> {set ::entry_done ok}
    bind $W.eb.e <Escape> {set ::entry_done cancel}
    entry_idle
    build_menus
    foreach {k} {p a} {bind $top <Control-$k> {attach_and_query}}
    foreach {k} {u r} {bind $top <Control-$k> {query_all}}
    bind $top <Control-d> {detach}
    if {[envval TAVELO_GUI_GEOM] ne ""} {catch {wm geometry $top [envval TAVELO_GUI_GEOM]}}
    # A window made after attaching shows what is known already.
    show_displays
    set_title
}

# (Re)builds every menu from the template; simple mode keeps D items only.
proc build_menus {} {
    global W menu_rows menu_entries beginner_mode menu_var item_choices item_valued
    foreach row $menu_rows {
        foreach m $row {
            set menu $W.mb.[wname $m].m
            catch {destroy $menu}
            menu $menu -tearoff 0
            set help_entries($menu) {}
        }
    }
    set stack {}
    foreach e $menu_entries {
        lassign $e kind m sub name flags choices
        set base $W.mb.[wname $m].m
        set menu $base
        if {$sub ne "" && !$beginner_mode} {set menu $base.[wname $sub]}
        switch -- $kind {
            sub {
                if {$beginner_mode} continue
                menu $menu -tearoff 0
                set help_entries($menu) {}
                $base add cascade -label "$sub:" -menu $menu
                lappend help_entries($base) $sub
            }
            endsub {}
            sep {
                if {$beginner_mode && $flags ne "D"} continue
                $menu add separator
                lappend help_entries($menu) ""
            }
            item {
                if {[string first 0 $flags] >= 0} continue
                if {$beginner_mode && [string first D $flags] < 0} continue
                set n [string trimright $name ":"]
                add_menu_item $menu $n $name
                lappend help_entries($menu) $n
            }
        }
    }
    # The "(?)" column beside each menu.
    foreach menu [array names help_entries] {
        set first 1
        foreach n $help_entries($menu) {
            if {$n eq ""} {
                $menu add separator
                if {$first} {$menu entryconfigure last -columnbreak 1}
                set first 0
                continue
            }
            set st [expr {[item_has_help $n] ? "normal" : "disabled"}]
            $menu add command -label "(?)" -state $st -command [list show_item_help $n]
            if {$first} {$menu entryconfigure last -columnbreak 1}
            set first 0
        }
        bind $menu <<MenuSelect>> {menu_hover %W}
    }
    refresh_item_states
}

proc add_menu_item {menu n label} {
    global menu_var item_choices item_valued
    if {![info exists menu_var($n)]} {set menu_var($n) [expr {$item_valued($n) ? "" : 0}]}
    if {[llength $item_choices($n)]} {
        set rm $menu.[wname $n]_c
        catch {destroy $rm}
        menu $rm -tearoff 0
        foreach v $item_choices($n) {
            $rm add radiobutton -label $v -value $v -variable menu_var($n) -command [list do_var $n]
        }
        $menu add cascade -label $label -menu $rm
    } elseif {$n eq "current"} {
        set cm $menu.current_c
        catch {destroy $cm}
        menu $cm -tearoff 0 -postcommand fill_current_menu
        $menu add cascade -label $label -menu $cm
    } elseif {$n eq "simple-gui"} {
        $menu add checkbutton -label $label -variable ::beginner_mode -command toggle_simple
    } elseif {[is_action $n] || $item_valued($n)} {
        $menu add command -label $label -command [list do_var $n]
    } else {
        $menu add checkbutton -label $label -variable menu_var($n) -command [list do_var $n]
    }
}

proc item_has_help {n} {
    return [expr {[has_option_help $n] || [has_remote_help $n] || [has_flag $n G]}]
}

proc menu_hover {m} {
    if {[catch {$m index active} i] || $i eq "none"} return
    if {[catch {$m entrycget $i -label} label]} return
    set n [string trimright $label ":"]
    if {$n eq "(?)"} return
    info_line [format "Click (?) for help on: %-16s value: %s" $n [shown_value $n]]
}

proc refresh_item_states {} {
    global W menu_rows
    foreach row $menu_rows {
        foreach m $row {refresh_menu_states $W.mb.[wname $m].m}
    }
}
proc refresh_menu_states {menu} {
    if {![winfo exists $menu]} return
    set last [$menu index end]
    if {$last eq "none"} return
    for {set i 0} {$i <= $last} {incr i} {
        if {[$menu type $i] in {separator tearoff}} continue
        set label [$menu entrycget $i -label]
        if {$label eq "(?)"} continue
        set n [string trimright $label ":"]
        if {[$menu type $i] eq "cascade" && ![item_exists $n]} {
            refresh_menu_states [$menu entrycget $i -menu]
            continue
        }
        $menu entryconfigure $i -state [item_state $n]
    }
}
proc item_exists {n} {
    global item_flags
    return [info exists item_flags($n)]
}

proc toggle_simple {} {
    build_menus
}

proc menu_opened {} {
    global connected_to_tavelo last_query_all client_sock
    if {!$connected_to_tavelo} return
    set limit [expr {$client_sock ne "" ? 120 : 240}]
    if {[clock seconds] - $last_query_all > $limit} {query_all}
}

# ---- the entry box ----------------------------------------------------------------------

proc entry_idle {} {
    global W
    $W.eb.l configure -text "Set... : "
    $W.eb.e configure -state disabled -show ""
    foreach b {ok cancel help} {$W.eb.$b configure -state disabled}
    pack forget $W.eb.browse
    set ::entry_item ""
}

# Asks for the value of an item; "" and 0 when abandoned.
proc ask_value {name} {
    global W entry_text entry_done menu_var
    set ::entry_item $name
    $W.eb.l configure -text "Set $name: "
    $W.eb.e configure -state normal -show [expr {[string match "*passwd" $name] ? "*" : ""}]
    foreach b {ok cancel help} {$W.eb.$b configure -state normal}
    if {[has_flag $name F]} {pack $W.eb.browse -side left}
    set entry_text [expr {[string match "*passwd" $name] || $menu_var($name) eq "(unset)" ? "" : $menu_var($name)}]
    focus $W.eb.e
    set entry_done ""
    vwait ::entry_done
    set v $entry_text
    set ok [expr {$entry_done eq "ok"}]
    set entry_text ""
    entry_idle
    return [list $ok $v]
}

proc entry_browse {} {
    set f [tk_getOpenFile]
    if {$f ne ""} {set ::entry_text $f}
}

# ---- menu choices --------------------------------------------------------------------------

# The request word for an on/off item in its new state.
proc onoff_word {name on} {
    if {$on} {return $name}
    if {[string match "no*" $name]} {return [string range $name 2 end]}
    return "no$name"
}

proc do_var {name} {
    global menu_var connected_to_tavelo item_valued
    switch -- $name {
        start {start_server; return}
        stop {if {$connected_to_tavelo} {send_change stop stop ""}; return}
        attach {try_connect 2; return}
        detach {detach; return}
        ping {
            if {$connected_to_tavelo} {try_connect 1}
            return
        }
        update-all {query_all; return}
        clear-all {clear_all; return}
        defaults-all {set_defaults; return}
        save-settings {save_settings; return}
        load-settings {load_settings; return}
        show-start-cmd {text_window "start command" [join [start_command] " "]; return}
        all-settings {show_all_settings; return}
        show-logfile {show_logfile; return}
        tail-logfile {tail_logfile; return}
        Quit {exit 0}
        stop+quit {
            if {$connected_to_tavelo} {send_change stop stop ""}
            after 250
            exit 0
        }
        gui {text_window "tavelo help: gui" [gui_overview]; return}
        all {text_window "tavelo help: all" $::help_text; return}
        WindowView {set_window_view $menu_var(WindowView); return}
        remote-cmd {remote_cmd_item; return}
        current {return}
    }
    if {[lsearch -exact [array names item_valued] $name] < 0} return
    if {[llength $::item_choices($name)]} {
        set value $menu_var($name)
        if {$connected_to_tavelo} {send_change $name "$name:$value" $value}
        return
    }
    if {$item_valued($name)} {
        lassign [ask_value $name] ok value
        if {!$ok} return
        if {$name eq "noremote"} {if {![confirm_noremote]} return}
        if {![string match "*passwd" $name]} {
            set menu_var($name) [expr {$value eq "" ? "(unset)" : $value}]
        } else {
            set ::pw_applied($name) $value
        }
        if {$connected_to_tavelo} {send_change $name "$name:$value" $value}
        return
    }
    if {[is_action $name]} {
        if {$name eq "noremote" && ![confirm_noremote]} return
        if {$connected_to_tavelo} {send_change $name $name ""}
        return
    }
    if {$connected_to_tavelo} {
        set w [onoff_word $name $menu_var($name)]
        send_change $name $w $menu_var($name)
    }
}

proc confirm_noremote {} {
    return [expr {[tk_messageBox -type okcancel -icon warning -title "noremote" \
        -message "After noremote this GUI can no longer change or query the server."] eq "ok"}]
}

# Sends one change (and the query of everything when the item wants it)
# and checks the answer.
proc send_change {name request value} {
    global connected_to_tavelo
    set words [list -R $request]
    set follow 1
    if {[is_action $name] && ![has_flag $name Q]} {set follow 0}
    if {$name eq "noremote"} {set follow 0}
    if {($name eq "id" || $name eq "sid") && ![string match "0x*" $value]} {set follow 0}
    if {$follow} {lappend words -Q [all_query_list]}
    text_append [request_shown [lrange $words 0 1]]
    set ans [busy run_remote_cmd $words]
    if {[lsearch -exact {stop quit exit shutdown} $request] >= 0} {
        set connected_to_tavelo 0
        set_title
        refresh_item_states
        return
    }
    if {!$follow} {
        if {$ans ne ""} {text_append [string range [string trim $ans] 0 200]}
        return
    }
    check_answer $name $value [lindex [split [string trim $ans] "\n"] end]
}

proc check_answer {name value ans} {
    set pieces [parse_answer $ans]
    if {[llength $pieces]} {apply_answer $pieces}
    if {[accepted_regardless $name $value]} {
        text_append "Set OK"
        return
    }
    foreach {k v} $pieces {
        if {$k eq $name} {
            if {[value_confirmed $name $value "$k:$v"] ||
                (!$::item_valued($name) && $v eq $::menu_var($name))} {
                text_append "Set OK  $k:$v"
                return
            }
            text_append "*FAILED*  $k:$v"
            query_all
            return
        }
    }
    if {$ans eq ""} {
        text_append "*FAILED*  no answer"
        try_connect 1
    } else {
        text_append "*FAILED*  [string range $ans 0 59]"
        query_all
    }
}

# Updates the items from the answer's pieces.
proc apply_answer {pieces} {
    global menu_var item_valued all_settings server_icon_mode
    foreach {k v} $pieces {
        switch -- $k {
            clients {update_clients $v}
            display {set ::x_display $v}
            vncdisplay {set ::vnc_display $v}
            http_url {set ::http_url $v}
            icon_mode {if {$v eq "0" || $v eq "1"} {set server_icon_mode $v}}
            deny {if {$v eq "0" || $v eq "1"} {set ::server_deny $v}}
        }
        if {$v eq "N/A" || ![info exists item_valued($k)]} continue
        if {[is_action $k]} continue
        if {$item_valued($k)} {
            set menu_var($k) [expr {$v eq "" ? "(unset)" : $v}]
        } elseif {$v eq "0" || $v eq "1"} {
            set menu_var($k) $v
        }
    }
    show_displays
}

proc show_displays {} {
    global W
    if {![winfo exists $W.disp.x]} return
    $W.disp.x configure -text [expr {$::x_display eq "" ? "(*none*)" : $::x_display}]
    $W.disp.vnc configure -text [expr {$::vnc_display eq "" ? "(*none*)" : $::vnc_display}]
}

proc set_title {} {
    global W gui_name connected_to_tavelo tavelo_display
    set top [expr {$W eq "" ? "." : $W}]
    if {![winfo exists $top]} return
    if {$connected_to_tavelo} {
        wm title $top "$gui_name - $tavelo_display"
    } else {
        wm title $top $gui_name
    }
}

# Runs a command with the watch cursor and the menus held.
proc busy {args} {
    global W
    set top [expr {$W eq "" ? "." : $W}]
    catch {$top configure -cursor watch; update idletasks}
    set r [uplevel 1 $args]
    catch {$top configure -cursor {}}
    return $r
}

proc query_all {} {
    global last_query_all all_settings
    set ans [busy run_remote_cmd [list -Q [all_query_list]]]
    set last_query_all [clock seconds]
    set ans [lindex [split [string trim $ans] "\n"] end]
    if {[string match "*ans=*" $ans]} {
        set all_settings $ans
        apply_answer [parse_answer $ans]
        text_append "Retrieved all current settings."
        return 1
    }
    text_append "Failed to retrieve current settings."
    return 0
}

proc attach_and_query {} {
    if {[try_connect 1]} {query_all}
}

# Attaching: a ping answer means a server is there.
proc try_connect {tries} {
    global connected_to_tavelo tavelo_display menu_var connect_file
    if {[info exists menu_var(display)] && $menu_var(display) ne "" && $menu_var(display) ne "(unset)"} {
        set tavelo_display $menu_var(display)
    }
    for {set t 0} {$t < $tries} {incr t} {
        if {$t > 0} {after 500}
        set ans [string trim [busy run_remote_cmd [list -Q ping]]]
        if {[string match "ans=ping:*" $ans]} break
    }
    if {![string match "ans=ping:*" $ans]} {
        text_append "No reply from [expr {$connect_file ne "" ? "tavelo server." : $tavelo_display}]"
        set connected_to_tavelo 0
        set_title
        refresh_item_states
        return 0
    }
    set was $connected_to_tavelo
    set connected_to_tavelo 1
    text_append "Connected to [string range $ans 9 end]"
    if {!$was} {setup_client_info}
    set d [string trim [run_remote_cmd [list -Q display,vncdisplay]]]
    apply_answer [parse_answer $d]
    set_title
    refresh_item_states
    return 1
}

proc detach {} {
    global connected_to_tavelo
    set connected_to_tavelo 0
    close_client_sock
    text_append "Detached."
    set_title
    refresh_item_states
}

proc clear_all {} {
    global menu_var item_valued
    foreach n [array names item_valued] {
        if {[is_action $n]} {set menu_var($n) ""; continue}
        set menu_var($n) [expr {$item_valued($n) ? "(unset)" : 0}]
    }
}

# The defaults, from -QD in groups of 51 keywords.
proc read_defaults {} {
    global default_var tavelo_query_words tavelo_ro_words
    set words [concat $tavelo_query_words $tavelo_ro_words vncconnect]
    set answer {}
    foreach g [default_query_groups $words] {
        set a [string trim [run_prog [list -QD $g]]]
        if {$a ne ""} {lappend answer $a}
    }
    foreach {k v} [parse_answer [join $answer ","]] {
        if {$k eq "gui"} continue
        if {$v eq "N/A"} {set v [expr {$k eq "vncconnect" ? 1 : ""}]}
        set default_var($k) $v
    }
    foreach k {display desktop auth} {set default_var($k) ""}
    if {![info exists default_var(cursor)] || $default_var(cursor) eq ""} {set default_var(cursor) most}
    foreach k {scrollcopyrect wirecopyrect} {
        if {![info exists default_var($k)] || $default_var($k) eq ""} {set default_var($k) always}
    }
}

proc set_defaults {} {
    global default_var menu_var item_valued
    foreach n [array names item_valued] {
        if {[is_action $n]} {set menu_var($n) ""; continue}
        if {[info exists default_var($n)]} {
            set v $default_var($n)
            if {$item_valued($n)} {
                set menu_var($n) [expr {$v eq "" ? "(unset)" : $v}]
            } else {
                set menu_var($n) [expr {$v eq "1" ? 1 : 0}]
            }
        } else {
            set menu_var($n) [expr {$item_valued($n) ? "(unset)" : 0}]
        }
    }
}

proc remote_cmd_item {} {
    global connected_to_tavelo
    lassign [ask_value remote-cmd] ok v
    if {!$ok || $v eq "" || !$connected_to_tavelo} return
    if {[string match "Q:*" $v]} {
        set q [lindex [split [string range $v 2 end] ":"] 0]
        text_append [request_shown [list -Q $q]]
        text_append [string trim [run_remote_cmd [list -Q $q]]]
    } else {
        text_append [request_shown [list -R $v]]
        text_append [string trim [run_remote_cmd [list -R $v]]]
    }
}

# ---- text windows and help ---------------------------------------------------------------------

set text_windows 0
proc text_window {title text} {
    global text_windows
    set w .tw[incr text_windows]
    toplevel $w
    wm title $w $title
    set lines [llength [split $text "\n"]]
    set h [envval TAVELO_GUI_TEXT_HEIGHT [expr {[winfo screenheight .] < 500 ? 22 : 40}]]
    set wd [envval TAVELO_GUI_TEXT_WIDTH 90]
    text $w.t -height [expr {min($lines + 1, $h)}] -width $wd -yscrollcommand [list $w.sb set]
    scrollbar $w.sb -command [list $w.t yview]
    button $w.dismiss -text Dismiss -command [list destroy $w]
    pack $w.dismiss -side bottom -fill x
    pack $w.sb -side right -fill y
    pack $w.t -side left -fill both -expand 1
    $w.t insert end $text
    $w.t configure -state disabled
    bind $w <Escape> [list destroy $w]
    return $w
}

proc show_item_help {n} {
    global option_help connected_to_tavelo
    set out ""
    if {[has_flag $n G]} {
        append out "$n is an action of this GUI.\n"
    } elseif {[is_action $n]} {
        append out "$n is a remote-control action.\n"
    } elseif {[has_remote_help $n]} {
        append out "    + Can be changed in a running tavelo.\n"
    } else {
        append out "    - Cannot be changed in a running tavelo.\n"
    }
    if {[has_option_help $n]} {
        append out "    + Can be set at tavelo startup.\n"
    } elseif {!$::beginner_mode} {
        append out "    - Cannot be set at tavelo startup.\n"
    }
    append out "\n"
    if {[has_option_help $n]} {append out [dict get $option_help $n] "\n"}
    if {![string match "*passwd" $n] && [info exists ::menu_var($n)]} {
        append out "Current value: $::menu_var($n)\n"
        if {$n in {http httpdir httpport} && $::http_url ne ""} {append out "Web address: $::http_url\n"}
    }
    if {![item_has_help $n]} {
        text_window "No help available" "No help available for $n."
        return
    }
    text_window "tavelo help: $n" $out
}

proc gui_overview {} {
    if {$::beginner_mode} {
        return "This GUI starts tavelo or attaches to a running one.  Use Actions -> attach,\nthen change settings from the menus; each change is sent to the server."
    }
    return "This GUI (vudazuri) drives tavelo through its remote-control channel.\n\nWhile detached the menus describe the server to be started (Actions -> start).\nWhile attached every choice is sent to the running server and the answer\nupdates the menus.  Items greyed out cannot be used in the current state.\nClick (?) beside an item for its help.  Control-P attaches, Control-U\nupdates, Control-D detaches."
}

proc show_all_settings {} {
    global all_settings menu_var env
    set rw ""
    set ro ""
    set in_ro 0
    foreach {k v} [parse_answer $all_settings] {
        if {[string match "*passwd" $k]} continue
        if {$k eq "noremote"} {set in_ro 1}
        if {$in_ro} {append ro "$k: $v\n"} else {append rw "$k: $v\n"}
    }
    set gui ""
    foreach n [lsort [array names menu_var]] {
        if {[has_flag $n G]} {append gui "$n: $menu_var($n)\n"}
    }
    foreach e [lsort [array names env TAVELO*]] {append gui "$e=$env($e)\n"}
    text_window "all settings" "Read-write settings:\n$rw\nRead-only settings:\n$ro\nGUI settings:\n$gui"
}

proc logfile_name {} {
    global menu_var
    set f ""
    if {[info exists menu_var(logfile)]} {set f $menu_var(logfile)}
    if {$f eq "(unset)"} {set f ""}
    return $f
}
proc show_logfile {} {
    set f [logfile_name]
    if {$f eq "" || [catch {open $f r} ch]} {
        text_append "No log file to show."
        return
    }
    set t [read $ch]
    close $ch
    text_window "tavelo log: $f" $t
}
proc tail_logfile {} {
    set f [logfile_name]
    if {$f eq ""} {text_append "No log file to follow."; return}
    catch {exec xterm -sb -geometry 80x45 -title tavelo-logfile -e tail -3000f $f &}
}

# ---- starting a server ------------------------------------------------------------------------

proc home_dir {} {
    return [envval HOME "/home/[envval USER]"]
}

# The start command as words. Passwords go into a private file that the
# server removes after reading it (-passwdfile rm:), never on the line.
proc start_command {{make_files 0}} {
    global PROG menu_var default_var item_valued
    set cmd [list $PROG -gui none]
    set rename {screen_blank sb xrandr_mode xrandr unixpw_list unixpw unixpw_nis_list unixpw_nis
        stunnel_pem stunnel ssl_pem ssl wireframe_mode wireframe solid_color solid}
    foreach n [lsort [array names item_valued]] {
        if {![item_usable_at_start $n]} continue
        if {[has_flag $n G] || [is_action $n] || $n in {debug_gui WindowView passwd viewpasswd}} continue
        set v $menu_var($n)
        set d [expr {[info exists default_var($n)] ? $default_var($n) : ""}]
        set opt $n
        if {[dict exists $rename $n]} {set opt [dict get $rename $n]}
        if {$item_valued($n)} {
            if {$v eq "(unset)" || $v eq $d} continue
            if {($n eq "id" || $n eq "sid") && ($v eq "0x0" || $v eq "root")} continue
            if {$n eq "sid" && [info exists menu_var(id)] && $menu_var(id) ni {"" "(unset)"}} continue
            if {$n in {httpport progressive} && $v eq "0"} continue
            if {$n in {dontdisconnect alwaysshared} && $v eq "-1"} continue
            if {$n in {auth rc accept connect allow passwdfile o logfile remap httpdir} &&
                [string index $v 0] eq "~"} {
                set v "[home_dir][string range $v 1 end]"
            }
            lappend cmd -$opt $v
        } else {
            if {$v == 1 && $d ne "1"} {lappend cmd -$opt}
        }
    }
    set pw [expr {[info exists ::pw_applied(passwd)] ? $::pw_applied(passwd) : ""}]
    set vpw [expr {[info exists ::pw_applied(viewpasswd)] ? $::pw_applied(viewpasswd) : ""}]
    if {$pw ne ""} {
        if {$make_files} {
            set text "$pw\n"
            if {$vpw ne ""} {append text "__BEGIN_VIEWONLY__\n$vpw\n"}
            lappend cmd -passwdfile "rm:[private_file tavelo_gui_pw $text]"
        } else {
            lappend cmd -passwdfile "rm:(a private file with the passwords)"
        }
    }
    return $cmd
}

proc item_usable_at_start {n} {
    global connected_to_tavelo beginner_mode
    set c $connected_to_tavelo
    set b $beginner_mode
    set connected_to_tavelo 0
    set beginner_mode 0
    set u [item_usable $n]
    set connected_to_tavelo $c
    set beginner_mode $b
    return $u
}

proc start_server {} {
    global connected_to_tavelo
    if {$connected_to_tavelo} {
        tk_messageBox -icon warning -message "Already attached to a running tavelo: detach first."
        return
    }
    set shown [start_command]
    if {[tk_messageBox -type okcancel -title "start tavelo" -message "Run:\n[join $shown " "]"] ne "ok"} return
    set cmd [concat [list xterm -iconic -geometry 80x35 -title tavelo-console -e] [start_command 1]]
    if {[catch {exec {*}$cmd 2>/dev/null &} err]} {
        text_append "could not start: $err"
        return
    }
    after 500
    if {![try_connect 3]} {text_append "Could not attach to the new tavelo: look at its log file."}
}

# ---- settings files ---------------------------------------------------------------------------

# The text of a saved settings file. Passwords are never written.
proc settings_text {} {
    global menu_var default_var item_valued
    set out "#\n# tavelo settings saved by the GUI, [clock format [clock seconds]]\n#\n"
    foreach n [lsort [array names item_valued]] {
        if {![item_usable_at_start $n]} continue
        if {[is_action $n] || [has_flag $n G]} continue
        if {$n in {debug_gui WindowView rc norc loop loopbg passwd viewpasswd}} continue
        set v $menu_var($n)
        set d [expr {[info exists default_var($n)] ? $default_var($n) : ""}]
        set q ""
        if {$n in {display desktop dontdisconnect alwaysshared nevershared overlay_nocursor ncache 6 gui}} {
            set q "#? "
        }
        if {$item_valued($n)} {
            if {$v eq "(unset)"} {set v ""}
            if {$v eq "" && $d ne ""} {set q "#? "}
            if {$v eq $d && $q eq ""} {set q "#d "}
            set shown [expr {$v eq "" ? "\"\"" : [string map {"#" "\\#"} $v]}]
            set line "$q-$n $shown"
            if {$v ne $d} {append line "\t\t# default:  $d"}
        } else {
            set on [expr {$v == 1}]
            set don [expr {$d eq "1"}]
            if {$on == $don && $q eq ""} {set q "#d "}
            set line "$q-$n\t\t# default: [expr {$don ? "on" : "off"}]"
        }
        append out "$line\n"
    }
    return $out
}

proc save_settings {} {
    set f [tk_getSaveFile -initialfile .tavelorc -initialdir [home_dir]]
    if {$f eq ""} return
    if {[catch {write_settings_file $f [settings_text]} err]} {
        bell
        text_append "could not save to $f: $err"
        return
    }
    text_append "Saved settings to $f"
}

# Writes a settings file that only its owner can read; an old one is kept
# with "~" appended.
proc write_settings_file {f text} {
    if {[file exists $f]} {file copy -force $f "$f~"}
    file delete -force $f
    set ch [open $f {WRONLY CREAT EXCL} 0600]
    puts -nonewline $ch $text
    close $ch
}

proc load_settings_text {text} {
    global menu_var item_valued
    set_defaults
    set n 0
    set names {}
    foreach {k v} [parse_rc_text $text] {
        if {$k eq "gui" || ![info exists item_valued($k)]} continue
        if {$item_valued($k)} {
            if {$v ne ""} {set menu_var($k) $v; incr n; lappend names $k}
        } else {
            set menu_var($k) 1
            incr n
            lappend names $k
        }
    }
    return [list $n $names]
}

proc load_settings {} {
    set f [tk_getOpenFile -initialdir [home_dir]]
    if {$f eq "" || [catch {open $f r} ch]} return
    set t [read $ch]
    close $ch
    lassign [load_settings_text $t] n names
    text_append "Loaded $n settings from $f: $names"
}

proc preset_from_cmdline {} {
    global menu_var item_valued
    set opts [parse_cmdline [envval TAVELO_CMDLINE]]
    set rc ""
    set norc 0
    foreach {k v} $opts {
        if {$k eq "rc"} {set rc $v}
        if {$k eq "norc"} {set norc 1}
    }
    if {$rc eq "" && !$norc} {set rc "[home_dir]/.tavelorc"}
    if {$rc ne "" && ![catch {open $rc r} ch]} {
        load_settings_text [read $ch]
        close $ch
    }
    foreach {k v} $opts {
        if {![info exists item_valued($k)]} continue
        if {$item_valued($k)} {
            if {$v ne ""} {set menu_var($k) $v}
        } else {
            set menu_var($k) 1
        }
    }
}

# ---- the viewers of the server (Clients -> current:) ----------------------------------------

proc fill_current_menu {} {
    global W client_list
    set m $W.mb.clients.m.current_c
    if {![winfo exists $m]} return
    $m delete 0 end
    $m add command -label "num-clients: [llength $client_list]" -state disabled
    $m add command -label refresh-list -command refresh_client_list
    $m add separator
    foreach c $client_list {
        # Viewer text is handed on as list elements, never as code.
        $m add command -label [client_label $c] -command [list client_dialog $c]
    }
}

proc refresh_client_list {} {
    query_all
    foreach c $::client_list {text_append [client_line $c]}
}

proc client_dialog {c} {
    lassign $c id ip port user unixuser host input viewonly time
    set w .client_[wname $id]
    catch {destroy $w}
    toplevel $w
    wm title $w "tavelo client $id"
    label $w.info -justify left -anchor w -text \
        "id: $id\nhost: $host\naddress: $ip:$port\nuser: $user\nunix user: $unixuser\ninput: $input\nview-only at login: $viewonly\nlogin time: $time"
    set ::client_input($id) $input
    frame $w.in
    label $w.in.l -text "Input (KMBCF): "
    entry $w.in.e -width 12 -textvariable ::client_input($id)
    pack $w.in.l $w.in.e -side left
    button $w.set -text "Set input" -command [list client_set_input $id]
    button $w.disconnect -text disconnect -command [list client_disconnect $id $w]
    button $w.dismiss -text Dismiss -command [list destroy $w]
    pack $w.info $w.in -side top -fill x
    pack $w.set $w.disconnect $w.dismiss -side left
    bind $w <Escape> [list destroy $w]
}

proc client_set_input {id} {
    set v [regsub -all {[^KMBCF,]} $::client_input($id) ""]
    send_change client_input "client_input:$id:$v" $v
}

proc client_disconnect {id w} {
    if {[tk_messageBox -type okcancel -icon question -message "Disconnect client $id?"] ne "ok"} return
    destroy $w
    send_change disconnect "disconnect:$id" $id
}
