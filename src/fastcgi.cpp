#include "fastcgi.h"

#include "reply.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cgihelper.h>
#include <csignal>
#include <fcgiapp.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stop_requested;
volatile sig_atomic_t waiting;
int spare[2] = {-1, -1}; // a pipe: no socket, found in any root
pthread_t accepting_thread;
bool receive_limit_set; // on the connection of the request in hand

// A request in hand is answered first. While waiting for one, standard
// input is replaced by a pipe, which is no socket: an accept that is
// interrupted, or not yet begun, then fails and the loop ends. Only this
// process's descriptor changes; other responders keep the socket. The bus
// connection's worker thread is started with signals blocked
// (get_system_bus); should the signal still reach another thread, it is
// passed on to the one that accepts, since a descriptor replaced under an
// accept in progress does not end it.
void on_terminate(int)
{
    int saved = errno;
    stop_requested = 1;
    if (pthread_equal(pthread_self(), accepting_thread) == 0)
        // Ends no thread: it interrupts the accept, and this handler runs there.
        pthread_kill(accepting_thread, SIGTERM); // NOLINT(bugprone-bad-signal-to-kill-thread)
    else if (waiting != 0)
        dup2(spare[0], STDIN_FILENO);
    errno = saved;
}

const char *request_variable(void *source, const char *name)
{
    return FCGX_GetParam(name, static_cast<FCGX_Request *>(source)->envp);
}

// Bytes libfcgi holds of the current record: taken without waiting.
long buffered(const FCGX_Stream *stream)
{
    return stream->rdNext < stream->stop ? stream->stop - stream->rdNext : 0;
}

void set_receive_limit(FCGX_Request &request, timeval limit)
{
    setsockopt(request.ipcFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    receive_limit_set = true;
}

// The body arrives through libfcgi's stream, which reads with no limit of
// its own. What libfcgi holds of the current record is taken at once;
// otherwise one byte is asked for, under a receive time-out of what is left,
// so that no read waits past the limit by more than the few reads of one
// record header.
long request_read(void *source, char *buffer, unsigned long size, int timeout_ms)
{
    auto *request = static_cast<FCGX_Request *>(source);
    if (FCGX_HasSeenEOF(request->in) != 0)
        return 0;
    long held = buffered(request->in);
    if (held == 0) {
        if (timeout_ms == 0)
            return -1;
        timeval limit{}; // zero: none
        if (timeout_ms > 0)
            limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000L};
        set_receive_limit(*request, limit);
    }
    unsigned long want = held > 0 ? std::min(static_cast<unsigned long>(held), size) : 1;
    int got = FCGX_GetStr(buffer, static_cast<int>(want), request->in);
    if (got > 0)
        return got;
    return FCGX_GetError(request->in) != 0 || FCGX_HasSeenEOF(request->in) == 0 ? -1 : 0;
}

bool request_write(void *target, const char *data, std::size_t size)
{
    return FCGX_PutStr(data, static_cast<int>(size), static_cast<FCGX_Stream *>(target)) ==
           static_cast<int>(size);
}

// Whether the body's stream has ended, found without waiting: after a
// counted body libfcgi most often holds the closing record already.
bool body_ended(FCGX_Request &request)
{
    if (FCGX_HasSeenEOF(request.in) != 0)
        return true;
    if (buffered(request.in) > 0)
        return false;
    set_receive_limit(request, {0, 1});
    return FCGX_GetChar(request.in) == EOF && FCGX_HasSeenEOF(request.in) != 0;
}

// A server that keeps the connection (FCGI_KEEP_CONN) may leave it idle
// until its next request: no time-out of this body stays on it. Any other
// connection libfcgi closes by waiting, up to 2 s, for the server to close
// its side, lest bytes left unread reset it before the reply is read. Once
// the body's stream has ended none are left, and the wait would only keep
// the responder from the next request and cost the server a wake-up.
void finish_connection(FCGX_Request &request)
{
    if (request.keepConnection != 0) {
        if (receive_limit_set)
            set_receive_limit(request, {});
    } else if (body_ended(request)) {
        FCGX_Detach(&request);
    }
    receive_limit_set = false;
}

} // namespace

bool fastcgi_listening()
{
    int listening = 0;
    socklen_t size = sizeof listening;
    return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
           listening != 0;
}

int serve_fastcgi(int (*answer)())
{
    if (pipe2(spare, O_CLOEXEC) != 0)
        return 1;
    accepting_thread = pthread_self();
    struct sigaction terminate = {};
    terminate.sa_handler = on_terminate;
    sigemptyset(&terminate.sa_mask);
    sigaction(SIGTERM, &terminate, nullptr); // no SA_RESTART: accept returns
    if (FCGX_Init() != 0)
        return 1;
    keep_system_bus();

    FCGX_Request request;
    FCGX_InitRequest(&request, STDIN_FILENO, FCGI_FAIL_ACCEPT_ON_INTR);
    const cgi_request_input input = {request_variable, request_read, &request};
    while (stop_requested == 0) {
        waiting = 1;
        if (stop_requested != 0)
            break;
        int accepted = FCGX_Accept_r(&request);
        waiting = 0;
        if (accepted < 0 && errno == EINTR)
            continue;
        if (accepted < 0)
            return stop_requested != 0 ? 0 : 1;
        cgi_request_set_input(&input);
        set_reply_writer({request_write, request.out});
        answer();
        finish_connection(request);
        set_reply_writer({nullptr, nullptr});
        cgi_request_set_input(nullptr);
        cgi_request_release();
        FCGX_Finish_r(&request);
    }
    return 0;
}
