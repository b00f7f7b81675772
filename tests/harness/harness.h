// End-to-end harness: a private system bus, a scriptable fake of the
// device-information service, group databases through nss_wrapper, and the
// built program run as a web server runs a CGI child. Everything it starts
// or writes goes when its owner goes.
#ifndef TESSIVO_TESTS_HARNESS_H
#define TESSIVO_TESTS_HARNESS_H

#include "bus.h"
#include "fake_service.h"
#include "fastcgi_client.h"
#include "files.h"
#include "process.h"
#include "replies.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace harness {

enum class Caller {
    Anonymous,         // both groups exist, neither is the effective group
    Operator,          // operator is the effective group, admin exists
    Admin,             // admin is the effective group, operator exists
    NoAccessGroups,    // neither group exists
    Supplementary,     // admin is only a supplementary group (needs root)
    RealGroupOperator, // operator is the real group, not the effective one (needs root)
    EffectiveGroupOperator, // operator is the effective group, the real one is plain (needs root)
};
const char *caller_name(Caller caller);
// Whether run_cgi can set up the caller only as root.
bool caller_needs_root(Caller caller);

struct LogLine {
    int facility; // syslog facility, as a LOG_ value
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
    // With Input::HeldUntilTaken: the program's open descriptors once it
    // had taken the body, as open_descriptors() gives them.
    std::map<int, std::string> descriptors;
};

// How standard input reaches the program: a file with the body, or a pipe
// with the body in it whose write end the harness holds open until the
// program ends, or whose write end is leaked into the program (as a server
// that starts children from several threads leaks it) at
// leaked_descriptor(), or whose write end the harness closes once the
// program has taken the body, noting its open descriptors first (so the
// program waits there only for a body without CONTENT_LENGTH).
enum class Input { File, HeldOpen, WriterLeaked, HeldUntilTaken };

// What the program is started with besides the request; the defaults are
// what a web server gives it.
struct Start {
    Input input = Input::File;
    std::vector<int> closed;   // of the standard descriptors
    int inherited_files = 0;   // descriptors open on /dev/null above standard error
    int descriptor_limit = 0;  // soft RLIMIT_NOFILE; 0: as inherited
    bool without_proc = false; // /proc hidden, in a mount namespace (needs root)
    bool reader_gone = false;  // the reader of the reply closes its end before a byte comes
    bool pipe_leaked = false;  // the read end of a pipe at leaked_descriptor(), the harness
                               // holding its write end (also for a responder)
    bool own_root = false;     // in a root directory of its own, as a caller whose groups
                               // differ runs: no /dev there (needs root)
};

// Where a leaked pipe's end is put: Input::WriterLeaked, Start::pipe_leaked.
int leaked_descriptor(const Start &start);

struct CgiRequest {
    std::map<std::string, std::string> environment; // CGI variables
    std::string body;                                // standard input
    Caller caller = Caller::Anonymous;
    std::string bus_address;                         // empty: a socket nobody listens on
    Start start;
};

// The log as "<syslog priority> <message>" lines; a line that is not of the
// facility LOG_USER starts with "facility <value>: ".
std::vector<std::string> log_lines(const CgiResult &result);

// A POST with the body and a matching CONTENT_LENGTH.
CgiRequest post(const std::string &body, Caller caller = Caller::Anonymous);

// Runs the program; TESSIVO_TEST_WRAPPER, when set, is a command line that
// the program runs under (for example valgrind with its options). In the
// FastCGI mode (fastcgi_mode()) the request goes to a responder of its own,
// which is then sent SIGTERM: the exit status is the responder's once the
// request was answered with the application status 0, and stdin_consumed
// is -1.
CgiResult run_cgi(const CgiRequest &request, const std::string &program = TESSIVO_CGI_PATH);
// The CGI run whatever the mode: the one-shot reply to compare a
// responder's with.
CgiResult run_cgi_child(const CgiRequest &request, const std::string &program = TESSIVO_CGI_PATH);

// The program as a FastCGI responder on a socket of its own, for the caller
// and the bus of setup; killed when it goes unless stopped before.
class Responder {
public:
    explicit Responder(const CgiRequest &setup, const std::string &program = TESSIVO_CGI_PATH);
    ~Responder();
    Responder(const Responder &) = delete;
    Responder &operator=(const Responder &) = delete;

    // One request: the reply, the application status as exit status (-1
    // without a complete end) and the log lines it wrote. close_after: see
    // fastcgi_exchange; a request whose start has reader_gone closes at once.
    CgiResult send(const CgiRequest &request, std::optional<std::size_t> close_after = std::nullopt);
    // Sends the signal and waits for the end: exit status or signal, standard
    // error and the log written since the last request.
    CgiResult stop(int signal);
    pid_t pid() const;
    // Where it listens, for a connection of the test's own.
    const std::string &socket_path() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Where a case puts the service: a private bus with the fake service on it,
// a bus without it, or no bus at all.
enum class Bus { WithService, WithoutService, None };

// The bus and the fake service a case asks for, while it lives: the one bus
// fixture of the end-to-end tests.
class ServiceSetting {
public:
    explicit ServiceSetting(Bus bus);
    // Null without a service.
    FakeService *service() const { return service_.get(); }
    // Empty without a bus.
    std::string bus_address() const;
    // A POST to the program that finds this bus; without one, a socket
    // nobody listens on.
    CgiRequest post(const std::string &body, Caller caller) const;
    // What the fake service got; nothing without a service to see calls.
    std::optional<CallLines> calls() const;

private:
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<FakeService> service_;
};

} // namespace harness

#endif
