// Remote-control keywords: viewers, sharing and access.

#include "control/remote_keywords.h"

const KeywordGroup viewers_keywords = {nullptr, 0};
