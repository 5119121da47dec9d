// The HTTP port that serves the viewer applet.
#include "connections/connections.h"

// No viewer applet directory ships with this build, so there is nothing for
// an HTTP port to serve.
int check_httpdir() { return 0; }
void http_connections(int) {}
