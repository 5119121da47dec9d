// Tracking of the connected viewers.
#include <rfb/rfb.h>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "input/settings.h"

namespace {

// Counts the viewers of the screen, and those in normal protocol state.
void count_clients(int *all, int *normal) {
    *all = *normal = 0;
    if (!screen) return;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        ++*all;
        if (cl->state == rfbClientRec::RFB_NORMAL) ++*normal;
    }
    rfbReleaseClientIterator(it);
}

}  // namespace

void check_new_clients() {
    int all = 0, normal = 0;
    count_clients(&all, &normal);
    if (all > client_count) {
        clients_served += all - client_count;
        last_new_client = last_client = dnow();
        // A new viewer counts as activity: the screen is not idle for it.
        last_input = last_event = time(nullptr);
    }
    client_count = all;
    client_normal_count = normal;
}

int all_clients_initialized() {
    int all = 0, normal = 0;
    count_clients(&all, &normal);
    return all == normal;
}
