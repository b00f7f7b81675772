#include "fastcgi.h"

#include "intake.h"
#include "records.h"
#include "reply.h"
#include "request.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>

// One thread at a time runs the loop: it polls, reads and writes every
// connection. A request is answered once it is all here (its parameters and
// its body, or the part the reader will take), so that a slow client holds
// only its connection: by the loop up to the first stage that waits on the
// bus. The thread that gathered such a stage hands the loop to a waiting
// thread (a follower) and makes the call itself, then sends the replies, so
// that a request wakes no thread but GDBus's own on its way; all share the
// one kept bus connection. Replies are collected in memory and sent as far
// as the socket takes them; what is left the loop sends: a client that does
// not read holds only its own connection. The loop's state is under one
// lock, which the loop lets go only while it waits in poll.
namespace {

// Calls made at once; more wait for a thread. A call holds its thread for
// as long as the service takes, up to the D-Bus time-out. One more thread
// runs the loop.
constexpr unsigned WORKERS_MAX = 16;
// The thread that leads the loop makes the calls it gathers itself, which
// spares a request two thread switches; a watchman takes the loop from it
// once it is away longer than this, so that a call does not hold the
// requests that come meanwhile: they are read this much later at most.
constexpr gint64 AWAY_MS = 2;
// The callers, the leader and the watchman.
constexpr unsigned THREADS_MAX = WORKERS_MAX + 2;
// The D-Bus library's default time-out: a request that waited for a thread
// has that much less for its calls, so that it never waits two.
constexpr gint64 BUS_TIMEOUT_MS = 25000;
// While this many calls are in flight, the requests that need the same one
// gather for the next, made when one returns, or after GATHER_MS if none
// has: a service that hangs holds each request for one time-out and that
// at most. Below it a request's call starts at once: two requests do not
// wait for each other's call, many go together.
constexpr guint IN_FLIGHT_BEFORE_GATHERING = 2;
constexpr gint64 GATHER_MS = 2;
// A wait longer than the gathering is taken off the calls' time-out; a
// shorter one leaves them their default.
constexpr gint64 WORKER_WAIT_NOTICED_MS = GATHER_MS + 3;
// How long a connection may take from its first byte (or its accept) to the
// end of its params: servers send them at once, behind the begin record.
constexpr gint64 HEAD_MS = 5000;
// Descriptors kept free beside the connections: the responder's own eight
// (the standard three, the listener being standard input; the signals, the
// wake-up, the watchman's timer and epoll; the bus connection) and what
// requests need at once: each call in flight holds one, a CGI-sized
// request sixteen.
constexpr rlim_t DESCRIPTORS_RESERVED = 8 + (2 * DESCRIPTORS_NEEDED);
// The most connections, whatever the descriptor limit: each holds at most
// its params, its body and its untaken output.
constexpr unsigned CONNECTIONS_CEILING = 4096;
// What the responder holds of its clients' bytes at most, all connections
// together: params, bodies, untaken output and what waits for the next
// request. Past it, the requests in hand that hold the most are refused
// (FCGI_OVERLOADED) until it holds less again.
constexpr std::size_t MEMORY_BUDGET = 64UL * 1024UL * 1024UL;
// Connections taken in one turn of the loop at most.
constexpr int ACCEPTS_PER_TURN = 32;
// At most one log line of a kind per this long; the rest are counted.
constexpr gint64 LOG_INTERVAL_MS = 1000;
// One byte past the reader's cap tells a longer body from one at the cap.
constexpr std::size_t BODY_KEPT = REQUEST_BODY_MAX + 1;
// How long accepting rests when the process is out of descriptors.
constexpr gint64 ACCEPT_REST_MS = 100;
// After a body cut short at its limit, how long the client has to take the
// reply while what it still sends is read and dropped, so that closing
// does not reset the connection under the reply.
constexpr gint64 LINGER_MS = 2000;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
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

struct Connection;
struct Batch;

// A request as the loop and a caller answer it.
struct Job {
    // Null once the client is gone: then the reply goes nowhere. Read and
    // written under the loop's lock only.
    Connection *connection;
    FcgiParams *params; // taken from the parser, as the body is
    GByteArray *body;
    bool body_ended; // nothing follows what is kept
    bool descriptors_suffice;
    GByteArray *reply;
    Exchange exchange; // into reply
    // The stage left for a caller, with its request.
    int (*stage)(Exchange &exchange, WsRequestPtr request);
    WsRequest *request;
    gint64 queued_at; // ms, when its stage was ready
    gint cancelled;   // atomic: the client is gone, the stage is not run
    Batch *batch;     // the requests that share its calls; under the lock
};

void free_job(Job *job)
{
    free_ws_request(job->request);
    fcgi_params_free(job->params);
    g_byte_array_unref(job->body);
    g_byte_array_unref(job->reply);
    g_free(job);
}
using JobPtr = std::unique_ptr<Job, Free<free_job>>;

// Requests whose stages need the same call, answered by one: gathered by
// the loop, then taken by a caller, which makes the call once every one of
// them is here and sends their replies. Nothing of it outlives its call.
struct Batch {
    GPtrArray *jobs; // Job *; none is added once it has started
    CallKey key;     // the loop's own, to compare
    gint64 first_at; // ms, when its first request's stage was ready
    bool started;
    bool calling; // taken by a thread, its call made or being made
};

void free_batch(Batch *batch)
{
    release_call_key(batch->key);
    g_ptr_array_unref(batch->jobs);
    g_free(batch);
}
using BatchPtr = std::unique_ptr<Batch, Free<free_batch>>;

// Where a connection is in its life. A request goes head, body, then
// answering (out with a caller) or straight to replied; held while its reply
// waits for the rest of a body over the cap; then idle on a kept
// connection, or closed.
enum class Phase : std::uint8_t {
    head,      // its begin record and params arriving, or nothing yet
    body,      // its params in, its body arriving
    answering, // out with a caller
    replied,   // its reply in the output, to be taken, and its body's stream to end
    // Its reply kept back until the rest of a body over the cap has come, as
    // the CGI reader drops it before it returns: a server may stop sending
    // the body once a reply comes, then wait for the connection to close.
    held,
    idle,    // kept between requests, with no deadline: the first to give way
    closing, // no more reading: closed once the output is sent
    closed,  // out of the loop, freed at the end of its turn
};

struct Connection {
    Phase phase;
    int fd;
    FcgiParser *parser;
    GByteArray *output;  // records not yet sent
    GByteArray *pending; // bytes of the next request, fed once this one is over
    gint64 deadline;     // ms, monotonic; of every phase but idle, answering and closed
    gint64 idle_since;
    gint64 began; // its request's first byte, or its accept
    // CONTENT_LENGTH as read when the params ended; -1: absent, or not 1 to 9 digits.
    long long content_length;
    Job *job; // while answering
    bool aborted;
    bool cut;    // its body was cut short at the limit
    bool polled; // in the poll of the loop's turn, as watch set it up
};

gint64 now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<gint64>(now.tv_sec) * 1000) + (now.tv_nsec / 1000000);
}

const char *job_variable(const void *source, const char *name)
{
    return fcgi_params_get(static_cast<const Job *>(source)->params, name);
}

bool job_write(void *target, const char *data, std::size_t size)
{
    g_byte_array_append(static_cast<Job *>(target)->reply, reinterpret_cast<const guint8 *>(data),
                        static_cast<guint>(size));
    return true;
}

// By the loop, up to the first stage that waits on the bus: most
// requests (the versions, every refusal and error of the intake and the
// envelope) are answered here without a thread switch, and none waits.
void answer_on_loop(Job *job)
{
    job->exchange = {job_write, job,          header_form_for(job_variable(job, "SERVER_SOFTWARE")),
                     false,     job_variable, job,
                     -1};
    const FastcgiBody body = {job->body->data, job->body->len, job->body_ended};
    BusStage stage = answer_fastcgi_request(job->exchange, body, job->descriptors_suffice);
    job->stage = stage.run;
    job->request = stage.request.release();
}

// The stages of a batch's requests as one call answers them.
struct SharedStages {
    SharedStage *items;
    std::size_t count; // made
};

void free_shared_stages(SharedStages *stages)
{
    for (std::size_t i = 0; i < stages->count; ++i)
        stages->items[i].~SharedStage();
    g_free(stages->items);
    g_free(stages);
}
using StagesPtr = std::unique_ptr<SharedStages, Free<free_shared_stages>>;

// Without the lock: the stages of a batch, with one call for the requests
// whose client is still there. What the oldest waited is taken off the
// call's time-out.
void call_batch(Batch *batch)
{
    gint64 waited = now_ms() - batch->first_at;
    int timeout =
        waited >= WORKER_WAIT_NOTICED_MS ? static_cast<int>(MAX(1, BUS_TIMEOUT_MS - waited)) : -1;
    // On GLib's heap: the C++ runtime's operator new would be loaded into
    // every CGI run for it.
    StagesPtr stages{g_new0(SharedStages, 1)};
    stages->items = static_cast<SharedStage *>(g_malloc0_n(batch->jobs->len, sizeof(SharedStage)));
    std::size_t &count = stages->count;
    for (guint i = 0; i < batch->jobs->len; ++i) {
        auto *job = static_cast<Job *>(g_ptr_array_index(batch->jobs, i));
        WsRequestPtr request{std::exchange(job->request, nullptr)};
        if (g_atomic_int_get(&job->cancelled) != 0)
            continue;
        job->exchange.bus_timeout_ms = timeout;
        new (&stages->items[count++]) SharedStage{&job->exchange, {job->stage, std::move(request)}};
    }
    if (count > 0)
        run_shared_stages(stages->items, count, timeout);
}

// What the responder logs, each kind at most once a second.
enum LogKind { LOG_MALFORMED, LOG_BOUND, LOG_BUDGET, LOG_DESCRIPTORS, LOG_LISTENER, LOG_KINDS };

struct Responder {
    int listener = STDIN_FILENO;
    int signals = -1;
    int wake_fd = -1;  // an eventfd: the loop's poll has something new to watch
    int away_fd = -1;  // a timerfd: the leader has been away for AWAY_MS
    int watch_fd = -1; // an epoll of the timer and, while the leader is away, the listener
    // Everything below is under the lock, which the loop lets go while it
    // polls and a caller while it calls.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t called = PTHREAD_COND_INITIALIZER; // followers wait on it
    bool leading = false;                             // a thread leads the loop
    bool away = false;                                // its leader is making a call of its own
    bool polling = false;                             // the loop waits in poll, or is about to
    bool watching = false;                            // a watchman waits on the timer
    bool watchman_asked = false;                      // a thread is on its way to watch
    bool over = false;    // the loop has ended: threads leave once their calls are done
    unsigned calls = 0;   // being made, at most WORKERS_MAX
    unsigned threads = 1; // the first included
    unsigned waiting = 0; // followers
    unsigned asked = 0;   // of the followers, those asked to wake, not yet awake
    pthread_t spawned[THREADS_MAX - 1] = {};
    unsigned spawned_count = 0;
    GPtrArray *gathering = nullptr;     // Batch *, not yet started; one per call at most
    GQueue ready = G_QUEUE_INIT;        // Batch *, started, waiting for a thread to call
    GPtrArray *in_flight = nullptr;     // Batch *, started
    Connection **connections = nullptr; // bound of them
    unsigned count = 0;
    unsigned bound = 0;
    // Closed during the loop's turn, freed at its end.
    Connection **closed = nullptr;
    unsigned closed_count = 0;
    long limit_ms = 0; // from accept to the end of the body
    // The bytes held, as counted at the start of the turn and with what was
    // read since: never less than what is held.
    std::size_t held = 0;
    // Once a request found enough free descriptors, later ones do: the
    // connection it came on gives way to theirs.
    bool descriptors_found = false;
    bool stopping = false; // SIGTERM came
    bool failed = false;   // the listener or the loop failed
    gint64 accept_rest_until = 0;
    gint64 logged_at[LOG_KINDS] = {};
    unsigned not_logged[LOG_KINDS] = {};
};

void log_responder(Responder &responder, LogKind kind, const char *text)
{
    gint64 now = now_ms();
    if (responder.logged_at[kind] != 0 && now - responder.logged_at[kind] < LOG_INTERVAL_MS) {
        ++responder.not_logged[kind];
        return;
    }
    TextPtr line{
        responder.not_logged[kind] == 0
            ? g_strdup(text)
            : g_strdup_printf("%s (and %u more since the last)", text, responder.not_logged[kind])};
    log_message(LOG_LEVEL_FAILURE, line.get());
    responder.logged_at[kind] = now;
    responder.not_logged[kind] = 0;
}

// The connections the descriptor limit leaves room for.
unsigned connection_bound()
{
    rlimit limit{};
    rlim_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    if (descriptors <= DESCRIPTORS_RESERVED)
        return 1;
    return static_cast<unsigned>(MIN(descriptors - DESCRIPTORS_RESERVED, CONNECTIONS_CEILING));
}

// Takes the connection out of the loop at once: its descriptor is closed,
// a job of its out with a caller is not started or goes nowhere, and its
// memory is freed at the end of the loop's turn.
void close_connection(Responder &responder, Connection *connection)
{
    if (connection->phase == Phase::closed)
        return;
    connection->phase = Phase::closed;
    close(connection->fd);
    if (Job *job = connection->job) {
        connection->job = nullptr;
        Batch *batch = job->batch;
        if (!batch->started) {
            // Not asked yet: it leaves the batch, and an empty batch goes.
            g_ptr_array_remove_fast(batch->jobs, job);
            free_job(job);
            if (batch->jobs->len == 0) {
                g_ptr_array_remove_fast(responder.gathering, batch);
                free_batch(batch);
            }
        } else {
            job->connection = nullptr;
            g_atomic_int_set(&job->cancelled, 1);
        }
    }
    for (unsigned i = 0; i < responder.count; ++i)
        if (responder.connections[i] == connection) {
            responder.connections[i] = responder.connections[--responder.count];
            break;
        }
    responder.closed[responder.closed_count++] = connection;
}

void free_closed(Responder &responder)
{
    for (unsigned i = 0; i < responder.closed_count; ++i) {
        Connection *connection = responder.closed[i];
        fcgi_parser_free(connection->parser);
        g_byte_array_unref(connection->output);
        g_byte_array_unref(connection->pending);
        g_free(connection);
    }
    responder.closed_count = 0;
}

// Its request not yet gone to be answered.
bool still_reading(const Connection *connection)
{
    return connection->phase == Phase::head || connection->phase == Phase::body;
}

std::size_t held_by(const Connection *connection)
{
    // A job's reply is its caller's until the call is over; its params and
    // body, taken before, are only read.
    return fcgi_parser_held(connection->parser) + connection->output->len +
           connection->pending->len +
           (connection->job != nullptr
                ? fcgi_params_size(connection->job->params) + connection->job->body->len
                : 0);
}

std::size_t held_by_all(const Responder &responder)
{
    std::size_t held = 0;
    for (unsigned i = 0; i < responder.count; ++i)
        held += held_by(responder.connections[i]);
    return held;
}

// Past the budget, the requests still arriving that hold the most are
// refused, one by one, until the rest fit.
void keep_to_budget(Responder &responder)
{
    responder.held = held_by_all(responder);
    while (responder.held > MEMORY_BUDGET) {
        Connection *most = nullptr;
        for (unsigned i = 0; i < responder.count; ++i) {
            Connection *connection = responder.connections[i];
            if (still_reading(connection) && fcgi_parser_request(connection->parser)->id != 0 &&
                (most == nullptr || held_by(connection) > held_by(most)))
                most = connection;
        }
        if (most == nullptr)
            return;
        std::size_t before = held_by(most);
        fcgi_parser_overloaded(most->parser);
        fcgi_parser_move_output(most->parser, most->output);
        g_byte_array_set_size(most->pending, 0);
        most->phase = Phase::closing;
        responder.held = responder.held - before + held_by(most);
        log_responder(responder, LOG_BUDGET,
                      "FastCGI: memory budget reached, a request refused (FCGI_OVERLOADED)");
    }
}

bool idle(const Connection *connection)
{
    return connection->phase == Phase::idle && connection->output->len == 0;
}

// A request goes to be answered once the reader has all it will take: the
// body's stream has ended, CONTENT_LENGTH bytes are here, or more than the
// cap is here; at its deadline it goes with what came (its body cut short).
bool body_in_hand(const Connection *connection)
{
    const FcgiRequest *request = fcgi_parser_request(connection->parser);
    if (request->stdin_ended || request->stdin_size >= BODY_KEPT)
        return true;
    return connection->content_length >= 0 &&
           request->stdin_size >= static_cast<std::uint64_t>(connection->content_length);
}

void answer_end(Connection *connection, const GByteArray *reply)
{
    std::uint16_t id = fcgi_parser_request(connection->parser)->id;
    if (reply != nullptr && !connection->aborted)
        fcgi_append_stdout(connection->output, id, reinterpret_cast<const char *>(reply->data),
                           reply->len);
    fcgi_append_end(connection->output, id, 0, FCGI_REQUEST_COMPLETE);
}

// The reply of a job is in: it goes out, and the client's time starts
// again, to take it and end the body, or only to take it once its time was
// up.
void job_done(const Responder &responder, Connection *connection, JobPtr job)
{
    answer_end(connection, job->reply);
    const FcgiRequest *request = fcgi_parser_request(connection->parser);
    bool over_cap = !request->stdin_ended && request->stdin_size >= BODY_KEPT;
    connection->phase =
        over_cap && !connection->cut && !connection->aborted ? Phase::held : Phase::replied;
    connection->deadline =
        now_ms() + (connection->cut ? MIN(responder.limit_ms, LINGER_MS) : responder.limit_ms);
}

Batch *batch_for(const GPtrArray *batches, const WsRequest *request)
{
    for (guint i = 0; i < batches->len; ++i) {
        auto *batch = static_cast<Batch *>(g_ptr_array_index(batches, i));
        if (calls_alike(batch->key, request))
            return batch;
    }
    return nullptr;
}

// A stage joins the batch not yet started that needs its call, or begins
// one; batches start at the end of the loop's turn (start_batches).
void gather(Responder &responder, Job *job)
{
    Batch *batch = batch_for(responder.gathering, job->request);
    if (batch == nullptr) {
        batch = g_new0(Batch, 1);
        batch->jobs = g_ptr_array_new();
        batch->key = call_key_of(job->request);
        batch->first_at = job->queued_at;
        g_ptr_array_add(responder.gathering, batch);
    }
    job->batch = batch;
    g_ptr_array_add(batch->jobs, job);
}

// A batch starts while fewer calls of its own are in flight than
// IN_FLIGHT_BEFORE_GATHERING, or once it has gathered for GATHER_MS: calls
// in flight hold back the next one by that much at most, however long they
// take.
bool due(const Responder &responder, const Batch *batch, gint64 now)
{
    if (now - batch->first_at >= GATHER_MS)
        return true;
    const WsRequest *request = static_cast<const Job *>(batch->jobs->pdata[0])->request;
    guint alike = 0;
    for (guint i = 0; i < responder.in_flight->len; ++i)
        if (calls_alike(static_cast<const Batch *>(g_ptr_array_index(responder.in_flight, i))->key,
                        request))
            ++alike;
    return alike < IN_FLIGHT_BEFORE_GATHERING;
}

void start_batches(Responder &responder)
{
    gint64 now = now_ms();
    for (guint i = responder.gathering->len; i-- > 0;) {
        auto *batch = static_cast<Batch *>(g_ptr_array_index(responder.gathering, i));
        if (!due(responder, batch, now))
            continue;
        g_ptr_array_remove_index_fast(responder.gathering, i);
        batch->started = true;
        g_ptr_array_add(responder.in_flight, batch);
        g_queue_push_tail(&responder.ready, batch);
    }
}

void dispatch(Responder &responder, Connection *connection, bool expired)
{
    if (!responder.descriptors_found)
        responder.descriptors_found = descriptors_to_spare();
    Job *job = g_new0(Job, 1);
    job->connection = connection;
    job->params = fcgi_parser_take_params(connection->parser);
    job->body = fcgi_parser_take_body(connection->parser);
    job->body_ended = fcgi_parser_request(connection->parser)->stdin_ended && !expired;
    job->descriptors_suffice = responder.descriptors_found;
    job->reply = g_byte_array_new();
    connection->cut = expired;
    answer_on_loop(job);
    if (job->stage != nullptr) {
        connection->job = job;
        connection->phase = Phase::answering;
        job->queued_at = now_ms();
        gather(responder, job);
        return;
    }
    job_done(responder, connection, JobPtr{job});
}

void take_event(Responder &responder, Connection *connection, FcgiEvent event)
{
    const FcgiRequest *request = fcgi_parser_request(connection->parser);
    switch (event) {
    case FcgiEvent::need_more:
        break;
    case FcgiEvent::params_ended:
        connection->content_length =
            decimal_of(fcgi_request_param(connection->parser, "CONTENT_LENGTH"));
        connection->phase = Phase::body;
        connection->deadline = connection->began + responder.limit_ms;
        break;
    case FcgiEvent::stdin_ended:
        if (connection->phase == Phase::held)
            connection->phase = Phase::replied;
        break;
    case FcgiEvent::aborted:
        connection->aborted = true;
        if (connection->phase == Phase::held)
            connection->phase = Phase::replied; // no more of the body comes: the reply goes
        if (still_reading(connection)) {
            ByteArrayPtr dropped{fcgi_parser_take_body(connection->parser)};
            answer_end(connection, nullptr);
            connection->phase = Phase::replied;
        }
        break;
    case FcgiEvent::refused:
        connection->phase = request->keep_connection ? Phase::idle : Phase::closing;
        connection->idle_since = now_ms();
        break;
    case FcgiEvent::failed: {
        TextPtr text{g_strdup_printf("FastCGI connection closed: %s",
                                     fcgi_parser_failure(connection->parser))};
        log_responder(responder, LOG_MALFORMED, text.get());
        connection->phase = Phase::closing;
        break;
    }
    }
}

// Whether the request in hand has all it reads: what follows belongs to
// the next request, which starts once this one is over.
bool reading_done(const Connection *connection)
{
    const FcgiRequest *request = fcgi_parser_request(connection->parser);
    return request->id != 0 && (request->stdin_ended || connection->aborted);
}

// Feeds bytes to the parser up to the end of the request in hand; the rest
// waits in pending.
void feed(Responder &responder, Connection *connection, const guint8 *data, std::size_t size)
{
    if (connection->phase == Phase::idle) {
        connection->phase = Phase::head;
        connection->began = now_ms();
        connection->deadline = connection->began + MIN(HEAD_MS, responder.limit_ms);
    }
    std::size_t at = 0;
    while (at < size && connection->phase != Phase::closing) {
        if (connection->pending->len > 0 || reading_done(connection)) {
            g_byte_array_append(connection->pending, data + at, static_cast<guint>(size - at));
            break;
        }
        std::size_t taken = 0;
        FcgiEvent event = fcgi_parser_feed(connection->parser, data + at, size - at, &taken);
        at += taken;
        // What the parser answers by itself goes out first, in order.
        fcgi_parser_move_output(connection->parser, connection->output);
        take_event(responder, connection, event);
    }
    if (connection->phase == Phase::body && body_in_hand(connection))
        dispatch(responder, connection, false);
}

void read_connection(Responder &responder, Connection *connection)
{
    static guint8 buffer[65536];
    ssize_t got = recv(connection->fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        // The client is gone: a reply in the making is sent if it can be;
        // a request still to be answered is not started.
        if (connection->phase == Phase::replied || connection->phase == Phase::held)
            connection->phase = Phase::closing;
        else
            close_connection(responder, connection);
        return;
    }
    responder.held += static_cast<std::size_t>(got);
    feed(responder, connection, buffer, static_cast<std::size_t>(got));
    if (responder.held > MEMORY_BUDGET)
        keep_to_budget(responder);
}

enum class Finished { no, closed, next };

// A request is over once its reply is sent and its body's stream has ended
// (or it was aborted): nothing is left unread that could reset the
// connection under the reply. A kept connection then goes on with what
// came of the next request, or waits for it; any other is closed at once.
Finished finish_request(Responder &responder, Connection *connection)
{
    const FcgiRequest *request = fcgi_parser_request(connection->parser);
    if (connection->phase != Phase::replied || connection->output->len > 0)
        return Finished::no;
    if (!request->stdin_ended && !connection->aborted)
        return Finished::no;
    bool keep = request->keep_connection && !responder.stopping;
    fcgi_parser_end_request(connection->parser);
    if (!keep) {
        close_connection(responder, connection);
        return Finished::closed;
    }
    connection->phase = Phase::idle;
    connection->idle_since = now_ms();
    connection->aborted = connection->cut = false;
    if (connection->pending->len == 0)
        return Finished::no;
    ByteArrayPtr next{std::exchange(connection->pending, g_byte_array_new())};
    feed(responder, connection, next->data, next->len);
    return Finished::next;
}

// False when the client is gone and the connection was closed.
bool write_connection(Responder &responder, Connection *connection)
{
    GByteArray *output = connection->output;
    ssize_t sent = send(connection->fd, output->data, output->len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (sent < 0) {
        close_connection(responder, connection);
        return false;
    }
    g_byte_array_remove_range(output, 0, static_cast<guint>(sent));
    return true;
}

// Whatever a connection can do now, after its last event; it may be closed
// by it.
void settle(Responder &responder, Connection *connection)
{
    for (;;) {
        if (connection->output->len > 0 && connection->phase != Phase::held &&
            !write_connection(responder, connection))
            return;
        Finished finished = finish_request(responder, connection);
        if (finished == Finished::closed)
            return;
        if (finished == Finished::no)
            break;
    }
    if (connection->phase == Phase::closing && connection->output->len == 0)
        close_connection(responder, connection);
}

void expire(Responder &responder, Connection *connection)
{
    switch (connection->phase) {
    case Phase::body:
        dispatch(responder, connection, true);
        if (connection->phase != Phase::answering)
            settle(responder, connection);
        return;
    case Phase::held:
        // The rest of the body stays unread: the reply goes, and then the
        // connection.
        connection->phase = Phase::closing;
        connection->deadline = now_ms() + responder.limit_ms;
        settle(responder, connection);
        return;
    case Phase::head:
    case Phase::replied:
    case Phase::closing:
        close_connection(responder, connection);
        return;
    case Phase::answering:
    case Phase::idle:
    case Phase::closed:
        return;
    }
}

bool has_deadline(const Connection *connection)
{
    return connection->phase != Phase::idle && connection->phase != Phase::answering &&
           connection->phase != Phase::closed;
}

// The connection that gives way to a new one at the bound: the one idle the
// longest, else the one longest on its begin record and params.
Connection *giving_way(const Responder &responder)
{
    Connection *found = nullptr;
    for (unsigned i = 0; i < responder.count; ++i) {
        Connection *connection = responder.connections[i];
        if (idle(connection) && (found == nullptr || connection->idle_since < found->idle_since))
            found = connection;
    }
    if (found != nullptr)
        return found;
    for (unsigned i = 0; i < responder.count; ++i) {
        Connection *connection = responder.connections[i];
        if (connection->phase == Phase::head &&
            (found == nullptr || connection->began < found->began))
            found = connection;
    }
    return found;
}

bool accepting(const Responder &responder, gint64 now)
{
    return !responder.stopping && !responder.failed && now >= responder.accept_rest_until;
}

// A new connection is taken first; at the bound, another gives way to it,
// or it is closed when none can. False when no more are waiting, or none
// can be taken now.
bool accept_connection(Responder &responder)
{
    int fd = accept4(responder.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            responder.accept_rest_until = now_ms() + ACCEPT_REST_MS;
            log_responder(responder, LOG_DESCRIPTORS,
                          "FastCGI: out of descriptors or memory, accepting paused");
        } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
            TextPtr text{
                g_strdup_printf("FastCGI: the listening socket failed: %s", g_strerror(errno))};
            log_responder(responder, LOG_LISTENER, text.get());
            responder.failed = true;
        }
        return false;
    }
    if (responder.count == responder.bound) {
        Connection *yielding = giving_way(responder);
        log_responder(responder, LOG_BOUND,
                      yielding != nullptr
                          ? "FastCGI: at the bound on connections, one waiting gave way"
                          : "FastCGI: at the bound on connections, a new one refused");
        if (yielding == nullptr) {
            close(fd);
            return true;
        }
        close_connection(responder, yielding);
    }
    auto *connection = g_new0(Connection, 1);
    connection->phase = Phase::head;
    connection->fd = fd;
    connection->parser = fcgi_parser_new(BODY_KEPT, responder.bound);
    connection->output = g_byte_array_new();
    connection->pending = g_byte_array_new();
    connection->began = now_ms();
    connection->deadline = connection->began + MIN(HEAD_MS, responder.limit_ms);
    connection->content_length = -1;
    responder.connections[responder.count++] = connection;
    // A server writes its request as it connects: read at once, it is
    // spared a turn of the loop.
    read_connection(responder, connection);
    if (connection->phase != Phase::closed)
        settle(responder, connection);
    return true;
}

void close_idle(Responder &responder)
{
    for (unsigned i = responder.count; i-- > 0;)
        if (idle(responder.connections[i]))
            close_connection(responder, responder.connections[i]);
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
    if (responder.stopping)
        close_idle(responder);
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
        if (has_deadline(connection))
            consider(connection->deadline);
    }
    if (responder.accept_rest_until > now)
        consider(responder.accept_rest_until);
    for (guint i = 0; i < responder.gathering->len; ++i)
        consider(static_cast<const Batch *>(g_ptr_array_index(responder.gathering, i))->first_at +
                 GATHER_MS);
    if (next < 0)
        return -1;
    return next <= now ? 0 : static_cast<int>(next - now);
}

// What one turn of the loop waits for: signals, finished jobs, the
// listening socket while it accepts, then the connections.
struct Watched {
    pollfd *fds; // bound + 3 of them
    Connection **connections;
    nfds_t count;
    nfds_t first_connection;
    bool listening;
};

// A connection is read while it has room in its output, whatever its state:
// one whose client sends records that are answered (FCGI_GET_VALUES) but
// reads nothing holds no more than this, until its time is up. So is what
// waits for the next request.
constexpr guint OUTPUT_READ_MAX = 65536;

// A connection closed after its reply, its request in a call: what it may
// send now changes nothing until the call is over, so it is left unwatched.
// Its socket is then in no poll when the caller closes it, and goes at
// once, with the reply.
bool unwatched_in_call(const Connection *connection)
{
    return connection->phase == Phase::answering && connection->job->batch->calling &&
           !fcgi_parser_request(connection->parser)->keep_connection;
}

short events_of(const Connection *connection)
{
    if (unwatched_in_call(connection))
        return 0;
    bool sending = connection->output->len > 0 && connection->phase != Phase::held;
    bool reading = connection->phase != Phase::closing &&
                   connection->output->len < OUTPUT_READ_MAX &&
                   connection->pending->len < OUTPUT_READ_MAX;
    return static_cast<short>((reading ? POLLIN : 0) | (sending ? POLLOUT : 0));
}

// Whether the loop's poll, as its turn set it up, still fits a connection
// after a call: a closed one is not in it; an open one is, and is read
// with no deadline to keep.
bool watched_as_before(const Connection *connection, bool was_watched)
{
    if (connection->phase == Phase::closed)
        return !was_watched;
    return was_watched && (idle(connection) || connection->phase == Phase::answering) &&
           connection->pending->len < OUTPUT_READ_MAX;
}

// Under the lock, a call being over: each reply goes out as far as the
// socket takes it, and what is left, or a connection now closed, is the
// loop's to watch: it is woken for it. The calls its return lets start are
// started.
void deliver_batch(Responder &responder, BatchPtr batch)
{
    g_ptr_array_remove_fast(responder.in_flight, batch.get());
    bool stale = false;
    for (guint i = 0; i < batch->jobs->len; ++i) {
        JobPtr job{static_cast<Job *>(g_ptr_array_index(batch->jobs, i))};
        Connection *connection = job->connection;
        if (connection == nullptr)
            continue; // its client is gone
        bool was_watched = connection->polled;
        connection->job = nullptr;
        job_done(responder, connection, std::move(job));
        settle(responder, connection);
        stale = stale || !watched_as_before(connection, was_watched);
    }
    start_batches(responder);
    // A batch left gathering has a time the poll may not know, one ready
    // waits for the leader to take it; a loop that is stopping ends with
    // its last connection.
    stale = stale || responder.gathering->len > 0 || !g_queue_is_empty(&responder.ready) ||
            (responder.stopping && responder.count == 0);
    if (stale && responder.polling)
        eventfd_write(responder.wake_fd, 1);
}

void watch(Responder &responder, Watched &watched, gint64 now)
{
    watched.count = 0;
    watched.fds[watched.count++] = {responder.signals, POLLIN, 0};
    watched.fds[watched.count++] = {responder.wake_fd, POLLIN, 0};
    watched.listening = accepting(responder, now);
    if (watched.listening)
        watched.fds[watched.count++] = {responder.listener, POLLIN, 0};
    watched.first_connection = watched.count;
    for (unsigned i = 0; i < responder.count; ++i) {
        Connection *connection = responder.connections[i];
        short events = events_of(connection);
        connection->polled = events != 0;
        // Nothing to wait for (closing, its job out): a hang-up would be
        // reported on every turn.
        if (events == 0)
            continue;
        watched.connections[watched.count] = connection;
        watched.fds[watched.count++] = {connection->fd, events, 0};
    }
}

void take_ready(Responder &responder, const Watched &watched)
{
    responder.held = held_by_all(responder);
    if ((watched.fds[0].revents & POLLIN) != 0)
        take_signals(responder);
    eventfd_t ignored = 0;
    if ((watched.fds[1].revents & POLLIN) != 0)
        eventfd_read(responder.wake_fd, &ignored);
    for (nfds_t i = watched.first_connection; i < watched.count; ++i) {
        Connection *connection = watched.connections[i];
        short revents = watched.fds[i].revents;
        // Closed meanwhile (by a finished job, SIGTERM or the bound): its
        // memory lasts to the end of the turn.
        if (revents == 0 || connection->phase == Phase::closed)
            continue;
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && connection->phase != Phase::closing)
            read_connection(responder, connection);
        if (connection->phase != Phase::closed)
            settle(responder, connection);
    }
    // A crowd that connects at once is taken in a few turns, not one each.
    if (watched.listening && (watched.fds[2].revents & POLLIN) != 0)
        for (int i = 0; i < ACCEPTS_PER_TURN && accept_connection(responder); ++i) {
        }
}

void expire_due(Responder &responder)
{
    gint64 now = now_ms();
    for (unsigned i = responder.count; i-- > 0;) {
        if (i >= responder.count)
            continue; // closed by the one before
        Connection *connection = responder.connections[i];
        if (has_deadline(connection) && now >= connection->deadline)
            expire(responder, connection);
    }
}

// One turn of the loop, with the lock held but while it polls. False when
// poll failed: the loop is over.
bool turn(Responder &responder, Watched &watched)
{
    gint64 now = now_ms();
    watch(responder, watched, now);
    responder.polling = true;
    int timeout = next_timeout(responder, now);
    pthread_mutex_unlock(&responder.lock);
    int ready = poll(watched.fds, watched.count, timeout);
    int failure = errno;
    pthread_mutex_lock(&responder.lock);
    responder.polling = false;
    if (ready < 0 && failure != EINTR) {
        TextPtr text{g_strdup_printf("FastCGI: poll failed: %s", g_strerror(failure))};
        log_responder(responder, LOG_LISTENER, text.get());
        responder.failed = true;
        return false;
    }
    if (ready >= 0)
        take_ready(responder, watched);
    expire_due(responder);
    if (responder.stopping)
        close_idle(responder);
    start_batches(responder);
    free_closed(responder);
    return true;
}

void *serve(void *data);

// Under the lock: a thread more, which finds its part (serve).
bool spawn(Responder &responder)
{
    pthread_t thread{};
    if (responder.threads == THREADS_MAX ||
        pthread_create(&thread, nullptr, serve, &responder) != 0)
        return false;
    responder.spawned[responder.spawned_count++] = thread;
    ++responder.threads;
    return true;
}

// Under the lock: a follower asked to wake, else a thread started.
bool recruit_one(Responder &responder)
{
    if (responder.waiting > responder.asked) {
        ++responder.asked;
        pthread_cond_signal(&responder.called);
        return true;
    }
    return spawn(responder);
}

// Under the lock: whether a watchman will see the loop's timer, so that
// the leader may leave the loop for a call.
bool watchman_assured(Responder &responder)
{
    if (responder.watching || responder.watchman_asked)
        return true;
    responder.watchman_asked = recruit_one(responder);
    return responder.watchman_asked;
}

// Under the lock: what the watchman waits for, set as the leader leaves
// the loop for a call (the timer, and a new connection while the loop
// accepts), stopped as it comes back (0).
void set_away_timer(const Responder &responder, gint64 ms)
{
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    when.it_value.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    timerfd_settime(responder.away_fd, 0, &when, nullptr);
    epoll_event listener{};
    listener.events = ms > 0 && accepting(responder, now_ms()) ? EPOLLIN | EPOLLONESHOT : 0;
    epoll_ctl(responder.watch_fd, EPOLL_CTL_MOD, responder.listener, &listener);
}

// Under the lock: runs the loop's turns until the loop is over (null), or
// until a call is ready that this thread may make: one at most in flight
// beyond the others, and a watchman there to take the loop meanwhile. The
// calls ready beside it get a thread each, as far as there are threads.
Batch *lead(Responder &responder, Watched &watched)
{
    for (;;) {
        // A ready call is taken before the loop waits again: the threads
        // asked for the others may have taken other parts by the time they
        // come, and a watchman that took the loop finds what was left.
        if (!g_queue_is_empty(&responder.ready) && responder.calls < WORKERS_MAX &&
            watchman_assured(responder)) {
            auto *batch = static_cast<Batch *>(g_queue_pop_head(&responder.ready));
            for (guint i = g_queue_get_length(&responder.ready); i > 0 && recruit_one(responder);
                 --i) {
            }
            return batch;
        }
        bool polled = turn(responder, watched);
        if (!polled || ((responder.stopping || responder.failed) && responder.count == 0)) {
            responder.over = true;
            responder.leading = false;
            pthread_cond_broadcast(&responder.called);
            itimerspec now{};
            now.it_value.tv_nsec = 1; // the watchman wakes, and leaves
            timerfd_settime(responder.away_fd, 0, &now, nullptr);
            return nullptr;
        }
    }
}

// Under the lock: the watchman waits for the loop's timer, and takes the
// loop from a leader away too long. True when it now leads.
bool keep_watch(Responder &responder)
{
    responder.watching = true;
    responder.watchman_asked = false;
    pthread_mutex_unlock(&responder.lock);
    epoll_event ready[2];
    epoll_wait(responder.watch_fd, ready, 2, -1);
    pthread_mutex_lock(&responder.lock);
    responder.watching = false;
    std::uint64_t expired = 0;
    // The timer, when it was what woke it, else a new connection.
    ssize_t drained = read(responder.away_fd, &expired, sizeof expired);
    static_cast<void>(drained);
    if (!responder.away || responder.over)
        return false; // the leader came back first
    responder.away = false;
    set_away_timer(responder, 0);
    return true;
}

// Under the lock: one call made without it, then its replies sent.
void make_call(Responder &responder, Batch *batch)
{
    batch->calling = true;
    ++responder.calls;
    pthread_mutex_unlock(&responder.lock);
    call_batch(batch);
    pthread_mutex_lock(&responder.lock);
    --responder.calls;
}

// Under the lock: the leader's part, its turns of the loop and the calls
// it makes itself. False once it leads no more.
bool lead_and_call(Responder &responder, Watched &watched)
{
    Batch *batch = lead(responder, watched);
    if (batch == nullptr)
        return false;
    responder.away = true;
    set_away_timer(responder, AWAY_MS);
    make_call(responder, batch);
    bool leads = responder.away; // else the watchman took the loop
    if (leads) {
        responder.away = false;
        set_away_timer(responder, 0);
    }
    deliver_batch(responder, BatchPtr{batch});
    return leads;
}

// Under the lock: a follower waits to be asked, to watch or to call.
void wait_to_be_asked(Responder &responder)
{
    ++responder.waiting;
    while (responder.asked == 0 && !responder.over)
        pthread_cond_wait(&responder.called, &responder.lock);
    if (responder.asked > 0)
        --responder.asked;
    --responder.waiting;
}

// Every thread, by turns: the loop when none leads it, making its own
// calls while a watchman stands by; the watchman when there is none; a
// call that is ready; else it waits to be asked for one of those.
void *serve(void *data)
{
    auto &responder = *static_cast<Responder *>(data);
    Watched watched{};
    watched.fds = g_new0(pollfd, responder.bound + 3);
    watched.connections = g_new0(Connection *, responder.bound + 3);
    pthread_mutex_lock(&responder.lock);
    bool leads = false;
    for (;;) {
        if (!leads && !responder.leading && !responder.over)
            responder.leading = leads = true;
        if (leads)
            leads = lead_and_call(responder, watched);
        else if (!responder.watching && responder.leading && !responder.over)
            leads = keep_watch(responder);
        else if (!g_queue_is_empty(&responder.ready) && responder.calls < WORKERS_MAX) {
            auto *batch = static_cast<Batch *>(g_queue_pop_head(&responder.ready));
            make_call(responder, batch);
            deliver_batch(responder, BatchPtr{batch});
        } else if (responder.over)
            break;
        else
            wait_to_be_asked(responder);
    }
    pthread_mutex_unlock(&responder.lock);
    g_free(watched.fds);
    g_free(static_cast<gpointer>(watched.connections));
    return nullptr;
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
    responder.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    responder.away_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    responder.watch_fd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event timer = {EPOLLIN, {}};
    epoll_event listener = {0, {}};
    if (responder.signals < 0 || responder.wake_fd < 0 || responder.away_fd < 0 ||
        responder.watch_fd < 0 ||
        epoll_ctl(responder.watch_fd, EPOLL_CTL_ADD, responder.away_fd, &timer) != 0 ||
        epoll_ctl(responder.watch_fd, EPOLL_CTL_ADD, responder.listener, &listener) != 0) {
        log_message(LOG_LEVEL_FAILURE, "FastCGI: no signal or wake-up descriptor");
        return 1;
    }
    // Other responders may share the socket: an accept that one of them won
    // must not wait.
    int flags = fcntl(responder.listener, F_GETFL);
    if (flags < 0 || fcntl(responder.listener, F_SETFL, flags | O_NONBLOCK) != 0) {
        log_message(LOG_LEVEL_FAILURE, "FastCGI: the listening socket cannot be made non-blocking");
        return 1;
    }
    responder.limit_ms = request_time_limit_ms();
    responder.bound = connection_bound();
    responder.connections = g_new0(Connection *, responder.bound);
    // Every connection can close in one turn, and each accept may close one.
    responder.closed = g_new0(Connection *, (2 * responder.bound) + 1);
    responder.gathering = g_ptr_array_new();
    responder.in_flight = g_ptr_array_new();
    keep_system_bus();

    serve(&responder);
    // Each leaves once the loop is over and its call is done.
    for (unsigned i = 0; i < responder.spawned_count; ++i)
        pthread_join(responder.spawned[i], nullptr);
    free_closed(responder);
    // Left only when the loop failed: their connections are gone.
    for (guint i = 0; i < responder.gathering->len; ++i) {
        BatchPtr batch{static_cast<Batch *>(g_ptr_array_index(responder.gathering, i))};
        for (guint j = 0; j < batch->jobs->len; ++j)
            free_job(static_cast<Job *>(g_ptr_array_index(batch->jobs, j)));
    }
    g_ptr_array_unref(responder.gathering);
    g_ptr_array_unref(responder.in_flight);
    g_free(static_cast<gpointer>(responder.connections));
    g_free(static_cast<gpointer>(responder.closed));
    return responder.failed && !responder.stopping ? 1 : 0;
}
