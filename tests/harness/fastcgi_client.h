// A small FastCGI client: how a web server hands one request to a responder
// (FastCGI 1.0, the responder role), for running the program in its
// FastCGI mode.
#ifndef TESSIVO_TESTS_FASTCGI_CLIENT_H
#define TESSIVO_TESTS_FASTCGI_CLIENT_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace harness {

// Whether the tests run the program as a FastCGI responder: the environment
// variable TESSIVO_TEST_MODE is "fastcgi" (CTest sets it for the second
// registration of the end-to-end and documentation tests).
bool fastcgi_mode();

struct FastCgiReply {
    std::string output; // the FCGI_STDOUT stream
    std::string errors; // the FCGI_STDERR stream
    bool ended = false; // FCGI_END_REQUEST came
    unsigned app_status = 0;
    bool complete = false; // ended with FCGI_REQUEST_COMPLETE
};

// A listening socket at path, ready to be a responder's standard input.
int fastcgi_listen(const std::string &path);

// Sends one request to the responder listening at path and reads its reply
// until the responder closes the connection; the body goes in FCGI_STDIN
// records while the reply is read, so a responder that stops reading cannot
// stall the exchange. close_after, when given, closes the connection once
// that many bytes of the reply have arrived, as a client that goes away.
// Without end_body the body's stream is never ended, as by a client that
// holds its body open.
FastCgiReply fastcgi_exchange(const std::string &path, const std::map<std::string, std::string> &params,
                              const std::string &body, std::optional<std::size_t> close_after = std::nullopt,
                              bool end_body = true);

// A connection that the server keeps for request after request, telling
// the responder so (FCGI_KEEP_CONN), as nginx does with fastcgi_keep_conn.
class FastCgiConnection {
public:
    explicit FastCgiConnection(const std::string &path);
    ~FastCgiConnection();
    FastCgiConnection(const FastCgiConnection &) = delete;
    FastCgiConnection &operator=(const FastCgiConnection &) = delete;

    // One request; its reply ends with FCGI_END_REQUEST. Once the responder
    // has closed the connection, the reply is empty.
    FastCgiReply exchange(const std::map<std::string, std::string> &params, const std::string &body);
    bool open() const { return open_; }

private:
    int fd_;
    bool open_ = true;
};

} // namespace harness

#endif
