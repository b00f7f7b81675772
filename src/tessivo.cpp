// The entry: log set-up, the caller's access level, the mode and the request
// intake.
#include "fastcgi.h"
#include "reply.h"
#include "request.h"
#include "util.h"

#include <cerrno>
#include <cgihelper.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <ovlog.h>
#include <unistd.h>

namespace {

constexpr char MSG_NOT_POST[] = "HTTP request type not supported, Only POST supported";
constexpr char MSG_NO_QUERY[] = "Failed to handle query";

constexpr const char *access_groups[] = {"admin", "operator"};

// A standard descriptor that the server left closed gets /dev/null (or, in
// a root without it, a directory, which takes no bytes), before anything
// opens a descriptor that would take its number: the reply, or the body,
// would go through a library's descriptor.
void open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: the ones below are open.
        if (open("/dev/null", O_RDWR) != fd && open("/", O_RDONLY | O_DIRECTORY) != fd)
            _exit(0); // no reply can be written anywhere
    }
}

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
// descriptors_suffice: whether the free descriptors suffice, as the caller
// counted them.
// The body is read first even then: a server may lose the reply of a
// program that leaves it unread.
int answer_request(bool descriptors_suffice)
{
    set_header_form(header_form_for(cgi_request_get_variable("SERVER_SOFTWARE")));
    cgi_request *request = nullptr;
    bool read = cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_POST) == 0;
    if (!descriptors_suffice) {
        log_message(LOG_LEVEL_FAILURE, "Too few free file descriptors");
        return intake_error(INTERNAL_ERROR, MSG_NO_QUERY);
    }
    bool parsed = read && cgi_request_parse(request) == 0;
    if (cgi_request_get_method(request) != CGI_REQUEST_METHOD_POST)
        return intake_error(HTTP_NOT_POST, MSG_NOT_POST);
    const char *body = parsed ? cgi_request_get_data(request) : nullptr;
    if (body == nullptr)
        return intake_error(INTERNAL_ERROR, MSG_NO_QUERY);
    return handle_json_request(body);
}

} // namespace

int main()
{
    open_standard_descriptors();
    bool responder = fastcgi_listening();
    // A CGI run is given no pipe above standard error: one there was leaked
    // by the server, and goes before anything opens a descriptor.
    if (!responder)
        cgi_request_close_leaked_pipes();
    ov_log_syslog();
    // A reader that closes early fails the write instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    set_access_level();
    if (responder)
        return serve_fastcgi(answer_request);
    return answer_request(descriptors_to_spare());
}
