// Remote-control keywords: capture, screen shape and keyboard.

#include "control/remote_keywords.h"

const KeywordGroup capture_keywords = {nullptr, 0};
