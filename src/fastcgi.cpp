#include "fastcgi.h"

#include "intake.h"
#include "records.h"
#include "reply.h"
#include "request.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

// One thread reads and writes every connection (a poll loop). A request is
// answered once it is all here (its parameters and its body, or the part
// the reader will take), so that a slow client holds only its connection:
// on the loop thread up to the first stage that waits on the bus, and that
// stage on a worker thread; the workers share the one kept bus connection.
// Replies are collected in memory and sent by the loop: a client that does
// not read holds only its own connection.
namespace {

// Requests answered at once; more wait for a worker. A request holds its
// worker for as long as the service takes, up to the D-Bus time-out.
constexpr unsigned WORKERS_MAX = 16;
// One byte past the reader's cap tells a longer body from one at the cap.
constexpr std::size_t BODY_KEPT = REQUEST_BODY_MAX + 1;
// How long accepting rests when the process is out of descriptors.
constexpr gint64 ACCEPT_REST_MS = 100;
// After a body cut short at its limit, how long the client has to take the
// reply while what it still sends is read and dropped, so that closing
// does not reset the connection under the reply.
constexpr gint64 LINGER_MS = 2000;

// GLib's locks are futexes on Linux, which ThreadSanitizer does not see:
// the two hand-overs of a job between the loop and a worker are marked for
// it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#define TSAN_HANDED_OVER(job) __tsan_release(job)
#define TSAN_TAKEN_OVER(job) __tsan_acquire(job)
// Built in, as the program may run in a root with no file of the tree:
// GLib and GIO are not instrumented, so memory they allocate on one thread
// and free on another (GDBus's worker) looks like a race; nss_wrapper, which
// the tests preload, is not the program's code. Accesses the program makes
// itself are all checked.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libnss_wrapper.so\n";
}
#endif
#endif
#ifndef TSAN_HANDED_OVER
#define TSAN_HANDED_OVER(job) static_cast<void>(job)
#define TSAN_TAKEN_OVER(job) static_cast<void>(job)
#endif

struct Connection;

// A request as the loop and a worker answer it.
struct Job {
    Connection *connection;
    const FcgiParser *parser; // its parameters, read on the loop thread only
    GByteArray *body;
    bool body_ended; // nothing follows what is kept
    bool descriptors_suffice;
    GByteArray *reply;
    Exchange exchange; // into reply
    // The stage left for a worker, with its request.
    int (*stage)(Exchange &exchange, WsRequestPtr request);
    WsRequest *request;
};

void free_job(Job *job)
{
    free_ws_request(job->request);
    g_byte_array_unref(job->body);
    g_byte_array_unref(job->reply);
    g_free(job);
}
using JobPtr = std::unique_ptr<Job, Free<free_job>>;

struct Connection {
    int fd; // -1 once closed
    FcgiParser *parser;
    GByteArray *output; // records not yet sent
    gint64 deadline;    // ms, monotonic; 0: idle, no request begun
    gint64 idle_since;
    Job *job;        // out with a worker
    bool dispatched; // the request in hand went to a worker
    bool answered;   // its FCGI_END_REQUEST is in the output
    bool aborted;
    bool cut; // its body was cut short at the limit
    // A body over the cap is read to its end before the reply goes, as the
    // CGI reader drops it before it returns: a server may stop sending the
    // body once a reply comes, then wait for the connection to close.
    bool reply_held;
    bool closing; // no more reading: closed once the output is sent
};

gint64 now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<gint64>(now.tv_sec) * 1000) + (now.tv_nsec / 1000000);
}

// Where a worker hands a finished job back to the loop.
struct Handback {
    GAsyncQueue *finished;
    int wake_fd; // an eventfd: a job is finished
};

const char *job_variable(const void *source, const char *name)
{
    return fcgi_request_param(static_cast<const Job *>(source)->parser, name);
}

bool job_write(void *target, const char *data, std::size_t size)
{
    g_byte_array_append(static_cast<Job *>(target)->reply, reinterpret_cast<const guint8 *>(data),
                        static_cast<guint>(size));
    return true;
}

// On the loop thread, up to the first stage that waits on the bus: most
// requests (the versions, every refusal and error of the intake and the
// envelope) are answered here without a thread switch, and none waits.
void answer_on_loop(Job *job)
{
    job->exchange = {job_write, job,          header_form_for(job_variable(job, "SERVER_SOFTWARE")),
                     false,     job_variable, job};
    const FastcgiBody body = {job->body->data, job->body->len, job->body_ended};
    BusStage stage = answer_fastcgi_request(job->exchange, body, job->descriptors_suffice);
    job->stage = stage.run;
    job->request = stage.request.release();
}

// On a worker: the stage that waits on the bus, then back to the loop.
void answer_job(gpointer data, gpointer shared)
{
    auto *job = static_cast<Job *>(data);
    auto *handback = static_cast<Handback *>(shared);
    TSAN_TAKEN_OVER(job);
    job->stage(job->exchange, WsRequestPtr{std::exchange(job->request, nullptr)});
    TSAN_HANDED_OVER(job);
    g_async_queue_push(handback->finished, job);
    eventfd_write(handback->wake_fd, 1);
}

struct Responder {
    int listener = STDIN_FILENO;
    int signals = -1;
    Handback handback = {nullptr, -1};
    GThreadPool *workers = nullptr;
    Connection *connections[FCGI_CONNECTIONS_MAX] = {};
    unsigned count = 0;
    long limit_ms = 0; // from accept to the end of the body
    // Once a request found enough free descriptors, later ones do: the
    // connection it came on gives way to theirs.
    bool descriptors_found = false;
    bool stopping = false; // SIGTERM came
    bool listener_failed = false;
    gint64 accept_rest_until = 0;
};

// Frees the connection unless a worker still has its request: the caller
// must not use it afterwards.
void close_connection(Responder &responder, Connection *connection)
{
    if (connection->fd >= 0) {
        close(connection->fd);
        connection->fd = -1;
    }
    if (connection->job != nullptr)
        return; // freed when its worker is done
    for (unsigned i = 0; i < responder.count; ++i)
        if (responder.connections[i] == connection) {
            responder.connections[i] = responder.connections[--responder.count];
            break;
        }
    fcgi_parser_free(connection->parser);
    g_byte_array_unref(connection->output);
    g_free(connection);
}

bool idle(const Connection *connection)
{
    return connection->fd >= 0 && connection->deadline == 0 && !connection->dispatched &&
           connection->job == nullptr && connection->output->len == 0 && !connection->closing;
}

// A request goes to a worker once the reader has all it will take: the
// body's stream has ended, CONTENT_LENGTH bytes are here, more than the
// cap is here, or the time is up (the body is then cut short).
bool body_in_hand(const Connection *connection, bool expired)
{
    const FcgiRequest *request = fcgi_parser_request(connection->parser);
    if (!request->params_ended)
        return false;
    if (request->stdin_ended || expired || request->stdin_size >= BODY_KEPT)
        return true;
    const char *length = fcgi_request_param(connection->parser, "CONTENT_LENGTH");
    if (length == nullptr || *length == '\0' || strspn(length, "0123456789") != strlen(length) ||
        strlen(length) > 9)
        return false;
    return request->stdin_size >= strtoull(length, nullptr, 10);
}

void answer_end(Connection *connection, const GByteArray *reply)
{
    std::uint16_t id = fcgi_parser_request(connection->parser)->id;
    if (reply != nullptr && !connection->aborted)
        fcgi_append_stdout(connection->output, id, reinterpret_cast<const char *>(reply->data),
                           reply->len);
    fcgi_append_end(connection->output, id, 0, FCGI_REQUEST_COMPLETE);
    connection->answered = true;
}

// The reply of a job is in: it goes out, and the client's time starts
// again, to take it and end the body, or only to take it once its time was
// up.
void job_done(const Responder &responder, Connection *connection, JobPtr job)
{
    answer_end(connection, job->reply);
    connection->deadline =
        now_ms() + (connection->cut ? MIN(responder.limit_ms, LINGER_MS) : responder.limit_ms);
}

void dispatch(Responder &responder, Connection *connection, bool expired)
{
    if (!responder.descriptors_found)
        responder.descriptors_found = descriptors_to_spare();
    Job *job = g_new0(Job, 1);
    job->connection = connection;
    job->parser = connection->parser;
    job->body = fcgi_parser_take_body(connection->parser);
    job->body_ended = fcgi_parser_request(connection->parser)->stdin_ended && !expired;
    job->descriptors_suffice = responder.descriptors_found;
    job->reply = g_byte_array_new();
    connection->job = job;
    connection->dispatched = true;
    connection->cut = expired;
    const FcgiRequest *request = fcgi_parser_request(connection->parser);
    connection->reply_held = !request->stdin_ended && request->stdin_size >= BODY_KEPT && !expired;
    answer_on_loop(job);
    if (job->stage != nullptr) {
        TSAN_HANDED_OVER(job);
        g_thread_pool_push(responder.workers, job, nullptr);
        return;
    }
    connection->job = nullptr;
    job_done(responder, connection, JobPtr{job});
}

void take_event(Connection *connection, FcgiEvent event)
{
    const FcgiRequest *request = fcgi_parser_request(connection->parser);
    switch (event) {
    case FcgiEvent::need_more:
    case FcgiEvent::params_ended:
    case FcgiEvent::stdin_ended:
        break;
    case FcgiEvent::aborted:
        connection->aborted = true;
        if (!connection->dispatched) {
            ByteArrayPtr dropped{fcgi_parser_take_body(connection->parser)};
            connection->dispatched = true;
            answer_end(connection, nullptr);
        }
        break;
    case FcgiEvent::refused:
        if (!request->keep_connection)
            connection->closing = true;
        break;
    case FcgiEvent::failed:
        connection->closing = true;
        break;
    }
}

void read_connection(Responder &responder, Connection *connection)
{
    static guint8 buffer[65536];
    ssize_t got = recv(connection->fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        // The server is gone: a reply in the making is sent if it can be.
        connection->closing = true;
        if (!connection->dispatched)
            g_byte_array_set_size(connection->output, 0);
        return;
    }
    if (connection->deadline == 0)
        connection->deadline = now_ms() + responder.limit_ms;
    std::size_t at = 0;
    while (at < static_cast<std::size_t>(got) && !connection->closing) {
        std::size_t taken = 0;
        FcgiEvent event = fcgi_parser_feed(connection->parser, buffer + at,
                                           static_cast<std::size_t>(got) - at, &taken);
        at += taken;
        // What the parser answers by itself goes out first, in order.
        GByteArray *answered = fcgi_parser_output(connection->parser);
        g_byte_array_append(connection->output, answered->data, answered->len);
        g_byte_array_set_size(answered, 0);
        take_event(connection, event);
    }
    if (!connection->dispatched && !connection->closing && body_in_hand(connection, false))
        dispatch(responder, connection, false);
}

// A request is over once its reply is sent and its body's stream has ended
// (or it was aborted): nothing is left unread that could reset the
// connection under the reply. A kept connection then waits for the next;
// any other is closed at once. False when the connection was closed.
bool finish_request(Responder &responder, Connection *connection)
{
    const FcgiRequest *request = fcgi_parser_request(connection->parser);
    if (!connection->answered || connection->output->len > 0 || connection->job != nullptr)
        return true;
    if (!request->stdin_ended && !connection->aborted)
        return true;
    bool keep = request->keep_connection && !responder.stopping && !connection->closing;
    fcgi_parser_end_request(connection->parser);
    if (!keep) {
        close_connection(responder, connection);
        return false;
    }
    connection->deadline = 0;
    connection->idle_since = now_ms();
    connection->dispatched = connection->answered = connection->aborted = false;
    connection->reply_held = connection->cut = false;
    return true;
}

// False when the client is gone and the connection was closed.
bool holding(const Connection *connection)
{
    return connection->reply_held && !fcgi_parser_request(connection->parser)->stdin_ended;
}

bool write_connection(Responder &responder, Connection *connection)
{
    GByteArray *output = connection->output;
    ssize_t sent = send(connection->fd, output->data, output->len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (sent < 0) {
        g_byte_array_set_size(output, 0);
        close_connection(responder, connection);
        return false;
    }
    g_byte_array_remove_range(output, 0, static_cast<guint>(sent));
    return true;
}

// Whatever a connection can do now, after its last event; it may be closed
// (and freed) by it.
void settle(Responder &responder, Connection *connection)
{
    if (connection->output->len > 0 && !holding(connection) &&
        !write_connection(responder, connection))
        return;
    if (!finish_request(responder, connection))
        return;
    if (connection->closing && connection->output->len == 0)
        close_connection(responder, connection);
}

void take_finished_jobs(Responder &responder)
{
    eventfd_t ignored = 0;
    eventfd_read(responder.handback.wake_fd, &ignored);
    while (auto *finished =
               static_cast<Job *>(g_async_queue_try_pop(responder.handback.finished))) {
        TSAN_TAKEN_OVER(finished);
        JobPtr job{finished};
        Connection *connection = job->connection;
        connection->job = nullptr;
        if (connection->fd < 0) {
            close_connection(responder, connection);
            continue;
        }
        job_done(responder, connection, std::move(job));
        settle(responder, connection);
    }
}

void expire(Responder &responder, Connection *connection)
{
    if (connection->job != nullptr)
        return;
    if (!connection->dispatched && !connection->closing && body_in_hand(connection, true)) {
        dispatch(responder, connection, true);
        if (connection->job == nullptr)
            settle(responder, connection);
        return;
    }
    if (holding(connection)) {
        // The rest of the body stays unread: the reply goes, and then the
        // connection.
        connection->reply_held = false;
        connection->closing = true;
        connection->deadline = now_ms() + responder.limit_ms;
        settle(responder, connection);
        return;
    }
    close_connection(responder, connection);
}

Connection *longest_idle(const Responder &responder)
{
    Connection *found = nullptr;
    for (unsigned i = 0; i < responder.count; ++i) {
        Connection *connection = responder.connections[i];
        if (idle(connection) && (found == nullptr || connection->idle_since < found->idle_since))
            found = connection;
    }
    return found;
}

bool accepting(const Responder &responder, gint64 now)
{
    return !responder.stopping && !responder.listener_failed &&
           now >= responder.accept_rest_until &&
           (responder.count < FCGI_CONNECTIONS_MAX || longest_idle(responder) != nullptr);
}

// At the bound, the connection idle the longest gives way to the new one.
void accept_connection(Responder &responder)
{
    if (responder.count == FCGI_CONNECTIONS_MAX) {
        Connection *oldest = longest_idle(responder);
        if (oldest == nullptr)
            return;
        close_connection(responder, oldest);
    }
    int fd = accept4(responder.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            responder.accept_rest_until = now_ms() + ACCEPT_REST_MS;
        else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED && errno != EPROTO)
            responder.listener_failed = true;
        return;
    }
    auto *connection = g_new0(Connection, 1);
    connection->fd = fd;
    connection->parser = fcgi_parser_new(BODY_KEPT);
    connection->output = g_byte_array_new();
    connection->deadline = now_ms() + responder.limit_ms;
    responder.connections[responder.count++] = connection;
}

// SIGTERM: no more connections; those idle between requests close now, and
// every request in hand is answered (a body still arriving has its time).
void take_signals(Responder &responder)
{
    signalfd_siginfo info{};
    while (read(responder.signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo != SIGTERM)
            continue; // SIGHUP changes nothing
        responder.stopping = true;
    }
    if (!responder.stopping)
        return;
    for (unsigned i = responder.count; i-- > 0;)
        if (idle(responder.connections[i]))
            close_connection(responder, responder.connections[i]);
}

int next_timeout(const Responder &responder, gint64 now)
{
    gint64 next = -1;
    auto consider = [&](gint64 at) {
        if (next < 0 || at < next)
            next = at;
    };
    for (unsigned i = 0; i < responder.count; ++i) {
        const Connection *connection = responder.connections[i];
        if (connection->deadline != 0 && connection->job == nullptr)
            consider(connection->deadline);
    }
    if (responder.accept_rest_until > now)
        consider(responder.accept_rest_until);
    if (next < 0)
        return -1;
    return next <= now ? 0 : static_cast<int>(next - now);
}

// What one turn of the loop waits for: signals, finished jobs, the
// listening socket while it accepts, then the connections.
struct Watched {
    pollfd fds[FCGI_CONNECTIONS_MAX + 3];
    Connection *connections[FCGI_CONNECTIONS_MAX + 3];
    nfds_t count;
    nfds_t first_connection;
    bool listening;
};

// A connection is read while it has room in its output: one whose client
// sends records that are answered (FCGI_GET_VALUES) but reads nothing
// holds no more than this, until its time is up.
constexpr guint OUTPUT_READ_MAX = 65536;

short events_of(const Connection *connection)
{
    bool sending = connection->output->len > 0 && !holding(connection);
    bool reading = !connection->closing && (!sending || connection->output->len < OUTPUT_READ_MAX);
    return static_cast<short>((reading ? POLLIN : 0) | (sending ? POLLOUT : 0));
}

void watch(const Responder &responder, Watched &watched, gint64 now)
{
    watched.count = 0;
    watched.fds[watched.count++] = {responder.signals, POLLIN, 0};
    watched.fds[watched.count++] = {responder.handback.wake_fd, POLLIN, 0};
    watched.listening = accepting(responder, now);
    if (watched.listening)
        watched.fds[watched.count++] = {responder.listener, POLLIN, 0};
    watched.first_connection = watched.count;
    for (unsigned i = 0; i < responder.count; ++i) {
        Connection *connection = responder.connections[i];
        short events = connection->fd >= 0 ? events_of(connection) : short{0};
        // Nothing to wait for (closing, its job out): a hang-up would be
        // reported on every turn.
        if (events == 0)
            continue;
        watched.connections[watched.count] = connection;
        watched.fds[watched.count++] = {connection->fd, events, 0};
    }
}

bool still_open(const Responder &responder, const Connection *connection, int fd)
{
    for (unsigned i = 0; i < responder.count; ++i)
        if (responder.connections[i] == connection)
            return connection->fd == fd;
    return false;
}

void take_ready(Responder &responder, const Watched &watched)
{
    if ((watched.fds[0].revents & POLLIN) != 0)
        take_signals(responder);
    if ((watched.fds[1].revents & POLLIN) != 0)
        take_finished_jobs(responder);
    for (nfds_t i = watched.first_connection; i < watched.count; ++i) {
        Connection *connection = watched.connections[i];
        short revents = watched.fds[i].revents;
        // Closed meanwhile: by a finished job, SIGTERM or the bound.
        if (revents == 0 || !still_open(responder, connection, watched.fds[i].fd))
            continue;
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !connection->closing)
            read_connection(responder, connection);
        if (connection->fd >= 0)
            settle(responder, connection);
    }
    if (watched.listening && (watched.fds[2].revents & POLLIN) != 0)
        accept_connection(responder);
}

void expire_due(Responder &responder)
{
    gint64 now = now_ms();
    for (unsigned i = responder.count; i-- > 0;) {
        Connection *connection = responder.connections[i];
        if (connection->fd >= 0 && connection->deadline != 0 && connection->job == nullptr &&
            now >= connection->deadline)
            expire(responder, connection);
    }
}

void run(Responder &responder)
{
    Watched watched{};
    while (!(responder.stopping || responder.listener_failed) || responder.count > 0) {
        gint64 now = now_ms();
        watch(responder, watched, now);
        int ready = poll(watched.fds, watched.count, next_timeout(responder, now));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0)
            take_ready(responder, watched);
        expire_due(responder);
        if (responder.stopping)
            for (unsigned i = responder.count; i-- > 0;)
                if (idle(responder.connections[i]))
                    close_connection(responder, responder.connections[i]);
    }
}

} // namespace

bool fastcgi_listening()
{
    int listening = 0;
    socklen_t size = sizeof listening;
    return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
           listening != 0;
}

int serve_fastcgi()
{
    // Taken in one place, the loop, and blocked before any thread exists,
    // so that every thread inherits the mask: no read or write of a request
    // is interrupted.
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);

    Responder responder;
    responder.signals = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
    responder.handback.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (responder.signals < 0 || responder.handback.wake_fd < 0)
        return 1;
    // Other responders may share the socket: an accept that one of them won
    // must not wait.
    int flags = fcntl(responder.listener, F_GETFL);
    if (flags < 0 || fcntl(responder.listener, F_SETFL, flags | O_NONBLOCK) != 0)
        return 1;
    responder.limit_ms = request_time_limit_ms();
    AsyncQueuePtr finished{g_async_queue_new()};
    responder.handback.finished = finished.get();
    responder.workers =
        g_thread_pool_new(answer_job, &responder.handback, WORKERS_MAX, FALSE, nullptr);
    keep_system_bus();

    run(responder);
    g_thread_pool_free(responder.workers, FALSE, TRUE);
    return responder.listener_failed && !responder.stopping ? 1 : 0;
}
