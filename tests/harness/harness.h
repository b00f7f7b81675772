// End-to-end harness: a private system bus, a scriptable fake of the
// device-information service, group databases through nss_wrapper, and the
// built program run as a web server runs a CGI child.
#ifndef TESSIVO_TESTS_HARNESS_H
#define TESSIVO_TESTS_HARNESS_H

#include <gio/gio.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace harness {

std::string make_temp_dir();

// A dbus-daemon of type system on a socket in a temporary directory.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    const std::string &address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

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

struct Call {
    std::string interface;
    std::string member;
    std::string arguments; // GVariant text of the call's body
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

enum class Caller {
    Anonymous,        // both groups exist, neither is the effective group
    Operator,         // operator is the effective group, admin exists
    Admin,            // admin is the effective group, operator exists
    NoAccessGroups,   // neither group exists
    Supplementary,    // admin is only a supplementary group (needs root)
};
const char *caller_name(Caller caller);

struct LogLine {
    int priority; // syslog priority without the facility
    std::string ident;
    std::string message;
};

struct CgiResult {
    std::string output;
    std::string errors;
    int exit_status = -1;    // -1 when killed by a signal
    int signal = 0;
    long long stdin_consumed = 0;
    std::vector<LogLine> log;
};

struct CgiRequest {
    std::map<std::string, std::string> environment; // CGI variables
    std::string body;                                // standard input
    Caller caller = Caller::Anonymous;
    std::string bus_address;                         // empty: a socket nobody listens on
};

// The log as "<syslog priority> <message>" lines.
std::vector<std::string> log_lines(const CgiResult &result);

// A POST with the body and a matching CONTENT_LENGTH.
CgiRequest post(const std::string &body, Caller caller = Caller::Anonymous);

// Runs the program; TESSIVO_TEST_WRAPPER, when set, is a command line that
// the program runs under (for example valgrind with its options).
CgiResult run_cgi(const CgiRequest &request, const std::string &program = TESSIVO_CGI_PATH);

// The JSON reply as the program writes it: header, blank line, document.
std::string json_reply(const std::string &document);
extern const char UNAUTHORIZED[];
extern const char UNAUTHORIZED_WITH_BODY[];
extern const char FALLBACK[];

} // namespace harness

#endif
