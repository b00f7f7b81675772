// The CGI intake: request method, body and CONTENT_LENGTH, as a web server
// hands them to the program.
#include "harness.h"

#include <gtest/gtest.h>
#include <optional>

using namespace harness;

namespace {

const std::string NOT_POST = json_reply(
    R"({"apiVersion": "1.3", "error": {"code": 2002, "message": "HTTP request type not supported, Only POST supported"}})");
const std::string NO_QUERY = error_reply_without_context(8000, "Failed to handle query");
const std::string VERSIONS = json_reply(R"({"data": {"apiVersions": ["1.3"]}})");
const std::string SYNTAX_EMPTY = json_reply(
    R"({"apiVersion": "1.3", "error": {"code": 4000, "message": "JSON syntax error on line 1: '[' or '{' expected near end of file"}})");

const std::string SUPPORTED = R"({"method":"getSupportedVersions"})";
const long long SUPPORTED_SIZE = static_cast<long long>(SUPPORTED.size());

const std::string DEEP_ARRAYS = std::string(100000, '[') + std::string(100000, ']');
const std::string DEEP_OBJECTS = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "{\"a\":";
    return text;
}();

std::string syntax_error(const std::string &text)
{
    return json_reply(R"({"apiVersion": "1.3", "error": {"code": 4000, "message": "JSON syntax error on line 1: )" +
                      text + R"("}})");
}

struct IntakeCase {
    const char *name;
    std::optional<std::string> method;         // REQUEST_METHOD, absent when empty
    std::optional<std::string> content_length; // CONTENT_LENGTH, absent when empty
    std::string body;                          // standard input
    std::string expected;
    long long consumed;                   // bytes of standard input read
    const char *transfer_encoding = nullptr; // HTTP_TRANSFER_ENCODING, absent when null
};

// How much of standard input a CGI child read. A FastCGI responder's body
// arrives in records that libfcgi reads, so there is nothing to count there;
// its replies are compared all the same.
void expect_consumed(const CgiResult &result, long long expected)
{
    if (!fastcgi_mode()) {
        EXPECT_EQ(result.stdin_consumed, expected);
    }
}

// A server that de-chunks a request passes HTTP_TRANSFER_ENCODING and no
// CONTENT_LENGTH: the body is standard input to its end, under the cap.
constexpr char CHUNKED[] = "chunked";
const std::string OVER_CAP = SUPPORTED + std::string(1024 * 1024, ' ');

std::string length_of(const std::string &text)
{
    return std::to_string(text.size());
}

const IntakeCase intake_cases[] = {
    {"post_answered", "POST", length_of(SUPPORTED), SUPPORTED, VERSIONS, SUPPORTED_SIZE},
    {"get_refused", "GET", std::nullopt, "", NOT_POST, 0},
    {"get_with_body_refused_and_drained", "GET", length_of(SUPPORTED), SUPPORTED, NOT_POST, SUPPORTED_SIZE},
    {"head_refused", "HEAD", std::nullopt, "", NOT_POST, 0},
    {"put_refused_and_drained", "PUT", length_of(SUPPORTED), SUPPORTED + "tail", NOT_POST, SUPPORTED_SIZE},
    {"delete_refused", "DELETE", length_of(SUPPORTED), SUPPORTED, NOT_POST, SUPPORTED_SIZE},
    {"options_refused", "OPTIONS", std::nullopt, "", NOT_POST, 0},
    {"patch_refused", "PATCH", length_of(SUPPORTED), SUPPORTED, NOT_POST, SUPPORTED_SIZE},
    {"trace_refused", "TRACE", std::nullopt, "", NOT_POST, 0},
    {"connect_refused", "CONNECT", std::nullopt, "", NOT_POST, 0},
    {"unknown_method_refused", "BREW", length_of(SUPPORTED), SUPPORTED, NOT_POST, SUPPORTED_SIZE},
    {"empty_request_method_refused", "", length_of(SUPPORTED), SUPPORTED, NOT_POST, SUPPORTED_SIZE},
    {"lower_case_post_refused", "post", length_of(SUPPORTED), SUPPORTED, NOT_POST, SUPPORTED_SIZE},
    {"no_request_method", std::nullopt, length_of(SUPPORTED), SUPPORTED, NOT_POST, SUPPORTED_SIZE},
    {"post_without_content_length_has_no_body", "POST", std::nullopt, SUPPORTED, NO_QUERY, 0},
    {"post_with_empty_content_length_has_no_body", "POST", "", SUPPORTED, NO_QUERY, 0},
    {"post_with_zero_length_is_empty_text", "POST", "0", SUPPORTED, SYNTAX_EMPTY, 0},
    {"negative_length", "POST", "-5", SUPPORTED, NO_QUERY, 0},
    {"signed_length", "POST", "+34", SUPPORTED, NO_QUERY, 0},
    {"blank_in_length", "POST", " 34", SUPPORTED, NO_QUERY, 0},
    {"hex_length", "POST", "0x22", SUPPORTED, NO_QUERY, 0},
    {"length_above_cap_drained_to_end_of_input", "POST", "1048577", SUPPORTED, NO_QUERY, SUPPORTED_SIZE},
    {"huge_length", "POST", "99999999999999999999999", SUPPORTED, NO_QUERY, SUPPORTED_SIZE},
    // 2^64 + 33: wrapped, it would be the body's own length.
    {"length_above_2_pow_64_does_not_wrap", "POST", "18446744073709551649", SUPPORTED, NO_QUERY, SUPPORTED_SIZE},
    {"body_shorter_than_length", "POST", "100", SUPPORTED, NO_QUERY, SUPPORTED_SIZE},
    {"body_longer_than_length_read_no_further", "POST", length_of(SUPPORTED), SUPPORTED + "garbage", VERSIONS,
     SUPPORTED_SIZE},
    {"nul_byte_in_body", "POST", length_of(SUPPORTED + " "),
     SUPPORTED.substr(0, 10) + std::string(1, '\0') + SUPPORTED.substr(10), NO_QUERY, SUPPORTED_SIZE + 1},
    {"nul_byte_last_in_body", "POST", length_of(SUPPORTED + " "), SUPPORTED + std::string(1, '\0'), NO_QUERY,
     SUPPORTED_SIZE + 1},
    {"invalid_utf8_body", "POST", "2", "\xc3\x28", syntax_error("unable to decode byte 0xc3"), 2},
    {"arrays_nested_100000_deep", "POST", length_of(DEEP_ARRAYS), DEEP_ARRAYS,
     syntax_error("maximum parsing depth reached near '['"), static_cast<long long>(DEEP_ARRAYS.size())},
    {"objects_nested_100000_deep", "POST", length_of(DEEP_OBJECTS), DEEP_OBJECTS,
     syntax_error("maximum parsing depth reached near '{'"), static_cast<long long>(DEEP_OBJECTS.size())},

    {"chunked_post_answered", "POST", std::nullopt, SUPPORTED, VERSIONS, SUPPORTED_SIZE, CHUNKED},
    {"chunked_post_with_empty_length_answered", "POST", "", SUPPORTED, VERSIONS, SUPPORTED_SIZE, CHUNKED},
    {"chunked_post_empty_body_is_empty_text", "POST", std::nullopt, "", SYNTAX_EMPTY, 0, CHUNKED},
    {"chunked_post_over_cap_refused_and_drained", "POST", std::nullopt, OVER_CAP, NO_QUERY,
     static_cast<long long>(OVER_CAP.size()), CHUNKED},
    {"chunked_get_refused_and_drained", "GET", std::nullopt, SUPPORTED, NOT_POST, SUPPORTED_SIZE, CHUNKED},
    {"chunked_get_over_cap_refused_and_drained", "GET", std::nullopt, OVER_CAP, NOT_POST,
     static_cast<long long>(OVER_CAP.size()), CHUNKED},
    {"chunked_length_given_is_read_exactly", "POST", length_of(SUPPORTED), SUPPORTED + "tail", VERSIONS,
     SUPPORTED_SIZE, CHUNKED},
    // Transfer codings are case-insensitive; the last one is what counts.
    {"chunked_in_any_letter_case_last_answered", "POST", std::nullopt, SUPPORTED, VERSIONS, SUPPORTED_SIZE,
     "gzip, ChUnKeD"},
};

void PrintTo(const IntakeCase &c, std::ostream *os)
{
    *os << c.name;
}

class Intake : public testing::TestWithParam<IntakeCase> {};

TEST_P(Intake, AnswersWithOneReplyAndReadsOnlyTheBody)
{
    const IntakeCase &c = GetParam();
    CgiRequest request = post(c.body);
    request.environment.erase("REQUEST_METHOD");
    request.environment.erase("CONTENT_LENGTH");
    if (c.method)
        request.environment["REQUEST_METHOD"] = *c.method;
    if (c.content_length)
        request.environment["CONTENT_LENGTH"] = *c.content_length;
    if (c.transfer_encoding != nullptr)
        request.environment["HTTP_TRANSFER_ENCODING"] = c.transfer_encoding;

    CgiResult result = run_cgi(request);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, c.expected);
    expect_consumed(result, c.consumed);
    EXPECT_EQ(result.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Intake, testing::ValuesIn(intake_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IntakeBody, BodyAtTheCapIsRead)
{
    std::string body = SUPPORTED + std::string(1024 * 1024 - SUPPORTED.size(), ' ');
    CgiResult result = run_cgi(post(body));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, VERSIONS);
    expect_consumed(result, 1024 * 1024);
}

// Dropped, not kept: a server still writing the body would lose the reply.
TEST(IntakeBody, BodyOfSeveralMebibytesIsRefusedAndDrained)
{
    std::string body = SUPPORTED + std::string(5 * 1024 * 1024, ' ');
    CgiResult result = run_cgi(post(body));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, NO_QUERY);
    expect_consumed(result, static_cast<long long>(body.size()));
}

TEST(IntakeBody, BodyAboveTheDrainLimitIsDrainedToTheLimit)
{
    constexpr long long drain_max = 16 * 1024 * 1024;
    std::string body = SUPPORTED + std::string(drain_max, ' ');
    CgiResult result = run_cgi(post(body));
    EXPECT_EQ(result.output, NO_QUERY);
    expect_consumed(result, drain_max);
}

// A client that announces more than it sends, behind a server that passes
// the body on as it comes, keeps standard input open: the time limit ends
// the read, with the reply of a body that ended early.
struct HeldOpenCase {
    const char *name;
    const char *method;
    std::optional<std::string> content_length; // absent: a chunked body
    std::string expected;
    const char *time_limit_ms = "300"; // CGI_REQUEST_TIME_LIMIT_MS
};

const HeldOpenCase held_open_cases[] = {
    {"post_with_length", "POST", "100", NO_QUERY},
    {"get_with_length_drain", "GET", "100", NOT_POST},
    {"post_chunked", "POST", std::nullopt, NO_QUERY},
    {"get_chunked_drain", "GET", std::nullopt, NOT_POST},
    // The knob only shortens: far above every limit, the chunked body still
    // ends at its 5 s.
    {"post_chunked_knob_cannot_lengthen", "POST", std::nullopt, NO_QUERY, "99999999"},
};

void PrintTo(const HeldOpenCase &c, std::ostream *os)
{
    *os << c.name;
}

CgiRequest held_open(const HeldOpenCase &c)
{
    CgiRequest request = post(SUPPORTED);
    request.environment["REQUEST_METHOD"] = c.method;
    request.environment.erase("CONTENT_LENGTH");
    if (c.content_length)
        request.environment["CONTENT_LENGTH"] = *c.content_length;
    else
        request.environment["HTTP_TRANSFER_ENCODING"] = "chunked";
    request.start.input = Input::HeldOpen;
    return request;
}

class IntakeHeldOpen : public testing::TestWithParam<HeldOpenCase> {};

TEST_P(IntakeHeldOpen, EndsAtTheTimeLimitWithOneReply)
{
    CgiRequest request = held_open(GetParam());
    request.environment["CGI_REQUEST_TIME_LIMIT_MS"] = GetParam().time_limit_ms;
    CgiResult result = run_cgi(request);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, GetParam().expected);
    expect_consumed(result, SUPPORTED_SIZE);
}

INSTANTIATE_TEST_SUITE_P(Cases, IntakeHeldOpen, testing::ValuesIn(held_open_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The same at the real limits, 30 s with CONTENT_LENGTH.
TEST(SlowIntakeHeldOpen, PostWithLengthEndsAtTheRealTimeLimit)
{
    CgiResult result = run_cgi(held_open(held_open_cases[0]));
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, NO_QUERY);
    expect_consumed(result, SUPPORTED_SIZE);
}

// A reader that closes its end before the reply is written (a client that
// went away): the failed write ends the request, and the program exits 0
// rather than dying of SIGPIPE, which servers log as a crash. A responder
// lives on (its exit after SIGTERM is 0 too).
struct ReaderGoneCase {
    const char *name;
    CgiRequest request;
};

CgiRequest reader_gone(CgiRequest request)
{
    request.start.reader_gone = true;
    return request;
}

CgiRequest get_request()
{
    CgiRequest request = post("");
    request.environment["REQUEST_METHOD"] = "GET";
    request.environment.erase("CONTENT_LENGTH");
    return request;
}

const ReaderGoneCase reader_gone_cases[] = {
    {"versions", reader_gone(post(SUPPORTED))},
    {"get_refused", reader_gone(get_request())},
    {"syntax_error", reader_gone(post("{"))},
    {"unauthorized", reader_gone(post(request_of("getAllProperties")))},
};

void PrintTo(const ReaderGoneCase &c, std::ostream *os)
{
    *os << c.name;
}

class IntakeReaderGone : public testing::TestWithParam<ReaderGoneCase> {};

TEST_P(IntakeReaderGone, EndsTheRequestAndExitsZero)
{
    CgiResult result = run_cgi(GetParam().request);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, IntakeReaderGone, testing::ValuesIn(reader_gone_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
