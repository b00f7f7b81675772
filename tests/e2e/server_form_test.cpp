// The header block as each server needs it: busybox httpd forwards it raw
// and reads a status only from its first line; every other server reads CGI
// headers and gets the bytes unchanged.
#include "harness.h"

#include <gtest/gtest.h>
#include <memory>

using namespace harness;

namespace {

// Runs the CGI program once per row under a given SERVER_SOFTWARE and request method and compares
// its output byte for byte. Expected outputs are joined from a header block and a document, so the
// same document is checked behind both header forms. Each kind of reply, normal, error, and
// unauthorized with and without a body, occurs once for busybox and once for another or an absent
// server.
const std::string VERSIONS_DOC = R"({"data": {"apiVersions": ["1.3"]}})" "\n";
const std::string NOT_POST_DOC =
    R"({"apiVersion": "1.3", "error": {"code": 2002, "message": "HTTP request type not supported, Only POST supported"}})"
    "\n";
// Lines end in a bare LF here, whereas the raw form below ends them in CRLF as HTTP itself does.
const std::string CGI_JSON_HEADER = "Content-Type: application/json;charset=utf-8\n\n";
const std::string RAW_JSON_HEADER = "Content-Type: application/json;charset=utf-8\r\n\r\n";
// The status must come first to be found. The blank before charset is part of the expected bytes
// and differs from the JSON headers above.
const std::string RAW_UNAUTHORIZED = "Status: 401 Unauthorized\r\n"
                                     "Content-Type: application/json; charset=utf-8\r\n"
                                     "\r\n";
// The body of the 401 reply that has one: what follows the header block.
const std::string UNAUTHORIZED_BODY =
    std::string(UNAUTHORIZED_WITH_BODY).substr(std::string(UNAUTHORIZED).size());

const std::string VERSIONS = R"({"apiVersion":"1.3","method":"getSupportedVersions"})";
const std::string GET_ALL = R"({"apiVersion":"1.3","method":"getAllProperties"})";
const std::string UNRESTRICTED = R"({"apiVersion":"1.3","method":"getAllUnrestrictedProperties"})";

struct FormCase {
    const char *name;
    const char *software; // SERVER_SOFTWARE, null: absent
    const char *method;
    std::string body;
    std::string expected;
};

void PrintTo(const FormCase &c, std::ostream *os)
{
    *os << c.name;
}

const FormCase form_cases[] = {
    {"busybox_json_reply", "busybox httpd/1.35.0", "POST", VERSIONS, RAW_JSON_HEADER + VERSIONS_DOC},
    {"busybox_error_reply", "busybox httpd/1.35.0", "GET", VERSIONS, RAW_JSON_HEADER + NOT_POST_DOC},
    {"busybox_unauthorized", "busybox httpd/1.35.0", "POST", GET_ALL, RAW_UNAUTHORIZED},
    {"busybox_unauthorized_with_body", "busybox httpd/1.35.0", "POST", UNRESTRICTED,
     RAW_UNAUTHORIZED + UNAUTHORIZED_BODY},
    {"lighttpd_json_reply", "lighttpd/1.4.69", "POST", VERSIONS, CGI_JSON_HEADER + VERSIONS_DOC},
    {"apache_error_reply", "Apache/2.4.62 (Debian)", "GET", VERSIONS, CGI_JSON_HEADER + NOT_POST_DOC},
    {"civetweb_unauthorized", "CivetWeb/1.15", "POST", GET_ALL, UNAUTHORIZED},
    {"absent_unauthorized_with_body", nullptr, "POST", UNRESTRICTED, UNAUTHORIZED_WITH_BODY},
};

class ServerForm : public testing::TestWithParam<FormCase> {};

TEST_P(ServerForm, WritesTheHeaderBlockTheServerNeeds)
{
    const FormCase &c = GetParam();
    ServiceSetting setting(Bus::WithService);
    // With anonymous access off, the unrestricted request gets the 401 with a body;
    // getAllProperties gets the one without.
    setting.service()->answer("AllowAnonymous", Answer::value("(<false>,)"));
    CgiRequest request = setting.post(c.body, Caller::Anonymous);
    // Set after post() has filled the environment, so the row's method wins.
    request.environment["REQUEST_METHOD"] = c.method;
    // Null leaves the variable as post() made it.
    if (c.software != nullptr)
        request.environment["SERVER_SOFTWARE"] = c.software;

    CgiResult result = run_cgi(request);
    // Refusals, too, must end with status 0.
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(result.output, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerForm, testing::ValuesIn(form_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
