// Remote-control keywords: key remapping, bell, selection, cursor and pointer.

#include "control/remote_keywords.h"

const KeywordGroup cursor_keywords = {nullptr, 0};
