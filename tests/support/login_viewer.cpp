/*
 * Logs in, sends keys and turns pixels of the received picture back into text by comparing cells
 * with the font tables. The picture changes only while messages are pumped, so typed text can be
 * read only after a pump such as wait_row(). Once a pump reports the connection lost, keys are no
 * longer sent.
 */
#include "support/login_viewer.h"
#include "support/client_logs.h"

#include <csignal>
#include <cstring>

#include "framebuffer/text_console.h"

namespace {

const int kTag = 0x1091;

char *give_password(rfbClient *cl) {
    auto *p = static_cast<std::string *>(rfbClientGetClientData(cl, (void *)&kTag));
    return strdup(p ? p->c_str() : "");
}

}  // namespace

LoginViewer::LoginViewer(int port, const std::string &password, bool follow_resize) : password_(password) {
    // Writing to a connection the server has closed would otherwise end the whole test process.
    signal(SIGPIPE, SIG_IGN);
    quiet_client_logs();
    cl_ = rfbGetClient(8, 3, 4);
    cl_->format.redShift = 16;
    cl_->format.greenShift = 8;
    cl_->format.blueShift = 0;
    cl_->appData.encodingsString = "raw";
    cl_->appData.useRemoteCursor = TRUE;
    cl_->serverHost = strdup("127.0.0.1");
    cl_->serverPort = port;
    cl_->canHandleNewFBSize = follow_resize ? TRUE : FALSE;
    rfbClientSetClientData(cl_, (void *)&kTag, &password_);
    cl_->GetPassword = give_password;
    // rfbInitClient frees the client when it fails.
    if (!rfbInitClient(cl_, nullptr, nullptr)) cl_ = nullptr;
}

LoginViewer::~LoginViewer() {
    if (cl_) rfbClientCleanup(cl_);
}

uint32_t LoginViewer::at(int x, int y) const {
    return reinterpret_cast<const uint32_t *>(cl_->frameBuffer)[static_cast<size_t>(y) * cl_->width + x] &
           0xffffff;
}

bool LoginViewer::key(uint32_t keysym, bool down) {
    return cl_ && !lost_ && SendKeyEvent(cl_, keysym, down ? TRUE : FALSE);
}

void LoginViewer::tap(uint32_t keysym) {
    key(keysym, true);
    key(keysym, false);
}

void LoginViewer::type(const std::string &text) {
    // The cast keeps bytes above 0x7f from becoming huge keysyms through sign extension.
    for (char c : text) tap(static_cast<unsigned char>(c));
}

std::string LoginViewer::cells(LoginFont font, int x, int y, int count) const {
    const bool small = font == LoginFont::small6x13;
    const int w = small ? 6 : 8, h = small ? 13 : 16;
    const unsigned char *glyphs = small ? login_font_6x13 : text_font_8x16;
    std::string out;
    for (int k = 0; k < count; k++) {
        int x0 = x + k * w;
        // A cell that leaves the picture ends the reading, so the result can be shorter than
        // count.
        if (x0 < 0 || x0 + w > width() || y - h < 0 || y > height()) break;
        unsigned char rows[16] = {};
        for (int r = 0; r < h; r++)
            for (int b = 0; b < w; b++)
                if (at(x0 + b, y - h + r)) rows[r] |= 0x80 >> b;
        char got = '?';
        for (int c = 0x20; c < 0x7f && got == '?'; c++)
            if (!memcmp(rows, glyphs + c * h, h)) got = static_cast<char>(c);
        out += got;
    }
    return out;
}

// In a 1024x768 picture x0 is 512 - 56 = 456 and y0 is 219, so row 1 is read from the 16 pixel
// rows that end at 234.
std::string LoginViewer::prompt_row(int r, int count) const {
    int x0 = width() / 2 - 7 * 8;
    if (x0 < 0) x0 = 0;
    int y0 = static_cast<int>(height() / 3.5);
    std::string s = cells(LoginFont::large8x16, x0, y0 + 16 * r, count);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool LoginViewer::wait_row(int r, const std::string &text, double seconds) {
    return ok() && pump([&] { return prompt_row(r) == text; }, seconds) == PumpEnd::met;
}

bool LoginViewer::wait_closed(double seconds) {
    if (!ok()) return true;
    // The predicate never holds, so only a lost connection or the time limit ends the pump.
    return pump([] { return false; }, seconds) == PumpEnd::lost;
}
