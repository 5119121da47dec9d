// The keysym name table: both conversions, the aliases and which of them
// wins, the sets the table covers, and the keycode/error-handler stubs.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keysyms.h"

namespace {

// A row whose value is 0 tests a rejection. That cannot clash with a real entry, because SetSizes
// below requires every row of the table to lie in a set, and the lowest set starts at 0x20.
struct NameCase {
    const char *name;
    KeySym value;  // 0: not a name in the table
};

// The lookup must match the whole name, case included, yet some names that differ only in case
// share a value: "Eth" and "ETH" both give 0xd0, while "eth" gives 0xf0. Rows with the same value
// are aliases, and each of them has to convert.
TEST(KeysymNames, NameToValue) {
    const NameCase cases[] = {
        {"Page_Up", 0xff55},
        {"Prior", 0xff55},
        {"Page_Down", 0xff56},
        {"Next", 0xff56},
        {"L1", 0xffc8},
        {"F11", 0xffc8},
        {"L10", 0xffd1},
        {"R1", 0xffd2},
        {"R15", 0xffe0},
        {"F35", 0xffe0},
        {"Return", 0xff0d},
        {"quoteright", 0x27},
        {"apostrophe", 0x27},
        {"quoteleft", 0x60},
        {"grave", 0x60},
        {"Eth", 0xd0},
        {"ETH", 0xd0},
        {"eth", 0xf0},
        {"Thorn", 0xde},
        {"thorn", 0xfe},
        {"kappa", 0x3a2},
        {"kra", 0x3a2},
        {"Greek_LAMBDA", 0x7cb},
        {"Greek_LAMDA", 0x7cb},
        {"Greek_lambda", 0x7eb},
        {"Greek_lamda", 0x7eb},
        {"script_switch", 0xff7e},
        {"ISO_Group_Shift", 0xff7e},
        {"Greek_switch", 0xff7e},
        {"Mode_switch", 0xff7e},
        {"Henkan", 0xff23},
        {"Zen_Koho", 0xff3d},
        {"Mae_Koho", 0xff3e},
        {"KP_Page_Up", 0xff9a},
        {"KP_Page_Down", 0xff9b},
        {"EuroSign", 0x20ac},
        {"VoidSymbol", 0xffffff},
        // the ends of each set
        {"space", 0x20},
        {"asciitilde", 0x7e},
        {"nobreakspace", 0xa0},
        {"ydiaeresis", 0xff},
        {"A", 0x41},
        {"a", 0x61},
        {"Aogonek", 0x1a1},
        {"abovedot", 0x1ff},
        {"Hstroke", 0x2a1},
        {"scircumflex", 0x2fe},
        {"utilde", 0x3fd},
        {"umacron", 0x3fe},
        {"Greek_ALPHAaccent", 0x7a1},
        {"Greek_finalsmallsigma", 0x7f3},
        {"Greek_omega", 0x7f9},
        {"BackSpace", 0xff08},
        {"Delete", 0xffff},
        {"Hyper_R", 0xffee},
        {"KP_9", 0xffb9},
        {"Eisu_toggle", 0xff30},
        {"ISO_Lock", 0xfe01},
        {"ISO_Left_Tab", 0xfe20},
        {"dead_grave", 0xfe50},
        {"dead_belowdot", 0xfe60},
        {"Terminate_Server", 0xfed5},
        {"Pointer_DfltBtnPrev", 0xfefc},
        // not names: wrong case, empty, near misses, sets left out, and the
        // numeric and Unicode spellings a full X library would also accept
        {"return", 0},
        {"RETURN", 0},
        {"", 0},
        {"Retur", 0},
        {"Return ", 0},
        {" Return", 0},
        {"XK_Return", 0},
        {"page_up", 0},
        {"f11", 0},
        {"eurosign", 0},
        {"Cyrillic_a", 0},
        {"Arabic_comma", 0},
        {"hebrew_aleph", 0},
        {"kana_A", 0},
        {"Thai_kokai", 0},
        {"Hangul", 0},
        {"Arabic_switch", 0},
        {"kana_switch", 0},
        {"leftarrow", 0},
        {"emspace", 0},
        {"3270_Enter", 0},
        {"U0041", 0},
        {"U20AC", 0},
        {"0x41", 0},
        {"65", 0},
    };
    for (const NameCase &c : cases) {
        // The name is printed in quotes so that a failure on "" or on "Return " with its trailing
        // blank can be told from the plain "Return".
        EXPECT_EQ(XStringToKeysym(c.name), c.value) << "name \"" << c.name << "\"";
    }
}

// A null pointer must give the same 0 as an unknown name, so callers need only one test for
// failure.
TEST(KeysymNames, NullNameIsNotAName) { EXPECT_EQ(XStringToKeysym(nullptr), 0UL); }

// The reverse direction needs its own row type, since several names may share a value but only one
// of them comes back.
struct ValueCase {
    KeySym value;
    const char *name;  // NULL: the value has no name here
};

// For a value with aliases this pins down the winner: 0xffc8 was reached from both "F11" and "L1"
// above, but converts back to "F11" only. The null rows probe just outside the sets, such as 0x1f
// below space and 0x7f after asciitilde, and gaps within them.
TEST(KeysymNames, ValueToName) {
    const ValueCase cases[] = {
        {0xff55, "Prior"},
        {0xff56, "Next"},
        {0xff9a, "KP_Prior"},
        {0xff9b, "KP_Next"},
        {0xffc8, "F11"},
        {0xffd1, "F20"},
        {0xffd2, "F21"},
        {0xffe0, "F35"},
        {0xff7e, "Mode_switch"},
        {0xff23, "Henkan_Mode"},
        {0xff3d, "MultipleCandidate"},
        {0xff3e, "PreviousCandidate"},
        {0x27, "apostrophe"},
        {0x60, "grave"},
        {0xd0, "ETH"},
        {0xde, "THORN"},
        {0x3a2, "kra"},
        {0x7cb, "Greek_LAMDA"},
        {0x7eb, "Greek_lamda"},
        {0x20ac, "EuroSign"},
        {0xffffff, "VoidSymbol"},
        {0xff0d, "Return"},
        {0x41, "A"},
        {0x61, "a"},
        {0xfe03, "ISO_Level3_Shift"},
        // values without a name here
        {0x1000041, nullptr},  // Unicode keysym for "A"
        {0x10020ac, nullptr},
        {0x6c1, nullptr},      // Cyrillic
        {0x5ac, nullptr},      // Arabic
        {0x4a1, nullptr},      // kana
        {0xce0, nullptr},      // Hebrew
        {0x8fb, nullptr},      // technical
        {0xfd1e, nullptr},     // 3270
        {0x0, nullptr},
        {0x1f, nullptr},
        {0x7f, nullptr},
        {0x9f, nullptr},
        {0x100, nullptr},
        {0x7a6, nullptr},      // gap inside Greek
        {0x7fa, nullptr},
        {0xff00, nullptr},
        {0xfe00, nullptr},
        {0xfefe, nullptr},
        {0x1ffffff, nullptr},
        {0xffffffffUL, nullptr},
    };
    for (const ValueCase &c : cases) {
        const char *got = XKeysymToString(c.value);
        if (c.name == nullptr) {
            EXPECT_EQ(got, nullptr) << std::hex << "value 0x" << c.value << " gave " << got;
        } else {
            // This ends the whole test at the first value that has lost its name, so one failure
            // here may hide others in later rows.
            ASSERT_NE(got, nullptr) << std::hex << "value 0x" << c.value;
            EXPECT_STREQ(got, c.name) << std::hex << "value 0x" << c.value;
        }
    }
}

// The two totals differ by 42, which is the number of surplus aliases: 14 values with one extra
// name, Mode_switch with three, and the 25 function keys with one each. Adding a row means
// changing these totals, the figures in SetSizes and, for an alias, the groups further down.
TEST(KeysymNames, TableCounts) {
    const std::size_t rows = keysym_table_size();
    EXPECT_EQ(rows, 655u);
    std::set<std::string> names;
    std::set<KeySym> values;
    for (std::size_t i = 0; i < rows; ++i) {
        // The check has to stop the test, because the next line builds a std::string from the
        // pointer and that is undefined for null.
        ASSERT_NE(keysym_table_name(i), nullptr) << "row " << i;
        EXPECT_TRUE(names.insert(keysym_table_name(i)).second)
            << "name listed twice: " << keysym_table_name(i);
        // Repeated values are expected here and simply collapse in the set, unlike repeated names,
        // which are an error.
        values.insert(keysym_table_value(i));
    }
    EXPECT_EQ(values.size(), 613u);
    // The index one past the last row must be answered with null and 0 instead of reading beyond
    // the table.
    EXPECT_EQ(keysym_table_name(rows), nullptr);
    EXPECT_EQ(keysym_table_value(rows), 0UL);
}

// Names and distinct values per set, counted over the whole table.
TEST(KeysymNames, SetSizes) {
    // Both lo and hi belong to the range. The names field counts rows and values counts distinct
    // keysyms, so their difference is the number of extra aliases: 171 - 136 = 35 for the
    // miscellany.
    struct Set {
        const char *label;
        KeySym lo, hi;
        std::size_t names, values;
    };
    // The ranges must not overlap, or a row would be counted twice in the total at the end. Both
    // Latin-1 ranges are full: 0x7e - 0x20 + 1 = 95 values and 0xff - 0xa0 + 1 = 96.
    const Set sets[] = {
        {"Latin-1 printable", 0x20, 0x7e, 97, 95},
        {"Latin-1 upper half", 0xa0, 0xff, 98, 96},
        {"Latin-2", 0x1a1, 0x1ff, 57, 57},
        {"Latin-3", 0x2a1, 0x2fe, 22, 22},
        {"Latin-4", 0x3a2, 0x3fe, 36, 35},
        {"Greek", 0x7a1, 0x7f9, 73, 71},
        {"EuroSign", 0x20ac, 0x20ac, 1, 1},
        {"keyboard extension", 0xfe01, 0xfefd, 99, 99},
        {"miscellany", 0xff00, 0xffff, 171, 136},
        {"VoidSymbol", 0xffffff, 0xffffff, 1, 1},
    };
    std::size_t all_names = 0;
    for (const Set &s : sets) {
        std::size_t names = 0;
        std::set<KeySym> values;
        for (std::size_t i = 0; i < keysym_table_size(); ++i) {
            const KeySym v = keysym_table_value(i);
            if (v >= s.lo && v <= s.hi) {
                ++names;
                values.insert(v);
            }
        }
        EXPECT_EQ(names, s.names) << s.label;
        EXPECT_EQ(values.size(), s.values) << s.label;
        all_names += names;
    }
    // As the ranges are disjoint, the sum can equal the table size only if each row fell into one
    // of them; a stray value makes it smaller.
    EXPECT_EQ(all_names, keysym_table_size()) << "rows outside every set";
}

// Every name converts to its row's value, and that value converts back to a
// name no later than this row that has the same value: the first alias.
TEST(KeysymNames, EveryNameRoundTripsToFirstAlias) {
    std::map<KeySym, std::size_t> first_row;
    for (std::size_t i = 0; i < keysym_table_size(); ++i) {
        const char *name = keysym_table_name(i);
        const KeySym value = keysym_table_value(i);
        // emplace leaves an existing entry alone, so the map keeps the lowest row for each value.
        // Assigning with [] would keep the last alias instead and turn the check below around.
        first_row.emplace(value, i);
        EXPECT_EQ(XStringToKeysym(name), value) << "name " << name;
        const char *back = XKeysymToString(value);
        ASSERT_NE(back, nullptr) << "name " << name;
        EXPECT_STREQ(back, keysym_table_name(first_row[value])) << "name " << name;
        EXPECT_EQ(XStringToKeysym(back), value) << "name " << name;
    }
}

// The alias groups, preferred name first; no other value may have two names.
TEST(KeysymNames, AliasGroupsAreExactlyTheKnownOnes) {
    // The order inside each vector matters: it is compared with the order of the table's rows, and
    // the front name is the one XKeysymToString must return.
    std::map<KeySym, std::vector<std::string>> expected = {
        {0xff55, {"Prior", "Page_Up"}},
        {0xff56, {"Next", "Page_Down"}},
        {0xff9a, {"KP_Prior", "KP_Page_Up"}},
        {0xff9b, {"KP_Next", "KP_Page_Down"}},
        {0xff7e, {"Mode_switch", "script_switch", "ISO_Group_Shift", "Greek_switch"}},
        {0xff23, {"Henkan_Mode", "Henkan"}},
        {0xff3d, {"MultipleCandidate", "Zen_Koho"}},
        {0xff3e, {"PreviousCandidate", "Mae_Koho"}},
        {0x27, {"apostrophe", "quoteright"}},
        {0x60, {"grave", "quoteleft"}},
        {0xd0, {"ETH", "Eth"}},
        {0xde, {"THORN", "Thorn"}},
        {0x3a2, {"kra", "kappa"}},
        {0x7cb, {"Greek_LAMDA", "Greek_LAMBDA"}},
        {0x7eb, {"Greek_lamda", "Greek_lambda"}},
    };
    // The ten values 0xffc8 to 0xffd1 pair F11 to F20 with L1 to L10; for i = 9 that is 0xffd1
    // with "F20" and "L10".
    for (int i = 0; i < 10; ++i) {
        expected[0xffc8 + i] = {"F" + std::to_string(11 + i), "L" + std::to_string(1 + i)};
    }
    // The next fifteen values follow without a gap: i = 0 gives 0xffd2 with "F21" and "R1", i = 14
    // gives 0xffe0 with "F35" and "R15".
    for (int i = 0; i < 15; ++i) {
        expected[0xffd2 + i] = {"F" + std::to_string(21 + i), "R" + std::to_string(1 + i)};
    }

    std::map<KeySym, std::vector<std::string>> found;
    for (std::size_t i = 0; i < keysym_table_size(); ++i) {
        found[keysym_table_value(i)].push_back(keysym_table_name(i));
    }
    // Values with a single name are dropped so that only alias groups remain. erase returns the
    // following iterator, which is why the loop header has no increment.
    for (auto it = found.begin(); it != found.end();) {
        it = it->second.size() > 1 ? std::next(it) : found.erase(it);
    }
    // Comparing whole maps catches a missing group, an unexpected one and a changed order of names
    // alike.
    EXPECT_EQ(found, expected);

    for (const auto &[value, names] : expected) {
        EXPECT_STREQ(XKeysymToString(value), names.front().c_str()) << std::hex << value;
        for (const std::string &n : names) {
            EXPECT_EQ(XStringToKeysym(n.c_str()), value) << n;
        }
    }
}

TEST(KeysymNames, ReturnedNameIsAStableConstant) {
    // The pointers are compared, not the text, so an implementation that made a fresh copy for
    // each call would fail.
    const char *a = XKeysymToString(0xff0d);
    const char *b = XKeysymToString(0xff0d);
    EXPECT_EQ(a, b);
}

// Only the address of this function is compared; the 7 is never looked at.
int some_handler(Display *, void *) { return 7; }

TEST(KeysymNames, StubsAnswerNeutrally) {
    // The display is null throughout, so the stubs have to answer without a connection. The codes
    // include both ends of the 8-bit range.
    const KeyCode codes[] = {0, 8, 38, 255};
    for (KeyCode code : codes) {
        for (int index = 0; index < 4; ++index) {
            EXPECT_EQ(XKeycodeToKeysym(nullptr, code, index), 0UL)
                << "keycode " << int(code) << " index " << index;
        }
    }
    const KeySym keysyms[] = {0x41, 0xff0d, 0xffe1, 0xffffff, 0x1000041};
    for (KeySym ks : keysyms) {
        EXPECT_EQ(XKeysymToKeycode(nullptr, ks), 0) << std::hex << ks;
    }
    // Xlib's own function returns the previously installed handler. This one hands back its
    // argument, so null comes back as null even right after another handler was passed in.
    EXPECT_EQ(XSetErrorHandler(some_handler), &some_handler);
    EXPECT_EQ(XSetErrorHandler(nullptr), nullptr);
    // nothing was installed: handing in another handler still returns it
    EXPECT_EQ(XSetErrorHandler(some_handler), &some_handler);
}

}  // namespace
