// The mirrored-server backend's testable pieces: the geometry's size,
// rectangle clipping, cursor pixel conversion, the listen address and the
// password value.
#pragma once

#include <cstdint>
#include <string>

// Turns the "vnc:..." source into a raw-framebuffer source string (the caller owns
// it) and stores the address of the mirrored picture through raw_fb_addr.
char *vnc_reflect_guess(char *spec, char **raw_fb_addr);

// Bytes of the mirrored picture that a raw-framebuffer geometry
// ("WxHxB[-BPL][:R/G/B][+OFFSET]") reads; -1 when it is not one.
long long reflect_geometry_bytes(const std::string &geom, bool packed24);

struct ReflectCopy {
    int src_x, src_y, w, h, dest_x, dest_y;
};
// Cuts a CopyRect down to the part whose source and destination both lie
// inside a width x height picture; false when nothing is left.
bool clip_reflect_copy(ReflectCopy &c, int width, int height);

// A cursor pixel in the mirrored server's format as 0xAARRGGBB.
uint32_t reflect_cursor_pixel(uint32_t v, int rmax, int rshift, int gmax, int gshift, int bmax,
                              int bshift, bool opaque);

// "listen[nofork][:[ADDRESS:]PORT]": the address is empty unless given.
struct ReflectListen {
    bool nofork = false;
    int port = 5500;
    std::string address;
};
ReflectListen parse_reflect_listen(const std::string &host);

// The password a TAVELO_REFLECT_PASSWORD value stands for: ask when the
// value is empty, ok false when nothing usable could be read.
struct ReflectPassword {
    bool ok = false;
    bool ask = false;
    std::string password;
};
ReflectPassword reflect_password_from(const std::string &value);
