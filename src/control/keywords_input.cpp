// Remote-control keywords: input handling, grabs, injected events and window queries.

#include "control/remote_keywords.h"

const KeywordGroup input_keywords = {nullptr, 0};
