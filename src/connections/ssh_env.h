// Whether this process was started from an SSH session.
#pragma once

// 1 when SSH_CONNECTION (or SSH_CLIENT) names a real remote peer, else 0.
int have_ssh_env();
