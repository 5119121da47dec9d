// The built-in cursor pictures. Rows are drawn with blanks for unset pixels,
// as LibVNCServer reads them.
#include "input/cursor.h"

namespace {

// Both strings are four characters for a 2x2 picture, two per row. With no pixel set in shape or
// mask, neither a shape nor an outline pixel is drawn.
char curs_empty_data[] = "    ";
char curs_empty_mask[] = "    ";
// Index 3 is row 1, column 1, so the one set pixel lies diagonally below the 0,0 hot spot. Shape
// and mask agree, which leaves no outline, and reverse 0 makes the dot white.
char curs_dot_data[] = "   x";
char curs_dot_mask[] = "   x";

// Arrow, 18x18, hot spot 0,0
char curs_arrow_data[] =
    "                  "
    " x                "
    " xx               "
    " xxx              "
    " xxxx             "
    " xxxxx            "
    " xxxxxx           "
    " xxxxxxx          "
    " xxxxxxxx         "
    " xxxxx            "
    " xx xx            "
    " x   xx           "
    "     xx           "
    "      xx          "
    "      xx          "
    "                  "
    "                  "
    "                  ";
// Adjacent literals join into one string without separators, so a row is found only by counting:
// the pixel at row r, column c is character 18 * r + c. Each row must stay exactly 18 characters,
// or all later rows shift. The mask covers every shape pixel and reaches one further where there
// is room; the tip at 0,0 is outline, while the shape starts at row 1, column 1 (character 19).
char curs_arrow_mask[] =
    "xx                "
    "xxx               "
    "xxxx              "
    "xxxxx             "
    "xxxxxx            "
    "xxxxxxx           "
    "xxxxxxxx          "
    "xxxxxxxxx         "
    "xxxxxxxxxx        "
    "xxxxxxxxxx        "
    "xxxxxxx           "
    "xxx xxxx          "
    "xx  xxxx          "
    "     xxxx         "
    "     xxxx         "
    "      xx          "
    "                  "
    "                  ";

// Arrow, 16x16, hot spot 0,0
char curs_arrow3_data[] =
    "                "
    " xx             "
    " xxxx           "
    "  xxxxx         "
    "  xxxxxxx       "
    "   xxxxxxxx     "
    "   xxxxxxxxxx   "
    "    xxxxx       "
    "    xxxxx       "
    "     xx  x      "
    "     xx   x     "
    "      x    x    "
    "      x     x   "
    "             x  "
    "              x "
    "                ";
// Rows are 16 characters here. The tail's last shape pixel is at row 14, column 14, which leaves
// row 15 and column 15 for its outline.
char curs_arrow3_mask[] =
    "xxx             "
    "xxxxx           "
    "xxxxxxx         "
    " xxxxxxxx       "
    " xxxxxxxxxx     "
    "  xxxxxxxxxxxx  "
    "  xxxxxxxxxxxx  "
    "   xxxxxxxxxxx  "
    "   xxxxxxx      "
    "    xxxxxxx     "
    "    xxxx xxx    "
    "     xxx  xxx   "
    "     xxx   xxx  "
    "     xxx    xxx "
    "             xxx"
    "              xx";

// Arrow, 15x15, hot spot 0,0
char curs_arrow5_data[] =
    "x              "
    " xx            "
    " xxxx          "
    "  xxxxx        "
    "  xxxxxxx      "
    "   xxx         "
    "   xx x        "
    "    x  x       "
    "    x   x      "
    "         x     "
    "          x    "
    "           x   "
    "            x  "
    "             x "
    "              x";
// This shape fills the grid from corner to corner, so the hot spot at 0,0 is a shape pixel and not
// outline, and the border is cut off at the edges.
char curs_arrow5_mask[] =
    "xx             "
    "xxxx           "
    " xxxxx         "
    " xxxxxxx       "
    "  xxxxxxxx     "
    "  xxxxxxxx     "
    "   xxxxx       "
    "   xxxxxx      "
    "    xx xxx     "
    "     x  xxx    "
    "         xxx   "
    "          xxx  "
    "           xxx "
    "            xxx"
    "             xx";

// Root, 18x18, hot spot 8,8
char curs_root_data[] =
    "                  "
    "                  "
    "  xxx        xxx  "
    "  xxxx      xxxx  "
    "  xxxxx    xxxxx  "
    "   xxxxx  xxxxx   "
    "    xxxxxxxxxx    "
    "     xxxxxxxx     "
    "      xxxxxx      "
    "      xxxxxx      "
    "     xxxxxxxx     "
    "    xxxxxxxxxx    "
    "   xxxxx  xxxxx   "
    "  xxxxx    xxxxx  "
    "  xxxx      xxxx  "
    "  xxx        xxx  "
    "                  "
    "                  ";
// With an even width there is no single middle pixel: 8,8 is the upper left of the four central
// ones. Row 8 shows the border, with the shape in columns 6 to 11 and the mask in 5 to 12.
char curs_root_mask[] =
    "                  "
    " xxxx        xxxx "
    " xxxxx      xxxxx "
    " xxxxxx    xxxxxx "
    " xxxxxxx  xxxxxxx "
    "  xxxxxxxxxxxxxx  "
    "   xxxxxxxxxxxx   "
    "    xxxxxxxxxx    "
    "     xxxxxxxx     "
    "     xxxxxxxx     "
    "    xxxxxxxxxx    "
    "   xxxxxxxxxxxx   "
    "  xxxxxxxxxxxxxx  "
    " xxxxxxx  xxxxxxx "
    " xxxxxx    xxxxxx "
    " xxxxx      xxxxx "
    " xxxx        xxxx "
    "                  ";

// Fleur, 16x16, hot spot 8,8
char curs_fleur_data[] =
    "                "
    "       xx       "
    "      xxxx      "
    "     xxxxxx     "
    "       xx       "
    "   x   xx   x   "
    "  xx   xx   xx  "
    " xxxxxxxxxxxxxx "
    " xxxxxxxxxxxxxx "
    "  xx   xx   xx  "
    "   x   xx   x   "
    "       xx       "
    "     xxxxxx     "
    "      xxxx      "
    "       xx       "
    "                ";
// Shape rows 7 and 8 span columns 1 to 14; the mask fills rows 6 to 9 completely to surround them.
char curs_fleur_mask[] =
    "      xxxx      "
    "      xxxxx     "
    "     xxxxxx     "
    "    xxxxxxxx    "
    "   x xxxxxx x   "
    "  xxx xxxx xxx  "
    "xxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxx"
    "  xxx xxxx xxx  "
    "   x xxxxxx x   "
    "    xxxxxxxx    "
    "     xxxxxx     "
    "      xxxx      "
    "      xxxx      ";

// Xterm, 16x16, hot spot 8,8
char curs_xterm_data[] =
    "                "
    "     xxx xxx    "
    "       xxx      "
    "        x       "
    "        x       "
    "        x       "
    "        x       "
    "        x       "
    "        x       "
    "        x       "
    "        x       "
    "        x       "
    "        x       "
    "       xxx      "
    "     xxx xxx    "
    "                ";
// The stem is column 8 alone, with mask columns 7 to 9 around it. In row 1 the shape leaves column
// 8 blank but the mask sets it, so the gap between the serifs shows in the outline colour.
char curs_xterm_mask[] =
    "    xxxx xxxx   "
    "    xxxxxxxxx   "
    "    xxxxxxxxx   "
    "      xxxxx     "
    "       xxx      "
    "       xxx      "
    "       xxx      "
    "       xxx      "
    "       xxx      "
    "       xxx      "
    "       xxx      "
    "       xxx      "
    "      xxxxx     "
    "    xxxxxxxxx   "
    "    xxxxxxxxx   "
    "    xxxx xxxx   ";

// Plus, 12x12, hot spot 5,6
char curs_plus_data[] =
    "            "
    "     xx     "
    "     xx     "
    "     xx     "
    "     xx     "
    " xxxxxxxxxx "
    " xxxxxxxxxx "
    "     xx     "
    "     xx     "
    "     xx     "
    "     xx     "
    "            ";
// The bars are two pixels thick, columns 5 and 6 and rows 5 and 6, so the hot spot 5,6 is the
// lower left of the four pixels where they cross.
char curs_plus_mask[] =
    "    xxxx    "
    "    xxxx    "
    "    xxxx    "
    "    xxxx    "
    "xxxxxxxxxxxx"
    "xxxxxxxxxxxx"
    "xxxxxxxxxxxx"
    "xxxxxxxxxxxx"
    "    xxxx    "
    "    xxxx    "
    "    xxxx    "
    "    xxxx    ";

}  // namespace

// Values follow the field order of CursorSlot. Width times height must equal the length of both
// strings, since nothing else marks where a row ends.
CursorSlot cur_empty = {curs_empty_data, curs_empty_mask, 2, 2, 0, 0, 0, nullptr};
CursorSlot cur_dot = {curs_dot_data, curs_dot_mask, 2, 2, 0, 0, 0, nullptr};
// Reverse 1 gives a black arrow with a white outline.
CursorSlot cur_arrow = {curs_arrow_data, curs_arrow_mask, 18, 18, 0, 0, 1, nullptr};
// The same strings with reverse 0 give the white arrow with a black outline. Editing the picture
// changes both slots, but each keeps its own built cursor.
CursorSlot cur_arrow2 = {curs_arrow_data, curs_arrow_mask, 18, 18, 0, 0, 0, nullptr};
CursorSlot cur_arrow3 = {curs_arrow3_data, curs_arrow3_mask, 16, 16, 0, 0, 1, nullptr};
CursorSlot cur_arrow4 = {curs_arrow3_data, curs_arrow3_mask, 16, 16, 0, 0, 0, nullptr};
CursorSlot cur_arrow5 = {curs_arrow5_data, curs_arrow5_mask, 15, 15, 0, 0, 1, nullptr};
CursorSlot cur_arrow6 = {curs_arrow5_data, curs_arrow5_mask, 15, 15, 0, 0, 0, nullptr};
CursorSlot cur_root = {curs_root_data, curs_root_mask, 18, 18, 8, 8, 1, nullptr};
CursorSlot cur_fleur = {curs_fleur_data, curs_fleur_mask, 16, 16, 8, 8, 1, nullptr};
CursorSlot cur_xterm = {curs_xterm_data, curs_xterm_mask, 16, 16, 8, 8, 1, nullptr};
CursorSlot cur_plus = {curs_plus_data, curs_plus_mask, 12, 12, 5, 6, 1, nullptr};

CursorSlot *arrow_for(int n) {
    // Position decides the number: odd choices have reverse 1 and are black, even ones are their
    // white twins.
    static CursorSlot *const arrows[] = {&cur_arrow,  &cur_arrow2, &cur_arrow3,
                                         &cur_arrow4, &cur_arrow5, &cur_arrow6};
    // The bound 6 is the table's length and has to change with it. For example 0, -2 and 7 all
    // select the first arrow.
    if (n < 1 || n > 6) n = 1;
    // The result points at the shared global slot, not a copy, so callers must not free it; n = 3
    // gives arrows[2], which is cur_arrow3.
    return arrows[n - 1];
}
