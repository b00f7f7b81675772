// The entry: log set-up, the caller's access level, the mode and the request
// intake.
#include "fastcgi.h"
#include "intake.h"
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

// One request, read through the CGI reader. The body is read first even
// when the descriptors fall short: a server may lose the reply of a program
// that leaves it unread.
int answer_request()
{
    bool descriptors_suffice = descriptors_to_spare();
    Exchange exchange = cgi_exchange();
    cgi_request *request = nullptr;
    bool read = cgi_request_read_restricted(&request, &CGI_REQUEST_RESTRICT_POST) == 0;
    bool parsed = descriptors_suffice && read && cgi_request_parse(request) == 0;
    const char *body = parsed ? cgi_request_get_data(request) : nullptr;
    int method = descriptors_suffice ? cgi_request_get_method(request) : 0;
    const char *admitted = admit_request(exchange, {descriptors_suffice, parsed, method, body});
    if (admitted == nullptr)
        return 0;
    return handle_json_request(admitted);
}

} // namespace

int main()
{
    open_standard_descriptors();
    bool responder = fastcgi_listening();
    if (!responder)
        close_leaked_pipes();
    ov_log_syslog();
    // A reader that closes early fails the write instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    set_access_level();
    if (responder)
        return serve_fastcgi();
    return answer_request();
}
