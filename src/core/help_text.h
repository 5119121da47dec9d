// Help, licence and warning texts.
#pragma once

// The banner shown when the server starts without any password.
void nopassword_warning_msg(int localhost);
