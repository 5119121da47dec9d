// Option words: polling, performance, window motion and caching.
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

void opt_xdamage(OptionCall &) { use_xdamage++; }


}  // namespace

const OptionRow polling_options_rows[] = {
    call("-wait", Takes::Req, [](OptionCall &c) { waitms = lenient_int(c.value); c.st.got_wait = 1; }),
    call("-defer", Takes::Req, [](OptionCall &c) { defer_update = lenient_int(c.value); c.st.got_defer = 1; }),
    call("-deferupdate", Takes::None, [](OptionCall &c) { c.st.got_deferupdate = 1; }, true),
    req_int("-setdefer", &set_defer),
    req_int("-extra_fbur", &extra_fbur),
    req_dbl("-wait_ui", &wait_ui),
    flag("-nowait_bog", &wait_bog, 0),
    flag("-threads", &use_threads, 1),
    flag("-nothreads", &use_threads, 0),
    call("-xdamage", Takes::None, opt_xdamage),
    flag("-noxdamage", &use_xdamage, 0),
};
const OptionSection polling_options = {polling_options_rows, sizeof polling_options_rows / sizeof polling_options_rows[0]};
