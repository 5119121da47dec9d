// Remote-control keywords: timing, power saving, chat, polling and the capture source.

#include "control/remote_keywords.h"

const KeywordGroup timing_keywords = {nullptr, 0};
