// Checks of a Unix user name and password: su on a pseudo-terminal, the
// password database with crypt, or an external command.

#include "login/login.h"

int su_verify(char *user, char *pass, char *cmd, char *rbuf, int *rbuf_l, int nodisplay) {
    // Refused until the pseudo-terminal conversation with su is in place.
    return 0;
}

int cmd_verify(char *user, char *pass) {
    // Refused until -unixpw_cmd commands can be run with their environment.
    return 0;
}

int crypt_verify(char *user, char *pass) {
    // Refused until the password database check is in place.
    return 0;
}

int unixpw_verify(char *user, char *pass) {
    // No check is in place yet: every login is refused.
    return 0;
}
