// The request envelope and the version check: parse and unpack errors with
// jansson's own texts, every version form, getSupportedVersions and the
// context echo. None of these replies depends on the caller.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace {

// getProperties with a name that fails the name check: a version that passes
// shows up as this reply, before the access rules or the bus are involved.
// version: the text between the quotes of apiVersion.
std::string with_version(const std::string &version)
{
    // The space in "a b" lies outside the allowed characters, so the name check refuses the list
    // and the reply tells that the version got through. Escapes in version are left for the
    // program's JSON parser to decode: R"(1.3\n)" puts a backslash and an n into the request, and
    // the version check then sees a line feed after the 3.
    return request_of("getProperties", R"({"propertyList": ["a b"]})", version);
}

// Code 1000 sets this apart from the 2003 of a refused version, so a row expecting it proves that
// the check passed rather than that some error came back. The limits count digits, not value:
// 00001.3 has five major digits, reads as 1 and is accepted, while 000001.3 also reads as 1 but
// has six and is refused. One line terminator after the minor is tolerated, two are not. The
// constant must stay above the table, which copies it during initialization in file order.
const std::string ACCEPTED = error_reply(
    1000, "JSON semantic error: Element in 'params.propertyList' contains an illegal character. Allowed "
          "characters: [a-zA-Z0-9_]");

std::string version_error(const std::string &message_json)
{
    // The expected reply echoes a context, which is why rows that spell out their own body carry
    // "c-17". Changing it in one of them breaks the match even when the version error itself is
    // right.
    return error_reply(2003, message_json);
}

// There is no context member here at all, which differs from an empty one: a request with
// "context": "" gets "context": "" back, while a request without a context gets exactly this. It
// is also the reply when cutting an overlong context would split a character, because then the
// whole context is left out.
const std::string VERSIONS = json_reply(R"({"data": {"apiVersions": ["1.3"]}})");

std::string versions_with_context(const std::string &context_json)
{
    // The first raw literal ends just after the opening quote of the context value, since the )"
    // that follows is its terminator; the last literal supplies the closing quote and brace. For
    // abc the tail is "context": "abc"}. Data stands before context because the output is compared
    // as text, where member order counts.
    return json_reply(R"({"data": {"apiVersions": ["1.3"]}, "context": ")" + context_json + R"("})");
}

// This method is answered without an apiVersion, so the rows built here vary nothing but the
// context. The argument must already be valid inside a JSON string; a bare quote or line feed
// would turn the row into a syntax error case.
std::string supported_with_context(const std::string &context_json)
{
    return R"({"method": "getSupportedVersions", "context": ")" + context_json + R"("})";
}

// One row is one request and its complete reply. To add a case, add a row; no test code has to
// change.
struct EnvelopeCase {
    // Becomes the last part of the test's name, so GoogleTest requires it to be unique in the
    // table and made of letters, digits and underscores only.
    const char *name;
    // Sent unchanged, and not necessarily JSON: rows hold an empty body, plain text and a byte
    // that is not valid UTF-8.
    std::string body;
    // The whole of standard output, not a fragment to search for.
    std::string expected;
};

// Together the rows fix the order of the checks: parsing, then the shape of the envelope, then
// getSupportedVersions, then the version, then the method name. A null apiVersion therefore fails
// even for getSupportedVersions, whereas "2.0" does not matter there, and "2.0" with noSuchMethod
// reports the version. Digit counts come before the major's value: 123456.3 is a bad version
// string, not an unsupported one. Bodies failing in the first two steps expect a reply without
// context, even where they contain one.
const EnvelopeCase envelope_cases[] = {
    // Versions whose major part reads as 1.
    {"version_1_3_accepted", with_version(R"(1.3)"), ACCEPTED},
    {"version_1_0_accepted", with_version(R"(1.0)"), ACCEPTED},
    {"version_1_999_accepted", with_version(R"(1.999)"), ACCEPTED},
    {"leading_zero_major_accepted", with_version(R"(01.3)"), ACCEPTED},
    {"five_digit_major_reading_1_accepted", with_version(R"(00001.3)"), ACCEPTED},
    {"version_then_lf_accepted", with_version(R"(1.3\n)"), ACCEPTED},
    {"version_then_cr_lf_accepted", with_version(R"(1.3\r\n)"), ACCEPTED},
    {"version_then_cr_accepted", with_version(R"(1.3\r)"), ACCEPTED},
    {"version_then_line_separator_accepted", with_version(R"(1.3\u2028)"), ACCEPTED},
    {"version_then_next_line_accepted", with_version(R"(1.3\u0085)"), ACCEPTED},
    {"version_then_form_feed_accepted", with_version(R"(1.3\f)"), ACCEPTED},
    {"non_ascii_digit_minor_accepted", with_version(R"(1.\u0663)"), ACCEPTED},
    // strtol reads the ASCII 1 and stops at the Arabic-Indic digit.
    {"ascii_1_then_non_ascii_digit_major_accepted", with_version(R"(1\u0661.3)"), ACCEPTED},

    // Unsupported majors.
    {"version_2_0_unsupported", with_version(R"(2.0)"),
     version_error("Unsupported API version '2.0'. Supported version: 1.3")},
    {"version_0_9_unsupported", with_version(R"(0.9)"),
     version_error("Unsupported API version '0.9'. Supported version: 1.3")},
    {"version_10_3_unsupported", with_version(R"(10.3)"),
     version_error("Unsupported API version '10.3'. Supported version: 1.3")},
    {"arabic_indic_major_unsupported", with_version(R"(\u0661.3)"),
     version_error("Unsupported API version '\xd9\xa1.3'. Supported version: 1.3")},
    {"fullwidth_major_unsupported", with_version(R"(\uff11.3)"),
     version_error("Unsupported API version '\xef\xbc\x91.3'. Supported version: 1.3")},

    // Not digits, dot, digits.
    {"comma_separator_syntax_error", with_version(R"(1,3)"),
     version_error("Syntax error in apiVersion '1,3'. Should be: '<major>.<minor>'")},
    {"other_separator_syntax_error", with_version(R"(1_3)"),
     version_error("Syntax error in apiVersion '1_3'. Should be: '<major>.<minor>'")},
    {"major_only_syntax_error", with_version(R"(1)"),
     version_error("Syntax error in apiVersion '1'. Should be: '<major>.<minor>'")},
    {"three_parts_syntax_error", with_version(R"(1.3.1)"),
     version_error("Syntax error in apiVersion '1.3.1'. Should be: '<major>.<minor>'")},
    {"letter_minor_syntax_error", with_version(R"(1.x)"),
     version_error("Syntax error in apiVersion '1.x'. Should be: '<major>.<minor>'")},
    {"letter_in_front_syntax_error", with_version(R"(v1.3)"),
     version_error("Syntax error in apiVersion 'v1.3'. Should be: '<major>.<minor>'")},
    {"space_before_syntax_error", with_version(R"( 1.3)"),
     version_error("Syntax error in apiVersion ' 1.3'. Should be: '<major>.<minor>'")},
    {"space_after_syntax_error", with_version(R"(1.3 )"),
     version_error("Syntax error in apiVersion '1.3 '. Should be: '<major>.<minor>'")},
    {"sign_syntax_error", with_version(R"(-1.3)"),
     version_error("Syntax error in apiVersion '-1.3'. Should be: '<major>.<minor>'")},
    {"empty_minor_syntax_error", with_version(R"(1.)"),
     version_error("Syntax error in apiVersion '1.'. Should be: '<major>.<minor>'")},
    {"empty_version_syntax_error", with_version(R"()"),
     version_error("Syntax error in apiVersion ''. Should be: '<major>.<minor>'")},
    {"version_then_two_lf_syntax_error", with_version(R"(1.3\n\n)"),
     version_error(R"(Syntax error in apiVersion '1.3\n\n'. Should be: '<major>.<minor>')")},
    {"lf_before_version_syntax_error", with_version(R"(\n1.3)"),
     version_error(R"(Syntax error in apiVersion '\n1.3'. Should be: '<major>.<minor>')")},

    // Too many digits.
    {"six_digit_major_bad_version", with_version(R"(123456.3)"),
     version_error("Bad version string '123456.3'. Too many characters '<major(5)>.<minor(3)>'")},
    {"six_digit_major_reading_1_bad_version", with_version(R"(000001.3)"),
     version_error("Bad version string '000001.3'. Too many characters '<major(5)>.<minor(3)>'")},
    {"four_digit_minor_bad_version", with_version(R"(1.3333)"),
     version_error("Bad version string '1.3333'. Too many characters '<major(5)>.<minor(3)>'")},
    {"six_non_ascii_digit_major_bad_version", with_version(R"(\u0661\u0662\u0663\u0664\u0665\u0666.3)"),
     version_error("Bad version string '\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6.3'. Too many "
                   "characters '<major(5)>.<minor(3)>'")},

    {"missing_version", R"({"context": "c-17", "method": "getProperties", "params": {"propertyList": ["a b"]}})",
     version_error("Parameter 'apiVersion' is missing in JSON-request")},
    {"version_error_beats_unknown_method", R"({"apiVersion": "2.0", "context": "c-17", "method": "noSuchMethod"})",
     version_error("Unsupported API version '2.0'. Supported version: 1.3")},
    {"missing_version_beats_unknown_method", R"({"context": "c-17", "method": "noSuchMethod"})",
     version_error("Parameter 'apiVersion' is missing in JSON-request")},
    {"supported_versions_in_other_case_needs_a_version", R"({"context": "c-17", "method": "getsupportedversions"})",
     version_error("Parameter 'apiVersion' is missing in JSON-request")},
    {"supported_versions_with_a_suffix_needs_a_version", R"({"context": "c-17", "method": "getSupportedVersionsX"})",
     version_error("Parameter 'apiVersion' is missing in JSON-request")},
    {"supported_versions_with_a_suffix_is_unknown",
     R"({"apiVersion": "1.3", "context": "c-17", "method": "getSupportedVersionsX"})",
     error_reply(2004, "JSON semantic error: Unknown method 'getSupportedVersionsX'")},
    {"start_of_supported_versions_is_unknown", R"({"apiVersion": "1.3", "context": "c-17", "method": "getSupported"})",
     error_reply(2004, "JSON semantic error: Unknown method 'getSupported'")},

    // Bodies that do not parse, or whose root is not an object or array.
    {"empty_body", "", error_reply_without_context(4000, "JSON syntax error on line 1: '[' or '{' expected near end of file")},
    {"blank_body", " \n", error_reply_without_context(4000, "JSON syntax error on line 2: '[' or '{' expected near end of file")},
    {"body_starting_with_a_letter", "method=getSupportedVersions",
     error_reply_without_context(4000, "JSON syntax error on line 1: '[' or '{' expected near 'method'")},
    {"number_root", "13", error_reply_without_context(4000, "JSON syntax error on line 1: '[' or '{' expected near '13'")},
    {"string_root", R"("str")", error_reply_without_context(4000, R"(JSON syntax error on line 1: '[' or '{' expected near '\"str\"')")},
    {"text_after_the_document", R"({"method": "getSupportedVersions"} x)",
     error_reply_without_context(4000, "JSON syntax error on line 1: end of file expected near 'x'")},
    {"missing_comma_on_line_4", "{\n  \"method\": \"getSupportedVersions\",\n  \"context\": \"v\"\n  \"apiVersion\": \"1.3\"\n}",
     error_reply_without_context(4000, R"(JSON syntax error on line 4: '}' expected near '\"apiVersion\"')")},
    {"trailing_comma_on_line_3", "{\n  \"method\": \"getSupportedVersions\",\n}",
     error_reply_without_context(4000, "JSON syntax error on line 3: string or '}' expected near '}'")},
    {"unterminated_object", R"({"method": "getSupportedVersions")",
     error_reply_without_context(4000, "JSON syntax error on line 1: '}' expected near end of file")},
    {"nul_escape_in_context", R"({"method": "getSupportedVersions", "context": "a\u0000b"})",
     error_reply_without_context(4000, R"(JSON syntax error on line 1: \\u0000 is not allowed without JSON_ALLOW_NUL near '\"a\\u0000b\"')")},
    {"body_not_utf8", "{\"method\": \"getSupportedVersions\", \"context\": \"\xff\"}",
     error_reply_without_context(4000, R"(JSON syntax error on line 1: unable to decode byte 0xff near '\"')")},

    // Envelopes of the wrong shape: never a context in the reply.
    {"array_root", R"([{"method": "getSupportedVersions"}])",
     error_reply_without_context(4002, "JSON format error on line: 1: Expected object, got array")},
    {"missing_method", R"({"apiVersion": "1.3", "context": "c-17"})",
     error_reply_without_context(4002, "JSON format error on line: 1: Object item not found: method")},
    {"method_number", R"({"apiVersion": "1.3", "context": "c-17", "method": 5})",
     error_reply_without_context(4002, "JSON format error on line: 1: Expected string, got integer")},
    {"method_null", R"({"apiVersion": "1.3", "context": "c-17", "method": null})",
     error_reply_without_context(4002, "JSON format error on line: 1: Expected string, got null")},
    {"method_object", R"({"apiVersion": "1.3", "context": "c-17", "method": {}})",
     error_reply_without_context(4002, "JSON format error on line: 1: Expected string, got object")},
    {"context_number", R"({"method": "getSupportedVersions", "context": 5})",
     error_reply_without_context(4002, "JSON format error on line: 1: Expected string, got integer")},
    {"context_null", R"({"method": "getSupportedVersions", "context": null})",
     error_reply_without_context(4002, "JSON format error on line: 1: Expected string, got null")},
    {"version_number_even_for_supported_versions", R"({"apiVersion": 1.3, "context": "c-17", "method": "getSupportedVersions"})",
     error_reply_without_context(4002, "JSON format error on line: 1: Expected string, got real")},
    {"version_null_even_for_supported_versions", R"({"apiVersion": null, "context": "c-17", "method": "getSupportedVersions"})",
     error_reply_without_context(4002, "JSON format error on line: 1: Expected string, got null")},
    {"version_boolean", R"({"apiVersion": true, "context": "c-17", "method": "getAllProperties"})",
     error_reply_without_context(4002, "JSON format error on line: 1: Expected string, got true")},

    // getSupportedVersions looks at neither apiVersion nor params.
    {"supported_versions_without_version", R"({"method": "getSupportedVersions"})", VERSIONS},
    {"supported_versions_with_unsupported_version", R"({"apiVersion": "2.0", "method": "getSupportedVersions"})", VERSIONS},
    {"supported_versions_with_malformed_version", R"({"apiVersion": "one", "method": "getSupportedVersions"})", VERSIONS},
    {"supported_versions_with_empty_version", R"({"apiVersion": "", "method": "getSupportedVersions"})", VERSIONS},
    {"supported_versions_with_params_null", R"({"method": "getSupportedVersions", "params": null})", VERSIONS},
    {"supported_versions_with_params_array", R"({"method": "getSupportedVersions", "params": [1, "x"]})", VERSIONS},
    {"supported_versions_with_params_object", R"({"method": "getSupportedVersions", "params": {"propertyList": []}})", VERSIONS},
    {"unknown_members_ignored", R"({"method": "getSupportedVersions", "extra": {"a": [1]}})", VERSIONS},

    // The context echo.
    {"data_then_context", supported_with_context("abc"), versions_with_context("abc")},
    {"empty_context_echoed", supported_with_context(""), versions_with_context("")},
    {"context_cut_to_1024_bytes", supported_with_context(std::string(1030, 'a')),
     versions_with_context(std::string(1024, 'a'))},
    {"context_of_1024_bytes_ending_in_a_character_kept", supported_with_context(std::string(1022, 'a') + "\\u00e9"),
     versions_with_context(std::string(1022, 'a') + "\xc3\xa9")},
    {"context_cut_inside_a_character_dropped", supported_with_context(std::string(1023, 'a') + "\\u00e9"), VERSIONS},
    {"context_cut_counts_bytes_not_escapes", supported_with_context(std::string(1020, 'a') + R"(\n\n\n\n\n)"),
     versions_with_context(std::string(1020, 'a') + R"(\n\n\n\n)")},
    {"context_escaped_as_jansson_writes_it",
     supported_with_context(R"(q\"b\\s\/n\nt\tr\rb\bf\f\u0001\u001f)" "\x7f" R"( \u00e9\u4e2d\ud83d\ude00)"),
     versions_with_context(R"(q\"b\\s/n\nt\tr\rb\bf\f\u0001\u001F)" "\x7f"
                           " \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80")},
    {"context_in_error_reply_escaped", R"({"context": "say \"hi\"\n", "method": "getAllProperties"})",
     json_reply(R"({"apiVersion": "1.3", "error": {"code": 2003, "message": "Parameter 'apiVersion' is missing in JSON-request"}, "context": "say \"hi\"\n"})")},
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter, so it must
// stay in the namespace of EnvelopeCase; without it a failure would show the struct as raw bytes.
// PrintToString quotes the body and escapes unprintable bytes, which keeps control characters and
// the 0xff byte readable. The expected text is left out because the failed comparison prints it
// anyway.
void PrintTo(const EnvelopeCase &c, std::ostream *os)
{
    *os << c.name << " body=" << testing::PrintToString(c.body);
}

// Whether every caller is answered alike, Access.EveryCaller tries for each
// kind of check; an anonymous caller, whom the access rules would refuse
// instead, shows here that each check comes before them.
class Envelope : public testing::TestWithParam<EnvelopeCase> {};

// Each row runs as a test of its own, and the checks are EXPECT, so one failure hides neither the
// other rows nor the remaining checks of the same run.
TEST_P(Envelope, AnswersBeforeTheAccessRules)
{
    const EnvelopeCase &c = GetParam();
    CgiResult result = run_cgi(post(c.body, Caller::Anonymous));
    // Zero holds for refused requests too: the error is reported in the reply, not by the exit
    // status.
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    // An exact comparison, so spacing, member order and even the case of hex digits in escapes are
    // part of what is tested.
    EXPECT_EQ(result.output, c.expected);
    EXPECT_EQ(result.errors, "");
    // A request turned down for its envelope leaves no log line, and neither does an answered
    // getSupportedVersions. Adding logging on these paths would fail the rows that take them.
    EXPECT_TRUE(result.log.empty());
}

// The lambda replaces GoogleTest's default numbering with the row's name, giving
// Cases/Envelope.AnswersBeforeTheAccessRules/empty_body, so a single row can be picked with a
// filter and keeps its name when rows are inserted before it.
INSTANTIATE_TEST_SUITE_P(Cases, Envelope, testing::ValuesIn(envelope_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
