// A viewer that stays connected for clipboard and chat exchanges.
#pragma once

#include <string>
#include <vector>

// A viewer that stays connected: it sends clipboard text and UltraVNC text
// chat messages and records the clipboard texts and chat messages the
// server sends it. Every wait is bounded.
struct ChatMessage {
    int value;          // text length, or -1 open, -2 close, -3 finished
    std::string text;
};

class ChatSession {
public:
    explicit ChatSession(int port, double seconds = 10.0, const std::string &password = "");
    ~ChatSession();
    ChatSession(const ChatSession &) = delete;
    ChatSession &operator=(const ChatSession &) = delete;

    bool ok() const { return client_ != nullptr && !lost_; }
    bool lost() const { return lost_; }
    bool send_cut_text(const std::string &text);
    // One TextChat message: value is the text length or an open, close or
    // finished code (-1, -2, -3).
    bool send_chat(int value, const std::string &text = "");
    // Handles server messages until done() holds or seconds pass; false on
    // time-out or a lost connection.
    template <class Done>
    bool pump_until(Done done, double seconds) {
        for (int n = static_cast<int>(seconds * 10) + 1; n > 0 && !done(); n--) {
            if (!pump(0.1)) return done();
        }
        return done();
    }
    // Handles messages for the given time; false when the connection is lost.
    bool pump(double seconds);
    const std::vector<std::string> &cut_texts() const { return cut_texts_; }
    const std::vector<ChatMessage> &chats() const { return chats_; }

private:
    static void got_cut_text(struct _rfbClient *cl, const char *text, int len);
    static void got_chat(struct _rfbClient *cl, int value, char *text);
    struct _rfbClient *client_ = nullptr;
    bool lost_ = false;
    std::string password_;
    std::vector<std::string> cut_texts_;
    std::vector<ChatMessage> chats_;
};
