// A small FastCGI client: how a web server hands one request to a responder
// (FastCGI 1.0, the responder role), for running the program in its
// FastCGI mode, and the pieces of one for clients that send what no server
// would.
#ifndef TESSIVO_TESTS_FASTCGI_CLIENT_H
#define TESSIVO_TESTS_FASTCGI_CLIENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// Whether the tests run the program as a FastCGI responder: the environment
// variable TESSIVO_TEST_MODE is "fastcgi" (CTest sets it for the second
// registration of the end-to-end and documentation tests).
bool fastcgi_mode();

// Record types and values of FastCGI 1.0, written apart from the program's
// own so that a wrong value there shows as a fault here.
namespace fcgi {
enum Type : std::uint8_t {
    BEGIN_REQUEST = 1,
    ABORT_REQUEST = 2,
    END_REQUEST = 3,
    PARAMS = 4,
    STDIN = 5,
    STDOUT = 6,
    STDERR = 7,
    DATA = 8,
    GET_VALUES = 9,
    GET_VALUES_RESULT = 10,
    UNKNOWN_TYPE = 11,
};
constexpr std::uint16_t RESPONDER = 1;
constexpr std::uint16_t AUTHORIZER = 2;
constexpr std::uint8_t KEEP_CONN = 1;
enum ProtocolStatus : std::uint8_t { REQUEST_COMPLETE = 0, CANT_MPX_CONN = 1, OVERLOADED = 2, UNKNOWN_ROLE = 3 };
} // namespace fcgi

struct FastCgiRecord {
    std::uint8_t version;
    std::uint8_t type;
    std::uint16_t id;
    std::string content;
};

struct FastCgiReply {
    std::string output;  // the FCGI_STDOUT stream
    std::string errors;  // the FCGI_STDERR stream, and what the client found wrong with the records
    bool ended = false;  // FCGI_END_REQUEST came
    unsigned app_status = 0;
    unsigned protocol_status = 0;
    bool complete = false; // ended with FCGI_REQUEST_COMPLETE
    bool reset = false;    // the connection ended with a reset (ECONNRESET), not an end of stream
    std::vector<FastCgiRecord> records; // every record, in order
};

// Records as a client sends them: one record (padding bytes of zeros), a
// stream of records ended by the empty one, BEGIN_REQUEST, the name-value
// pairs of FCGI_PARAMS or FCGI_GET_VALUES, and a whole request.
std::string fastcgi_record(std::uint8_t type, std::uint16_t id, const std::string &content,
                           std::uint8_t padding = 0, std::uint8_t version = 1);
std::string fastcgi_stream(std::uint8_t type, std::uint16_t id, const std::string &content, bool end = true);
std::string fastcgi_begin(std::uint16_t id, std::uint16_t role = fcgi::RESPONDER, std::uint8_t flags = 0,
                          std::uint8_t padding = 0);
std::string fastcgi_pairs(const std::map<std::string, std::string> &pairs);
std::string fastcgi_request(const std::map<std::string, std::string> &params, const std::string &body,
                            std::uint8_t flags = 0, std::uint16_t id = 1, bool end_body = true);

// The records of bytes a responder sent, checked: a record of another
// version, or (with id) of another request id than the request's or the
// management id, is reported in errors.
FastCgiReply fastcgi_parse(const std::string &bytes, std::optional<std::uint16_t> id = 1);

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

// A connection driven byte by byte, for what a hostile client sends.
class RawFastCgi {
public:
    explicit RawFastCgi(const std::string &path);
    ~RawFastCgi();
    RawFastCgi(const RawFastCgi &) = delete;
    RawFastCgi &operator=(const RawFastCgi &) = delete;

    // Sends all of bytes; false when the responder no longer takes them
    // (EPIPE or a reset).
    bool send(const std::string &bytes);
    // Sends bytes until the responder has taken none for stall; how many it
    // took.
    std::size_t send_until_stalled(const std::string &bytes, std::chrono::milliseconds stall);
    // Reads until the responder closes the connection or wait has passed;
    // true when it closed, false when it is still open then.
    bool read_until_closed(std::chrono::milliseconds wait);
    // What came so far (checked as fastcgi_parse does, for request id id).
    FastCgiReply reply(std::optional<std::uint16_t> id = 1) const;
    bool closed() const { return closed_; }
    void close_now();

private:
    int fd_;
    std::string received_;
    bool closed_ = false;
    bool reset_ = false;
};

} // namespace harness

#endif
