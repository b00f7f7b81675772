// The process a host starts: standard descriptors left closed, few free
// descriptors, no /proc. Each run still answers once, where it should.
#include "harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace harness;

namespace {

const std::string SUPPORTED = R"({"method":"getSupportedVersions"})";
const std::string VERSIONS = json_reply(R"({"data": {"apiVersions": ["1.3"]}})");
const std::string NO_QUERY = error_reply_without_context(8000, "Failed to handle query");
const std::string GET_ALL = request_of("getAllProperties");
const std::string BRAND = properties_reply(R"("Brand": "Orvane")");
const CallLines GET_ALL_CALL = {"com.orvane.Tessivo1.GetAll ()"};

struct StartCase {
    const char *name;
    Start start;
    bool chunked;         // the body without CONTENT_LENGTH, as a de-chunking server passes it
    std::string request;  // sent by the operator
    std::string expected; // on standard output
    CallLines calls;      // what the service saw
    std::vector<std::string> log;
};

void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

Start closed(std::vector<int> descriptors)
{
    Start start;
    start.closed = std::move(descriptors);
    return start;
}

Start files(int inherited, int limit)
{
    Start start;
    start.inherited_files = inherited;
    start.descriptor_limit = limit;
    return start;
}

// The write end of standard input leaked to the program, as civetweb does:
// only closing it brings the end of a chunked body.
Start leaked_writer(bool without_proc)
{
    Start start;
    start.input = Input::WriterLeaked;
    start.without_proc = without_proc;
    return start;
}

const StartCase start_cases[] = {
    // A library's descriptor in the place of standard output would get the
    // reply (here the log socket, which the log would show).
    {"standard_output_closed", closed({1}), false, SUPPORTED, "", {}, {}},
    {"standard_output_closed_service_called", closed({1}), false, GET_ALL, "", GET_ALL_CALL, {}},
    {"standard_input_closed_is_an_empty_body", closed({0}), false, SUPPORTED, NO_QUERY, {}, {}},
    {"standard_error_closed", closed({2}), false, GET_ALL, BRAND, GET_ALL_CALL, {}},
    {"all_three_closed", closed({0, 1, 2}), false, GET_ALL, "", {}, {}},
    // 64 allowed, 3 + 57 open: GLib could not make its wake-up descriptors.
    {"out_of_descriptors_answered", files(57, 64), false, GET_ALL, NO_QUERY, {},
     {logged_error("Too few free file descriptors")}},
    {"enough_descriptors_answered", files(40, 64), false, GET_ALL, BRAND, GET_ALL_CALL, {}},
    {"leaked_writer_closed", leaked_writer(false), true, SUPPORTED, VERSIONS, {}, {}},
    {"leaked_writer_closed_without_proc", leaked_writer(true), true, SUPPORTED, VERSIONS, {}, {}},
};

class Started : public testing::TestWithParam<StartCase> {};

TEST_P(Started, AnswersOnceWhereItShould)
{
    const StartCase &c = GetParam();
    if (c.start.without_proc && geteuid() != 0)
        GTEST_SKIP() << "hiding /proc needs a mount namespace, so root; CI runs as root";
#if defined(__SANITIZE_ADDRESS__)
    if (c.start.without_proc)
        GTEST_SKIP() << "the sanitizers need /proc";
#endif
    ServiceSetting setting(Bus::WithService);
    setting.service()->answer("GetAll", Answer::value("({'Brand': 'Orvane'},)"));
    CgiRequest request = setting.post(c.request, Caller::Operator);
    request.start = c.start;
    if (c.chunked) {
        request.environment.erase("CONTENT_LENGTH");
        request.environment["HTTP_TRANSFER_ENCODING"] = "chunked";
    }

    CgiResult result = run_cgi(request);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(setting.calls(), c.calls);
    EXPECT_EQ(log_lines(result), c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, Started, testing::ValuesIn(start_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
