// The extra listeners (IPv6, Unix-domain) polled from the event pumps.
#include "connections/connections.h"

void check_ipv6_listen(long) {}
void check_unix_sock(long) {}
