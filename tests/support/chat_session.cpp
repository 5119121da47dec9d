// A viewer that stays connected for clipboard and chat exchanges.
#include "support/chat_session.h"
#include "support/client_logs.h"
#include "support/server_messages.h"

#include <arpa/inet.h>
#include <rfb/rfbclient.h>

#include <chrono>
#include <cstring>

namespace {

// Only the address of this constant counts: libvncclient looks up client data by tag pointer, so
// each stored item needs a tag object of its own.
const int kTag = 0x7a7f;

}  // namespace

namespace {

const int kSessionTag = 0x5e55;

// Returns a heap copy because libvncclient frees the password after use; a client without a stored
// entry gives an empty string.
char *session_password(rfbClient *cl) {
    auto *pw = static_cast<std::string *>(rfbClientGetClientData(cl, (void *)&kTag));
    return strdup(pw ? pw->c_str() : "");
}

}  // namespace

ChatSession::ChatSession(int port, double seconds, const std::string &password)
    : password_(password) {
    quiet_client_logs();
    rfbClient *cl = rfbGetClient(8, 3, 4);
    // Client data and callbacks go in before rfbInitClient, since the password is asked for during
    // the handshake.
    rfbClientSetClientData(cl, (void *)&kSessionTag, this);
    rfbClientSetClientData(cl, (void *)&kTag, &password_);
    cl->GetPassword = session_password;
    cl->GotXCutText = got_cut_text;
    cl->HandleTextChat = got_chat;
    cl->serverHost = strdup("127.0.0.1");
    cl->serverPort = port;
    cl->canHandleNewFBSize = FALSE;
    cl->connectTimeout = static_cast<unsigned>(seconds);
    if (rfbInitClient(cl, nullptr, nullptr)) client_ = cl;   // freed by it on failure
}

ChatSession::~ChatSession() {
    if (client_) rfbClientCleanup(client_);
}

void ChatSession::got_cut_text(rfbClient *cl, const char *text, int len) {
    auto *s = static_cast<ChatSession *>(rfbClientGetClientData(cl, (void *)&kSessionTag));
    if (s) s->cut_texts_.emplace_back(text, static_cast<size_t>(len));
}

void ChatSession::got_chat(rfbClient *cl, int value, char *text) {
    auto *s = static_cast<ChatSession *>(rfbClientGetClientData(cl, (void *)&kSessionTag));
    if (!s) return;
    // A positive value is the text's length; a code such as -2 is stored with empty text.
    std::string t = text && value > 0 ? std::string(text, static_cast<size_t>(value)) : "";
    s->chats_.push_back({value, t});
}

bool ChatSession::send_cut_text(const std::string &text) {
    if (!ok()) return false;
    std::string copy = text;
    return SendClientCutText(client_, &copy[0], static_cast<int>(copy.size()));
}

bool ChatSession::send_chat(int value, const std::string &text) {
    if (!ok()) return false;
    rfbTextChatMsg tc;
    memset(&tc, 0, sizeof tc);
    tc.type = rfbTextChat;
    uint32_t v = static_cast<uint32_t>(value);
    // Codes travel as two's complement, so -1 becomes 0xffffffff. For text, value has to equal
    // text.size(), as the receiver takes that many bytes after the header.
    tc.length = htonl(v);
    std::string msg(reinterpret_cast<const char *>(&tc), sz_rfbTextChatMsg);
    if (value > 0) msg += text;
    return WriteToRFBServer(client_, msg.data(), static_cast<unsigned>(msg.size()));
}

bool ChatSession::pump(double seconds) {
    if (!ok()) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Runs at least once, and past the deadline while bytes are buffered: those have already left
    // the socket, so waiting on it would not reveal them.
    do {
        if (pump_server_message(client_, 50000) < 0) {
            // Never reset, so ok() stays false and later sends and pumps return at once.
            lost_ = true;
            return false;
        }
    } while (std::chrono::steady_clock::now() < end || client_->buffered > 0);
    return true;
}
