/*
 * Builds, by plain concatenation, the request bodies the tests send and the exact text they expect
 * back. The reply builders all go through json_reply(), which puts the header before a one-line
 * document, and they echo the CONTEXT that request_of() sends, except for the error without
 * context. The fixed replies are put together from macros at compile time instead. Nothing here
 * parses or escapes JSON, so spaces, line ends and the order of keys are part of the expected
 * text.
 */
#include "replies.h"

#include <syslog.h>

namespace harness {

const char CONTEXT[] = "c-17";

// The arguments are pasted in unescaped, so a test can also send malformed JSON. With method "m",
// params "[1]" and version "1.3" the result is
// {"apiVersion":"1.3","context":"c-17","method":"m","params":[1]}.
std::string request_of(const std::string &method, const std::string &params_json, const std::string &version)
{
    return R"({"apiVersion":")" + version + R"(","context":")" + CONTEXT + R"(","method":")" + method + "\"" +
           (params_json.empty() ? "" : ",\"params\":" + params_json) + "}";
}

std::string json_reply(const std::string &document)
{
    // JSON_HEADER already ends with the blank line, so the document follows it directly.
    return JSON_HEADER + document + "\n";
}

std::string properties_reply(const std::string &members_json)
{
    // The members land inside the braces of propertyList, so they come without braces of their
    // own, and an empty string gives an empty list.
    return json_reply(R"({"apiVersion": "1.3", "data": {"propertyList": {)" + members_json +
                      R"(}}, "context": ")" + CONTEXT + "\"}");
}

std::string error_reply(int code, const std::string &message_json)
{
    // Code 7 and message "x" give {"apiVersion": "1.3", "error": {"code": 7, "message": "x"},
    // "context": "c-17"} after the header.
    return json_reply(R"({"apiVersion": "1.3", "error": {"code": )" + std::to_string(code) +
                      R"(, "message": ")" + message_json + R"("}, "context": ")" + CONTEXT + "\"}");
}

std::string error_reply_without_context(int code, const std::string &message_json)
{
    return json_reply(R"({"apiVersion": "1.3", "error": {"code": )" + std::to_string(code) +
                      R"(, "message": ")" + message_json + R"("}})");
}

// The fixed texts, as pieces for the unit tests and whole for the CGI runs.
#define JSON_HEADER_TEXT "Content-Type: application/json;charset=utf-8\n\n"
// A macro, because only adjacent literals join at compile time, not arrays. These lines end in CR
// LF, while those of the JSON header end in a bare LF.
#define UNAUTHORIZED_HEADER_TEXT                                                                            \
    "Content-Type: application/json; charset=utf-8\r\n"                                                     \
    "Status: 401 Unauthorized\r\n"                                                                          \
    "\r\n"
#define UNAUTHORIZED_BODY_TEXT                                                                              \
    "{\n"                                                                                                    \
    "  \"apiVersion\": \"1.3\",\n"                                                                           \
    "  \"error\": {\n"                                                                                       \
    "    \"code\": 2001,\n"                                                                                  \
    "    \"message\": \"Anonymous access has been turned off. \"\n"                                          \
    "  }\n"                                                                                                  \
    "}\n"
#define FALLBACK_BODY_TEXT                                                                                  \
    "{\n"                                                                                                    \
    "  \"apiVersion\": \"1.3\",\n"                                                                           \
    "  \"error\": {\n"                                                                                       \
    "    \"code\": 8000,\n"                                                                                  \
    "    \"message\": \"Fatal Internal Error: Failed to generate specific error message \"\n"               \
    "  }\n"                                                                                                  \
    "}\n"

const char JSON_HEADER[] = JSON_HEADER_TEXT;
const char UNAUTHORIZED_HEADER[] = UNAUTHORIZED_HEADER_TEXT;
const char UNAUTHORIZED_BODY[] = UNAUTHORIZED_BODY_TEXT;
const char FALLBACK_BODY[] = FALLBACK_BODY_TEXT;
// The header alone, with no body after its blank line.
const char UNAUTHORIZED[] = UNAUTHORIZED_HEADER_TEXT;
const char UNAUTHORIZED_WITH_BODY[] = UNAUTHORIZED_HEADER_TEXT UNAUTHORIZED_BODY_TEXT;
const char FALLBACK[] = JSON_HEADER_TEXT FALLBACK_BODY_TEXT;

// LOG_ERR is 3, so "x" becomes "3 x". Without a facility prefix it can equal only a LOG_USER line
// of log_lines().
std::string logged_error(const std::string &message)
{
    return std::to_string(LOG_ERR) + " " + message;
}

std::string logged_info(const std::string &message)
{
    return std::to_string(LOG_INFO) + " " + message;
}

} // namespace harness
