// A scriptable fake of the device-information service: owns its name on a
// private bus, answers as told and records every call it gets.
#ifndef TESSIVO_TESTS_FAKE_SERVICE_H
#define TESSIVO_TESTS_FAKE_SERVICE_H

#include <gio/gio.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

// What the fake answers to one kind of call.
struct Answer {
    enum Kind { Value, Error, Silence, Disconnect } kind = Value;
    std::string body;    // GVariant text of the reply's tuple, for Value
    GVariant *raw = nullptr; // or the tuple itself (owned), for large answers
    std::string error_name;
    std::string error_message;
    // Sent this long after the call came, without holding up other calls.
    int delay_ms = 0;
    // Each "#" of body becomes the number of the call among the service's
    // calls of this kind, counted as they come: 1, 2, ...
    bool numbered = false;

    static Answer value(std::string gvariant_text);
    static Answer tuple(GVariant *owned_tuple);
    static Answer error(std::string name, std::string message);
    static Answer silence();
    static Answer disconnect();
    // Answers (value or error) after delay_ms.
    Answer later(int delay_ms) const;
    // A value whose "#" are the call's number.
    static Answer stamped(std::string gvariant_text);
};

// Call lines as FakeService::call_lines() gives them.
using CallLines = std::vector<std::string>;

struct Call {
    std::string interface;
    std::string member;
    std::string arguments; // GVariant text of the call's body
    std::string sender;    // the caller's unique bus name
};

// Owns com.orvane.Tessivo1 on a bus and answers GetAll, Get and the
// AllowAnonymous property read as scripted. Unscripted calls get an
// UnknownMethod error.
class FakeService {
public:
    explicit FakeService(const std::string &bus_address);
    ~FakeService();
    FakeService(const FakeService &) = delete;
    FakeService &operator=(const FakeService &) = delete;

    // key: "GetAll", "Get" or "AllowAnonymous".
    void answer(const std::string &key, Answer answer);
    void reset();
    std::vector<Call> calls();
    // The calls as "<interface>.<member> <arguments>", in the order received.
    std::vector<std::string> call_lines();

private:
    static GDBusMessage *filter(GDBusConnection *, GDBusMessage *, gboolean incoming, gpointer self);
    void handle(GDBusMessage *message);
    void connect();

    std::string address_;
    GDBusConnection *connection_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<Call> calls_;
    std::map<std::string, std::size_t> counted_; // calls of each key, for stamps
    std::vector<std::thread> delayed_;           // answers sent later
};

} // namespace harness

#endif
