// A LibVNCClient viewer for the -unixpw login screen: it stays connected,
// types on the prompt and reads back the text the server drew into the
// picture, cell by cell.
#pragma once

#include <cstdint>
#include <string>

#include "login/login_text.h"
#include "support/server_messages.h"

class LoginViewer {
public:
    // Connects to 127.0.0.1:port in the server's 32-bit format (red in bits
    // 16-23) with raw updates, so that every pixel arrives as drawn.
    // follow_resize: take the server's size changes (the picture follows).
    explicit LoginViewer(int port, const std::string &password = "", bool follow_resize = false);
    ~LoginViewer();
    LoginViewer(const LoginViewer &) = delete;
    LoginViewer &operator=(const LoginViewer &) = delete;

    bool ok() const { return cl_ != nullptr; }
    int width() const { return cl_->width; }
    int height() const { return cl_->height; }
    uint32_t at(int x, int y) const;   // 0xRRGGBB in the viewer's copy

    bool key(uint32_t keysym, bool down);
    void tap(uint32_t keysym);            // press and release
    void type(const std::string &text);   // one tap per character

    // The text of cells glyphs whose cells end on row y - 1, from x: ' ' for
    // a blank cell, '?' for a cell that is no printable glyph.
    std::string cells(LoginFont font, int x, int y, int count) const;
    // The prompt's row r (16 pixels each below the first "login: "), blanks
    // at the end dropped.
    std::string prompt_row(int r, int count = 40) const;

    // Handles server messages until pred() holds (met), the time is up or
    // the connection is lost.
    template <class Pred> PumpEnd pump(Pred pred, double seconds) {
        return lost_ ? PumpEnd::lost : note(pump_server(cl_, pred, seconds, 50000));
    }
    // Waits (bounded) until the prompt row reads text.
    bool wait_row(int r, const std::string &text, double seconds = 15.0);
    // Waits (bounded) for the server to close the connection.
    bool wait_closed(double seconds);
    bool lost() const { return lost_; }

private:
    PumpEnd note(PumpEnd e) {
        if (e == PumpEnd::lost) lost_ = true;
        return e;
    }
    rfbClient *cl_ = nullptr;
    bool lost_ = false;
    std::string password_;
};
