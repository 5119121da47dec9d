// Option words: keyboard, pointer, cursor and clipboard.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "core/options.h"
#include "core/one_shot_tools.h"
#include "core/startup.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "login/login.h"
#include "ssl/ssl.h"

namespace {


}  // namespace

const OptionRow input_options_rows[] = {
    flag("-allinput", &all_input, 1),
    flag("-input_eagerly", &handle_events_eagerly, 1),
    flag("-nodragging", &show_dragging, 0),
    flag("-nocursorshape", &cursor_shape_updates, 0),
};
const OptionSection input_options = {input_options_rows, sizeof input_options_rows / sizeof input_options_rows[0]};
