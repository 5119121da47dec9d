/*
 * Plays the client in the RFB opening exchange. The two transfer loops carry on after short reads
 * and writes, and rfb_handshake calls them in the strict order of the protocol, returning at the
 * first step that fails with its name in failed_step.
 */
#include "support/rfb_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

bool read_exactly(int sock, void *buf, size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n) {
        ssize_t r = read(sock, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool send_all(int sock, const void *buf, size_t n) {
    const auto *p = static_cast<const unsigned char *>(buf);
    while (n > 0) {
        ssize_t w = send(sock, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

RfbInit rfb_handshake(int sock) {
    RfbInit out;
    auto fail = [&](const char *why) {
        out.failed_step = why;
        return out;
    };
    char version[12];
    if (!read_exactly(sock, version, 12) || !send_all(sock, "RFB 003.008\n", 12)) return fail("version");
    unsigned char ntypes = 0;
    if (!read_exactly(sock, &ntypes, 1) || ntypes == 0) return fail("security types");
    std::vector<unsigned char> types(ntypes);
    // The list must be read in full even though its content is not used, or its bytes would be
    // taken for the security result.
    if (!read_exactly(sock, types.data(), ntypes)) return fail("security types");
    unsigned char none = 1, result[4];
    if (!send_all(sock, &none, 1) || !read_exactly(sock, result, 4) || result[3] != 0)
        return fail("security result");
    unsigned char shared = 1, init[24];
    if (!send_all(sock, &shared, 1) || !read_exactly(sock, init, 24)) return fail("server init");
    // Numbers arrive high byte first: 0x04 0x00 gives 1024.
    out.width = init[0] << 8 | init[1];
    out.height = init[2] << 8 | init[3];
    // The cast keeps the shift by 24 unsigned, so a high top byte cannot reach a sign bit.
    uint32_t name_len = static_cast<uint32_t>(init[20]) << 24 | init[21] << 16 | init[22] << 8 | init[23];
    std::vector<char> name(name_len);
    if (name_len && !read_exactly(sock, name.data(), name_len)) return fail("desktop name");
    return out;
}
