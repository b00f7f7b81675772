// A scriptable fake of the device-information service: owns its name on a
// private bus, answers as told and records every call it gets.
#ifndef TESSIVO_TESTS_FAKE_SERVICE_H
#define TESSIVO_TESTS_FAKE_SERVICE_H

#include <gio/gio.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace harness {

// What the fake answers to one kind of call.
struct Answer {
    enum Kind { Value, Error, Silence, Disconnect } kind = Value;
    std::string body;    // GVariant text of the reply's tuple, for Value
    GVariant *raw = nullptr; // or the tuple itself (owned), for large answers
    std::string error_name;
    std::string error_message;

    static Answer value(std::string gvariant_text);
    static Answer tuple(GVariant *owned_tuple);
    static Answer error(std::string name, std::string message);
    static Answer silence();
    static Answer disconnect();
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
};

} // namespace harness

#endif
