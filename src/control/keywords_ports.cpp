// Remote-control keywords: ports and web service, debug levels, console settings, passwords and tray.

#include "control/remote_keywords.h"

const KeywordGroup ports_keywords = {nullptr, 0};
