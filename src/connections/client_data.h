// The record the program hangs on each viewer's library client record
// (clientData) lives with the viewer lifecycle.
#pragma once

#include "connections/connections.h"
