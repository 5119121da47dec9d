# The port dialog the server runs before it starts: one answer line on
# standard output, or nothing for a cancel.

# The first port from 5900 to 5949 free for listening; 5900 when none is.
proc suggested_port {} {
    for {set p 5900} {$p <= 5949} {incr p} {
        if {![catch {socket -server {apply {{c a p} {close $c}}} $p} s]} {
            close $s
            return $p
        }
    }
    return 5900
}

proc port_prompt {} {
    global port_text port_ssl port_localhost port_ft
    set port_text [suggested_port]
    set port_ssl [envset TAVELO_SSL_ENABLED]
    set port_localhost [envset TAVELO_LOCALHOST_ENABLED]
    set port_ft [envval TAVELO_FILETRANSFER_ENABLED none]
    if {$port_ft ni {none ultra tight}} {set port_ft none}
    wm title . "Select tavelo port"
    wm protocol . WM_DELETE_WINDOW {exit 0}
    set host [info hostname]
    message .msg -width 520 -text "Choose the TCP port tavelo listens on.  VNC display :0 is TCP port 5900,\
:1 is 5901, and so on.  A viewer needs this machine's host name ($host) and the\
display, for example $host:0.  A firewall may block the port.\n\nEnable SSL encrypts the\
connections; Listen on localhost accepts only viewers on this machine (through an ssh\
tunnel, say); File Transfer lets viewers of that kind send and fetch files."
    pack .msg -side top -fill x
    frame .port
    label .port.l -text "Port: "
    entry .port.e -width 8 -textvariable port_text
    pack .port.l .port.e -side left
    pack .port -side top -anchor w
    checkbutton .ssl -text "Enable SSL" -variable port_ssl -anchor w
    checkbutton .localhost -text "Listen on localhost" -variable port_localhost -anchor w
    pack .ssl .localhost -side top -fill x
    frame .ft
    label .ft.l -text "File Transfer: "
    pack .ft.l -side left
    foreach {label value} {None none UltraVNC ultra TightVNC tight} {
        radiobutton .ft.$value -text $label -value $value -variable port_ft
        pack .ft.$value -side left
    }
    pack .ft -side top -anchor w
    frame .b
    button .b.ok -text OK -command port_ok
    button .b.cancel -text Cancel -command {exit 0}
    pack .b.ok .b.cancel -side left
    pack .b -side top
    bind .port.e <Return> port_ok
    focus .port.e
}

proc port_ok {} {
    global port_text port_ssl port_localhost port_ft
    set line [port_answer $port_text $port_ssl $port_localhost $port_ft]
    if {$line ne ""} {
        puts $line
        flush stdout
    }
    exit 0
}
