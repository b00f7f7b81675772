// Replies: the template filler, the error record and the bytes each writer
// puts on the output.
#include "reply.h"
#include "replies.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <string>

namespace {

const std::string HEADER = harness::JSON_HEADER;
const std::string FALLBACK = harness::FALLBACK_BODY;
const std::string UNAUTHORIZED_HEADER = harness::UNAUTHORIZED_HEADER;
const std::string UNAUTHORIZED_BODY = harness::UNAUTHORIZED_BODY;

// Collects what the reply writers put out while it lives.
class CapturedOutput {
public:
    explicit CapturedOutput(HeaderForm form = HeaderForm::cgi)
        : stream_(open_memstream(&buffer_, &size_)), exchange(stream_exchange(stream_, form))
    {
    }
    ~CapturedOutput()
    {
        finish();
        free(buffer_);
    }
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;

    // Ends the capture, since buffer_ and size_ are only dependable after a flush or close. Using
    // size_ keeps any zero bytes in the result. A second call returns the same text.
    std::string text()
    {
        finish();
        return std::string(buffer_, size_);
    }

private:
    void finish()
    {
        if (stream_ == nullptr)
            return;
        fclose(stream_);
        stream_ = nullptr;
    }

    char *buffer_ = nullptr;
    size_t size_ = 0;
    FILE *stream_;

public:
    Exchange exchange; // into the captured stream
};

// Takes ownership of the string and frees it with g_free. Null becomes "<null>", because a
// std::string must not be built from a null pointer and the marker shows up in the failure output.
std::string text_of(char *owned)
{
    std::string text = owned != nullptr ? owned : "<null>";
    g_free(owned);
    return text;
}

std::string error_reply(const char *message, int code, const char *context)
{
    CapturedOutput output;
    EXPECT_EQ(generate_http_error_reply(output.exchange, create_ws_error(message, 0, nullptr, code, context)), 0);
    return output.text();
}

// fill_template

struct FillCase {
    const char *name;
    const char *template_text;
    int first;
    // May be null, which is expected to appear as "(null)" in the filled text.
    const char *second;
    const char *expected;
};

// The rows differ from printf on purpose. "%s" takes the text value even with no "%d" before it
// ("ab%s" with 0 and "cd" gives "abcd"), "%1$s", "%x" and "%%" stay as they are, and an inserted
// value is not scanned again, so "%n" inside it comes out literally.
const FillCase fill_cases[] = {
    {"integer_and_text", "JSON syntax error on line %d: %s", 12, "end of file expected", "JSON syntax error on line 12: end of file expected"},
    {"negative_integer", "line %d", -7, "unused", "line -7"},
    {"positional_text_without_first_value", "Unknown method '%2$s'", 0, "getX", "Unknown method 'getX'"},
    {"template_without_placeholders_as_is", "Parameter 'apiVersion' is missing in JSON-request", 3, "x", "Parameter 'apiVersion' is missing in JSON-request"},
    {"other_percent_sequences_as_is", "100% %x %1$s %% %", 5, "v", "100% %x %1$s %% %"},
    {"value_with_placeholders_copied_literally", "'%2$s'", 9, "%s %d %n %2$s %1$d", "'%s %d %n %2$s %1$d'"},
    {"text_value_with_placeholders_after_integer", "%d: %s", 1, "%n%s", "1: %n%s"},
    {"placeholder_at_end", "ab%s", 0, "cd", "abcd"},
    {"null_text", "was '%2$s'", 0, nullptr, "was '(null)'"},
    {"empty_template", "", 1, "x", ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FillCase. It makes a failure show the row's name.
void PrintTo(const FillCase &c, std::ostream *os)
{
    *os << c.name;
}

class FillTemplate : public testing::TestWithParam<FillCase> {};

TEST_P(FillTemplate, FillsOnlyItsOwnPlaceholders)
{
    const FillCase &c = GetParam();
    EXPECT_EQ(text_of(fill_template(c.template_text, c.first, c.second)), c.expected);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FillTemplate, testing::ValuesIn(fill_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// create_ws_error

TEST(CreateWsError, FillsMessageAndKeepsCodeAndContext)
{
    WsErrorPtr ws_error = create_ws_error("on line %d: %s", 4, "bad", 4000, "ctx");
    EXPECT_STREQ(ws_error->message, "on line 4: bad");
    EXPECT_EQ(ws_error->code, 4000);
    EXPECT_STREQ(ws_error->context, "ctx");
}

// Null and empty are different contexts: null leaves the member out of the reply, while an empty
// string is echoed.
TEST(CreateWsError, NullContextStaysNull)
{
    WsErrorPtr ws_error = create_ws_error("m", 0, nullptr, 2004, nullptr);
    EXPECT_EQ(ws_error->context, nullptr);
}

TEST(CreateWsError, ContextIsCutTo1024Bytes)
{
    // 1027 bytes go in and the first 1024 come back; the "bcd" tail is lost.
    std::string context = std::string(1024, 'a') + "bcd";
    WsErrorPtr ws_error = create_ws_error("m", 0, nullptr, 2004, context.c_str());
    EXPECT_EQ(std::string(ws_error->context), std::string(1024, 'a'));
}

TEST(CreateWsError, ContextOf1024BytesIsKeptWhole)
{
    // Exactly at the limit: 1023 bytes plus a distinct last one, so losing a byte to the
    // terminator would show as a missing "z".
    std::string context = std::string(1023, 'a') + "z";
    WsErrorPtr ws_error = create_ws_error("m", 0, nullptr, 2004, context.c_str());
    EXPECT_EQ(std::string(ws_error->context), context);
}

// generate_http_error_reply, print_json_reply, print_unauthorized

TEST(ErrorReply, WithoutContextHasApiVersionThenError)
{
    EXPECT_EQ(error_reply("Unknown method 'x'", 2004, nullptr),
              HEADER + R"({"apiVersion": "1.3", "error": {"code": 2004, "message": "Unknown method 'x'"}})" "\n");
}

TEST(ErrorReply, WithContextHasContextLast)
{
    EXPECT_EQ(error_reply("m", 1000, "my ctx"),
              HEADER + R"({"apiVersion": "1.3", "error": {"code": 1000, "message": "m"}, "context": "my ctx"})" "\n");
}

TEST(ErrorReply, EmptyContextIsEchoedEmpty)
{
    EXPECT_EQ(error_reply("m", 1000, ""),
              HEADER + R"({"apiVersion": "1.3", "error": {"code": 1000, "message": "m"}, "context": ""})" "\n");
}

TEST(ErrorReply, LongContextIsEchoedCutTo1024Bytes)
{
    std::string context = std::string(1024, 'c') + "tail";
    EXPECT_EQ(error_reply("m", 8000, context.c_str()),
              HEADER + R"({"apiVersion": "1.3", "error": {"code": 8000, "message": "m"}, "context": ")" +
                  std::string(1024, 'c') + "\"}\n");
}

TEST(ErrorReply, ContextCutInsideACharacterIsLeftOut)
{
    // The two-byte character starts at byte 1024, so the cut keeps only its first half. That is no
    // longer valid UTF-8, and the whole context member is dropped while code and message still go
    // out.
    std::string context = std::string(1023, 'c') + "\xc3\xa9"; // é across the cut
    EXPECT_EQ(error_reply("m", 8000, context.c_str()),
              HEADER + R"({"apiVersion": "1.3", "error": {"code": 8000, "message": "m"}})" "\n");
}

TEST(ErrorReply, NonAsciiTextIsWrittenRaw)
{
    EXPECT_EQ(error_reply("Gr\xc3\xbc\xc3\x9f \xe4\xb8\xad", 1000, "\xf0\x9f\x98\x80"),
              HEADER +
                  "{\"apiVersion\": \"1.3\", \"error\": {\"code\": 1000, \"message\": \"Gr\xc3\xbc\xc3\x9f "
                  "\xe4\xb8\xad\"}, \"context\": \"\xf0\x9f\x98\x80\"}\n");
}

TEST(ErrorReply, MessageThatIsNotUtf8GivesTheFallback)
{
    // The byte 0xff never occurs in UTF-8. Unlike a broken context, a broken message costs the
    // whole document: the valid "ctx" is lost too.
    EXPECT_EQ(error_reply("bad \xff byte", 1000, "ctx"), HEADER + FALLBACK);
}

TEST(ErrorReplyDeathTest, NullRecordIsAProgrammingError)
{
    Exchange exchange = stream_exchange(stdout);
    EXPECT_DEATH(generate_http_error_reply(exchange, nullptr), "'ws_error' should not be NULL");
}

TEST(JsonReply, NullDocumentGivesHeaderAndFallback)
{
    CapturedOutput output;
    EXPECT_EQ(print_json_reply(output.exchange, nullptr), 0);
    EXPECT_EQ(output.text(), HEADER + FALLBACK);
}

TEST(JsonReply, DocumentIsOneLineInInsertionOrderAfterLineFeedOnlyHeader)
{
    CapturedOutput output;
    EXPECT_EQ(print_json_reply(output.exchange, json_pack("{s:s, s:[i, b], s:{}, s:n}", "z", "1", "a", 2, true, "m", "k")), 0);
    EXPECT_EQ(output.text(), "Content-Type: application/json;charset=utf-8\n\n"
                             R"({"z": "1", "a": [2, true], "m": {}, "k": null})" "\n");
}

TEST(Unauthorized, WithoutBodyIsTheThreeHeaderLines)
{
    CapturedOutput output;
    print_unauthorized(output.exchange, false);
    EXPECT_EQ(output.text(), "Content-Type: application/json; charset=utf-8\r\n"
                             "Status: 401 Unauthorized\r\n"
                             "\r\n");
}

TEST(Unauthorized, WithBodyAddsTheSevenLines)
{
    CapturedOutput output;
    print_unauthorized(output.exchange, true);
    EXPECT_EQ(output.text(), UNAUTHORIZED_HEADER + UNAUTHORIZED_BODY);
}

// Behind a server that forwards the header block raw: status first, CRLF
// line ends, the same fields and the same body.
const std::string RAW_JSON_HEADER = "Content-Type: application/json;charset=utf-8\r\n\r\n";
// Same fields as the CGI form with the two lines swapped: Status has to come first here.
const std::string RAW_UNAUTHORIZED_HEADER = "Status: 401 Unauthorized\r\n"
                                            "Content-Type: application/json; charset=utf-8\r\n"
                                            "\r\n";
const std::string DOCUMENT = R"({"apiVersion": "1.3"})" "\n";

struct FormCase {
    const char *name;
    HeaderForm form;
    void (*write)(Exchange &exchange);
    std::string expected;
};

void PrintTo(const FormCase &c, std::ostream *os)
{
    *os << c.name;
}

const FormCase form_cases[] = {
    {"cgi_json", HeaderForm::cgi, [](Exchange &e) { print_json_reply(e, json_pack("{s:s}", "apiVersion", "1.3")); },
     HEADER + DOCUMENT},
    {"cgi_fallback", HeaderForm::cgi, [](Exchange &e) { print_json_reply(e, nullptr); }, HEADER + FALLBACK},
    {"cgi_unauthorized", HeaderForm::cgi, [](Exchange &e) { print_unauthorized(e, false); }, UNAUTHORIZED_HEADER},
    {"cgi_unauthorized_with_body", HeaderForm::cgi, [](Exchange &e) { print_unauthorized(e, true); },
     UNAUTHORIZED_HEADER + UNAUTHORIZED_BODY},
    {"raw_json", HeaderForm::raw_status_first,
     [](Exchange &e) { print_json_reply(e, json_pack("{s:s}", "apiVersion", "1.3")); }, RAW_JSON_HEADER + DOCUMENT},
    {"raw_fallback", HeaderForm::raw_status_first, [](Exchange &e) { print_json_reply(e, nullptr); },
     RAW_JSON_HEADER + FALLBACK},
    {"raw_unauthorized", HeaderForm::raw_status_first, [](Exchange &e) { print_unauthorized(e, false); },
     RAW_UNAUTHORIZED_HEADER},
    {"raw_unauthorized_with_body", HeaderForm::raw_status_first, [](Exchange &e) { print_unauthorized(e, true); },
     RAW_UNAUTHORIZED_HEADER + UNAUTHORIZED_BODY},
};

class ReplyForm : public testing::TestWithParam<FormCase> {};

TEST_P(ReplyForm, WritesTheHeaderBlockInTheFormAndTheSameBody)
{
    const FormCase &c = GetParam();
    CapturedOutput output(c.form);
    c.write(output.exchange);
    EXPECT_EQ(output.text(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyForm, testing::ValuesIn(form_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct ServerCase {
    const char *software; // SERVER_SOFTWARE, null: absent
    HeaderForm form;
};

// The match is on case and on more than the bare word: "busybox" alone and "Busybox httpd/1.35.0"
// both stay with cgi, while two different version numbers both give the raw form. An empty or
// absent value also means cgi.
const ServerCase server_cases[] = {
    {"busybox httpd/1.35.0", HeaderForm::raw_status_first},
    {"busybox httpd/1.37.0", HeaderForm::raw_status_first},
    {"busybox", HeaderForm::cgi},
    {"Busybox httpd/1.35.0", HeaderForm::cgi},
    {"lighttpd/1.4.69", HeaderForm::cgi},
    {"Apache/2.4.62 (Debian)", HeaderForm::cgi},
    {"nginx/1.22.1", HeaderForm::cgi},
    {"CivetWeb/1.15", HeaderForm::cgi},
    {"mini_httpd/1.30 26Oct2018", HeaderForm::cgi},
    {"", HeaderForm::cgi},
    {nullptr, HeaderForm::cgi},
};

TEST(ReplyForm, OnlyBusyboxHttpdGetsTheRawForm)
{
    for (const ServerCase &c : server_cases)
        EXPECT_EQ(header_form_for(c.software), c.form) << (c.software ? c.software : "(absent)");
}

} // namespace
