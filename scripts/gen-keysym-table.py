#!/usr/bin/env python3
"""Regenerates the keysym name table in src/platform/keysym_names.cpp.

The names and values come from LibVNCServer's copy of the X11 keysym
definitions (rfb/keysym.h).  Only the sets the program serves are taken:
VoidSymbol, Latin-1 to Latin-4, Greek, EuroSign, and the chosen names of the
miscellany and keyboard-extension blocks, in the order listed below.  Within
one value the first name is the one XKeysymToString answers, so the order of
the rows is part of the behaviour.

Usage:
  scripts/gen-keysym-table.py [--header PATH] [--check] [CPP]

Without --check the table between the BEGIN/END marker lines of CPP
(default src/platform/keysym_names.cpp) is rewritten; with --check the
script only reports whether the file is up to date (exit status 1 if not).
"""

import argparse
import os
import re
import sys

DEFAULT_HEADER = "/usr/include/rfb/keysym.h"
BEGIN_MARK = "// BEGIN GENERATED KEYSYM TABLE (scripts/gen-keysym-table.py)"
END_MARK = "// END GENERATED KEYSYM TABLE"

# Miscellany block 0xff00-0xffff: the function, cursor, keypad and modifier
# keys, with their aliases in the order that picks the preferred name.
MISC_NAMES = """
BackSpace Tab Linefeed Clear Return Pause Scroll_Lock Sys_Req Escape Delete
Multi_key SingleCandidate MultipleCandidate PreviousCandidate Kanji Muhenkan
Henkan_Mode Henkan Romaji Hiragana Katakana Hiragana_Katakana Zenkaku Hankaku
Zenkaku_Hankaku Touroku Massyo Kana_Lock Kana_Shift Eisu_Shift Eisu_toggle
Zen_Koho Mae_Koho Home Left Up Right Down Prior Page_Up Next Page_Down End
Begin Select Print Execute Insert Undo Redo Menu Find Cancel Help Break
Mode_switch script_switch Num_Lock KP_Space KP_Tab KP_Enter KP_F1 KP_F2 KP_F3
KP_F4 KP_Home KP_Left KP_Up KP_Right KP_Down KP_Prior KP_Page_Up KP_Next
KP_Page_Down KP_End KP_Begin KP_Insert KP_Delete KP_Equal KP_Multiply KP_Add
KP_Separator KP_Subtract KP_Decimal KP_Divide KP_0 KP_1 KP_2 KP_3 KP_4 KP_5
KP_6 KP_7 KP_8 KP_9 F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 L1 F12 L2 F13 L3 F14
L4 F15 L5 F16 L6 F17 L7 F18 L8 F19 L9 F20 L10 F21 R1 F22 R2 F23 R3 F24 R4 F25
R5 F26 R6 F27 R7 F28 R8 F29 R9 F30 R10 F31 R11 F32 R12 F33 R13 F34 R14 F35
R15 Shift_L Shift_R Control_L Control_R Caps_Lock Shift_Lock Meta_L Meta_R
Alt_L Alt_R Super_L Super_R Hyper_L Hyper_R ISO_Group_Shift Greek_switch
""".split()

# Keyboard-extension block 0xfe01-0xfefd.
XKB_NAMES = """
ISO_Lock ISO_Level2_Latch ISO_Level3_Shift ISO_Level3_Latch ISO_Level3_Lock
ISO_Group_Latch ISO_Group_Lock ISO_Next_Group ISO_Next_Group_Lock
ISO_Prev_Group ISO_Prev_Group_Lock ISO_First_Group ISO_First_Group_Lock
ISO_Last_Group ISO_Last_Group_Lock ISO_Left_Tab ISO_Move_Line_Up
ISO_Move_Line_Down ISO_Partial_Line_Up ISO_Partial_Line_Down
ISO_Partial_Space_Left ISO_Partial_Space_Right ISO_Set_Margin_Left
ISO_Set_Margin_Right ISO_Release_Margin_Left ISO_Release_Margin_Right
ISO_Release_Both_Margins ISO_Fast_Cursor_Left ISO_Fast_Cursor_Right
ISO_Fast_Cursor_Up ISO_Fast_Cursor_Down ISO_Continuous_Underline
ISO_Discontinuous_Underline ISO_Emphasize ISO_Center_Object ISO_Enter
dead_grave dead_acute dead_circumflex dead_tilde dead_macron dead_breve
dead_abovedot dead_diaeresis dead_abovering dead_doubleacute dead_caron
dead_cedilla dead_ogonek dead_iota dead_voiced_sound dead_semivoiced_sound
dead_belowdot First_Virtual_Screen Prev_Virtual_Screen Next_Virtual_Screen
Last_Virtual_Screen Terminate_Server AccessX_Enable AccessX_Feedback_Enable
RepeatKeys_Enable SlowKeys_Enable BounceKeys_Enable StickyKeys_Enable
MouseKeys_Enable MouseKeys_Accel_Enable Overlay1_Enable Overlay2_Enable
AudibleBell_Enable Pointer_Left Pointer_Right Pointer_Up Pointer_Down
Pointer_UpLeft Pointer_UpRight Pointer_DownLeft Pointer_DownRight
Pointer_Button_Dflt Pointer_Button1 Pointer_Button2 Pointer_Button3
Pointer_Button4 Pointer_Button5 Pointer_DblClick_Dflt Pointer_DblClick1
Pointer_DblClick2 Pointer_DblClick3 Pointer_DblClick4 Pointer_DblClick5
Pointer_Drag_Dflt Pointer_Drag1 Pointer_Drag2 Pointer_Drag3 Pointer_Drag4
Pointer_Drag5 Pointer_EnableKeys Pointer_Accelerate Pointer_DfltBtnNext
Pointer_DfltBtnPrev
""".split()


def latin1_range(v):
    return 0x20 <= v <= 0x7E or 0xA0 <= v <= 0xFF


# (label, header section, value filter, expected names, expected values)
WHOLE_SETS = [
    ("Latin-1", "LATIN1", latin1_range, 195, 191),
    ("Latin-2", "LATIN2", lambda v: True, 57, 57),
    ("Latin-3", "LATIN3", lambda v: True, 22, 22),
    ("Latin-4", "LATIN4", lambda v: True, 36, 35),
    ("Greek", "GREEK", lambda v: 0x7A1 <= v <= 0x7F9, 73, 71),
]

TOTAL_NAMES = 655
TOTAL_VALUES = 613


def parse_header(path):
    """Returns (ordered list of (section, name, value), dict name -> value)."""
    define = re.compile(r"#define\s+XK_(\w+)\s+(0x[0-9A-Fa-f]+)\b")
    opening = re.compile(r"#ifdef\s+XK_(\w+)")
    entries, by_name = [], {}
    stack = []
    with open(path, encoding="latin-1") as f:
        for line in f:
            line = line.strip()
            m = opening.match(line)
            if m:
                stack.append(m.group(1))
                continue
            if line.startswith("#if"):
                stack.append(None)
                continue
            if line.startswith("#endif"):
                if stack:
                    stack.pop()
                continue
            m = define.match(line)
            if m:
                section = next((s for s in reversed(stack) if s), None)
                name, value = m.group(1), int(m.group(2), 16)
                entries.append((section, name, value))
                by_name.setdefault(name, value)
    return entries, by_name


def fail(msg):
    sys.stderr.write("gen-keysym-table: %s\n" % msg)
    sys.exit(2)


def build_groups(entries, by_name):
    """Returns a list of (label, [(name, value), ...]) in table order."""
    def named(label, names):
        rows = []
        for n in names:
            if n not in by_name:
                fail("%s: %s is not in the header" % (label, n))
            rows.append((n, by_name[n]))
        return (label, rows)

    groups = [named("VoidSymbol", ["VoidSymbol"])]
    for label, section, keep, want_names, want_values in WHOLE_SETS:
        rows = [(n, v) for s, n, v in entries if s == section and keep(v)]
        values = {v for _, v in rows}
        if len(rows) != want_names or len(values) != want_values:
            fail("%s: %d names / %d values, expected %d / %d"
                 % (label, len(rows), len(values), want_names, want_values))
        groups.append((label, rows))
    groups.append(named("EuroSign", ["EuroSign"]))
    groups.append(named("Miscellany 0xff00-0xffff", MISC_NAMES))
    groups.append(named("Keyboard extension 0xfe01-0xfefd", XKB_NAMES))

    for label, lo, hi, rows in (("miscellany", 0xFF00, 0xFFFF, groups[-2][1]),
                                ("keyboard extension", 0xFE01, 0xFEFD,
                                 groups[-1][1])):
        for n, v in rows:
            if not lo <= v <= hi:
                fail("%s: %s = 0x%x is outside its block" % (label, n, v))

    all_rows = [r for _, rows in groups for r in rows]
    names = [n for n, _ in all_rows]
    if len(set(names)) != len(names):
        fail("a name appears twice")
    if len(all_rows) != TOTAL_NAMES or len({v for _, v in all_rows}) != TOTAL_VALUES:
        fail("%d names / %d values, expected %d / %d"
             % (len(all_rows), len({v for _, v in all_rows}),
                TOTAL_NAMES, TOTAL_VALUES))
    return groups


def render(groups):
    out = [BEGIN_MARK]
    for label, rows in groups:
        out.append("    // %s" % label)
        for n, v in rows:
            out.append('    {"%s", 0x%x},' % (n, v))
    out.append("    " + END_MARK)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", default=DEFAULT_HEADER)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("cpp", nargs="?",
                    default=os.path.join(here, "..", "src", "platform",
                                         "keysym_names.cpp"))
    args = ap.parse_args()

    entries, by_name = parse_header(args.header)
    table = render(build_groups(entries, by_name))

    with open(args.cpp) as f:
        lines = f.read().split("\n")
    try:
        begin = next(i for i, l in enumerate(lines) if l.strip() == BEGIN_MARK)
        end = next(i for i, l in enumerate(lines) if l.strip() == END_MARK)
    except StopIteration:
        fail("%s has no BEGIN/END marker lines" % args.cpp)
    if end < begin:
        fail("%s: END marker before BEGIN marker" % args.cpp)

    indent = lines[begin][: len(lines[begin]) - len(lines[begin].lstrip())]
    table[0] = indent + table[0]
    new_lines = lines[:begin] + table + lines[end + 1:]
    if args.check:
        if new_lines != lines:
            sys.stderr.write("gen-keysym-table: %s is out of date\n" % args.cpp)
            sys.exit(1)
        return
    with open(args.cpp, "w") as f:
        f.write("\n".join(new_lines))


if __name__ == "__main__":
    main()
