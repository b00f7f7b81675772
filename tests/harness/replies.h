// The requests the tests send and the replies and log lines they expect,
// built in one place.
#ifndef TESSIVO_TESTS_REPLIES_H
#define TESSIVO_TESTS_REPLIES_H

#include <string>

namespace harness {

// The context of every built request, echoed by the built replies.
extern const char CONTEXT[];

// A request body; params_json is left out when empty, version is the text
// between the quotes of apiVersion (JSON escapes and all).
std::string request_of(const std::string &method, const std::string &params_json = "",
                       const std::string &version = "1.3");

// The JSON reply as the program writes it: header, blank line, document.
std::string json_reply(const std::string &document);
// The property list reply to a built request; members as JSON writes them.
std::string properties_reply(const std::string &members_json);
// An error reply to a built request; message as JSON writes it.
std::string error_reply(int code, const std::string &message_json);
// An error reply without context, as to requests the program could not read.
std::string error_reply_without_context(int code, const std::string &message_json);

// Whole replies: the two 401 forms and the fallback text.
extern const char UNAUTHORIZED[];
extern const char UNAUTHORIZED_WITH_BODY[];
extern const char FALLBACK[];
// Their pieces, as the program writes them for servers that read CGI headers.
extern const char JSON_HEADER[];
extern const char UNAUTHORIZED_HEADER[];
extern const char UNAUTHORIZED_BODY[];
extern const char FALLBACK_BODY[];

// Log lines as log_lines() gives them: "<syslog priority> <message>".
std::string logged_error(const std::string &message);
std::string logged_info(const std::string &message);

} // namespace harness

#endif
