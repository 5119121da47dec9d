// The -fixscreen repair settings.
#pragma once

// Reads the repair intervals from screen_fixup_str.
void parse_fixscreen();
