# Start-up: the port dialog, or the help database, the defaults and then
# the full window, the icon or the tray.

proc read_program_help {} {
    global PROG env help_text option_help
    set env(TAVELO_STD_HELP) 1
    if {[catch {open |[list $PROG -help 2>@1] r} ch]} {
        puts stderr "failed to run $PROG -help"
        exit 1
    }
    set help_text [read $ch]
    catch {close $ch}
    if {![string match "*Options:*" $help_text]} {
        puts stderr "failed to run $PROG -help"
        exit 1
    }
    set option_help [parse_option_help $help_text]
}

proc main {} {
    global argv view_mode W
    if {[lsearch -exact $argv -portprompt] >= 0} {
        port_prompt
        return
    }
    if {[info exists ::env(TAVELO_ICON_MODE_AT_STARTUP)] == 0} {
        set ::env(TAVELO_ICON_MODE_AT_STARTUP) [expr {$view_mode eq "full" ? 0 : 1}]
    }
    tk appname $::gui_name
    read_program_help
    remote_word_sets
    load_template
    read_defaults
    set_defaults
    if {$view_mode eq "full"} {
        set W ""
        build_full_window
    } else {
        set W .full
        build_icon
    }
    if {[envset TAVELO_CONNECT] || [envval TAVELO_XDISPLAY] ne ""} {
        try_connect 2
        if {$::connected_to_tavelo} {query_all}
    } else {
        preset_from_cmdline
    }
    if {[envval TAVELO_ICON_SETPASS] ne ""} {properties_dialog [setpass_instructions]}
}

# Loaded for a check of its procedures (tclsh, no Tk), the script stops
# here.
if {[info exists env(TAVELO_GUI_LINT)]} return
main
