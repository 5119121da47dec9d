// Remote-control keywords: client-side cache, wireframe and scroll detection.

#include "control/remote_keywords.h"

const KeywordGroup motion_keywords = {nullptr, 0};
