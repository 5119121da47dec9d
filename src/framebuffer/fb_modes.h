// Framebuffer modes: -nofb's blank framebuffer, releasing framebuffers,
// the indexed colour maps, -padgeom, and quiescing -threads senders.
#pragma once

#include <rfb/rfb.h>

#include <cstddef>
#include <cstdint>
#include <vector>

void nofb_hook(rfbClientPtr cl);
// Bytes of the -nofb blank buffer: the display's own size, or what the
// library serves (height x padded row) when that is larger.
size_t nofb_buffer_size(int w, int h, int bits, int served_h, int padded_width);
void free_old_fb();

// 256 red, green, blue triples (16 bits each) of the two indexed maps.
std::vector<uint16_t> greyscale_table();
std::vector<uint16_t> hi240_table();
void set_greyscale_colormap();
void set_hi240_colormap();
void unset_colormap();
int set_colormap(int reset);

const char *lcs(rfbClientPtr cl);
int lock_client_sends(int lock);
// Bytes a client must have sent in settle round `round` not to count as stuck.
int stuck_threshold_bytes(int round, int bits_per_pixel, int w, int h);
void settle_clients(int before);

// Under -threads a framebuffer rebuild holds this gate; a viewer arriving
// meanwhile waits in wait_for_new_fb until the rebuild is complete.
void new_fb_rebuild_begin();
void new_fb_rebuild_end();
void wait_for_new_fb();

// "WxH" -> absolute values, each at least 5; false when it does not parse.
bool parse_pad_geometry(const char *geometry, int *w, int *h);
void install_padded_fb(char *geometry);
