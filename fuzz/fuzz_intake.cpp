// The CGI intake: REQUEST_METHOD, CONTENT_LENGTH and the body on standard
// input, as a web server hands them over.
// Input: a byte choosing REQUEST_METHOD, a byte choosing how CONTENT_LENGTH
// is made (absent, empty, the body's size, off by a byte's worth, or raw
// text from the input), the raw text's length and bytes, then the body.
#include "cgihelper.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr unsigned long BODY_MAX = CGI_REQUEST_BODY_MAX;
constexpr unsigned long DRAIN_MAX = CGI_REQUEST_DRAIN_MAX;
constexpr int POST = 2;

struct MethodChoice {
    const char *text; // null: REQUEST_METHOD absent
    int code;
};

const MethodChoice methods[] = {
    {"POST", 2},    {"GET", 1},     {"HEAD", 3},   {"PUT", 4},     {"DELETE", 5},
    {"OPTIONS", 6}, {"PATCH", 7},   {"TRACE", 8},  {"CONNECT", 9}, {nullptr, 0},
    {"", 0},        {"post", 0},    {"POST ", 0},  {" POST", 0},   {"POSTX", 0},
    {"P", 0},
};

[[noreturn]] void fail(const char *why, const std::string &length_text, const std::string &body)
{
    fprintf(stderr, "intake check failed: %s (CONTENT_LENGTH '%s', body of %zu bytes)\n", why,
            length_text.c_str(), body.size());
    abort();
}

// CONTENT_LENGTH as the reader must take it: absent or empty is no body,
// plain digits up to the cap a length, anything else a failure.
// What a read that does not keep the body drops: the announced length as far
// as there is input, at most the drain limit; nothing for malformed text.
unsigned long expected_drain(const std::optional<std::string> &text, size_t available)
{
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
        return 0;
    std::string digits = text->substr(std::min(text->find_first_not_of('0'), text->size()));
    unsigned long announced = digits.size() > 9 ? DRAIN_MAX : digits.empty() ? 0 : std::stoul(digits);
    return std::min({announced, static_cast<unsigned long>(available), DRAIN_MAX});
}

enum class Length { absent, valid, invalid };
Length expected_length(const std::optional<std::string> &text, unsigned long *length)
{
    if (!text || text->empty())
        return Length::absent;
    if (text->find_first_not_of("0123456789") != std::string::npos)
        return Length::invalid;
    std::string digits = text->substr(std::min(text->find_first_not_of('0'), text->size()));
    if (digits.size() > 7)
        return Length::invalid;
    *length = digits.empty() ? 0 : std::stoul(digits);
    return *length <= BODY_MAX ? Length::valid : Length::invalid;
}

// Raw CONTENT_LENGTH text from the input: a length byte, then the text.
std::string raw_length_text(const uint8_t *&data, size_t &size)
{
    if (size == 0)
        return std::string();
    std::size_t n = std::min<std::size_t>(data[0] % 24, size - 1);
    std::string raw(reinterpret_cast<const char *>(data + 1), n);
    data += n + 1;
    size -= n + 1;
    return raw.substr(0, raw.find('\0')); // an environment value ends at a NUL
}

cgi_request *previous_handle;
int input_fd = -1;

// setenv keeps every value it was ever given (a pointer from getenv may
// still be in use), so random CONTENT_LENGTH texts would pile up: the
// variables live in buffers of ours instead, handed over once with putenv.
char method_variable[32] = "REQUEST_METHOD=";
char length_variable[64] = "CONTENT_LENGTH=";

void set_variable(char *variable, std::size_t capacity, const char *value)
{
    char *equals = strchr(variable, '=');
    snprintf(equals + 1, capacity - static_cast<std::size_t>(equals + 1 - variable), "%s", value);
    putenv(variable);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    input_fd = memfd_create("fuzz-stdin", 0);
    if (input_fd < 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const MethodChoice &method = methods[data[0] % (sizeof methods / sizeof methods[0])];
    uint8_t length_mode = data[1];
    data += 2;
    size -= 2;
    std::optional<std::string> length;
    switch (length_mode % 6) {
    case 0:
        break;
    case 1:
        length = std::string();
        break;
    case 2:
        length = std::to_string(size);
        break;
    case 3: // more than there is, by the mode's high bits
        length = std::to_string(size + (length_mode >> 4));
        break;
    default:
        length = raw_length_text(data, size);
        break;
    }
    std::string body(reinterpret_cast<const char *>(data), size);

    if (method.text != nullptr)
        set_variable(method_variable, sizeof method_variable, method.text);
    else
        unsetenv("REQUEST_METHOD");
    if (length)
        set_variable(length_variable, sizeof length_variable, length->c_str());
    else
        unsetenv("CONTENT_LENGTH");

    if (ftruncate(input_fd, 0) != 0 || pwrite(input_fd, body.data(), body.size(), 0) !=
                                           static_cast<ssize_t>(body.size()) ||
        lseek(input_fd, 0, SEEK_SET) != 0 || dup2(input_fd, STDIN_FILENO) != STDIN_FILENO)
        abort();

    cgi_request *request = nullptr;
    int read_result = cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_POST);
    off_t consumed = lseek(input_fd, 0, SEEK_CUR);
    std::string shown = length ? *length : "(absent)";

    if (request == nullptr)
        fail("no handle", shown, body);
    if (previous_handle != nullptr && request != previous_handle)
        fail("the one request of the process was not reused", shown, body);
    previous_handle = request;
    if (cgi_request_get_method(request) != method.code)
        fail("wrong method code", shown, body);

    unsigned long expected = 0;
    Length kind = expected_length(length, &expected);
    bool refused = method.code != POST || kind == Length::invalid;
    if (kind == Length::absent) {
        if (consumed != 0)
            fail("read a body it had no business reading", shown, body);
    } else if (refused) {
        if (consumed < 0 || static_cast<unsigned long>(consumed) != expected_drain(length, body.size()))
            fail("did not drop exactly the announced body", shown, body);
    } else if (consumed < 0 || static_cast<unsigned long>(consumed) > expected) {
        fail("read past CONTENT_LENGTH", shown, body);
    }
    bool short_body = kind == Length::valid && body.size() < expected;
    if ((read_result == 0) != (!refused && !short_body))
        fail("read result is wrong", shown, body);

    if (read_result != 0) {
        if (cgi_request_get_data(request) != nullptr)
            fail("a failed read left data behind", shown, body);
        return 0;
    }
    bool has_nul = kind == Length::valid && memchr(body.data(), '\0', expected) != nullptr;
    int parse_result = cgi_request_parse(request);
    if ((parse_result == 0) == has_nul)
        fail("parse result is wrong", shown, body);
    const char *text = cgi_request_get_data(request);
    if (parse_result != 0 || kind == Length::absent) {
        if (text != nullptr)
            fail("data where there is none", shown, body);
        return 0;
    }
    if (text == nullptr || strlen(text) != expected || memcmp(text, body.data(), expected) != 0)
        fail("data is not the first CONTENT_LENGTH bytes", shown, body);
    return 0;
}
