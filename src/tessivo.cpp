// The entry: log set-up, the caller's access level, the mode and the request
// intake.
#include "fastcgi.h"
#include "reply.h"
#include "request.h"
#include "util.h"

#include <cgihelper.h>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <ovlog.h>
#include <unistd.h>

namespace {

constexpr char MSG_NOT_POST[] = "HTTP request type not supported, Only POST supported";
constexpr char MSG_NO_QUERY[] = "Failed to handle query";

constexpr const char *access_groups[] = {"admin", "operator"};

// Only the effective group counts: supplementary groups grant nothing.
void set_access_level()
{
    gid_t effective = getegid();
    for (const char *name : access_groups) {
        const struct group *entry = getgrnam(name);
        if (entry != nullptr && entry->gr_gid == effective)
            restricted_user = 0;
    }
}

int intake_error(int code, const char *message)
{
    return generate_http_error_reply(create_ws_error(message, 0, nullptr, code, nullptr));
}

// One request, read through the CGI reader from whichever input it has.
int answer_request()
{
    set_header_form(header_form_for(cgi_request_get_variable("SERVER_SOFTWARE")));
    cgi_request *request = nullptr;
    if (cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_POST) == 0 &&
        cgi_request_parse(request) == 0) {
        const char *body = cgi_request_get_data(request);
        if (cgi_request_get_method(request) != CGI_REQUEST_METHOD_POST)
            return intake_error(HTTP_NOT_POST, MSG_NOT_POST);
        if (body == nullptr)
            return intake_error(INTERNAL_ERROR, MSG_NO_QUERY);
        return handle_json_request(body);
    }
    if (cgi_request_get_method(request) == CGI_REQUEST_METHOD_POST)
        return intake_error(INTERNAL_ERROR, MSG_NO_QUERY);
    return intake_error(HTTP_NOT_POST, MSG_NOT_POST);
}

} // namespace

int main()
{
    ov_log_syslog();
    // A reader that closes early fails the write instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    set_access_level();
    if (fastcgi_listening())
        return serve_fastcgi(answer_request);
    return answer_request();
}
