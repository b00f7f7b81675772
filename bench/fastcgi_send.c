/* Sends COUNT requests to the FastCGI responder listening on SOCKET, each on
 * a connection of its own and with the parameters lighttpd sends, as
 * lighttpd's mod_fastcgi does, and checks that every reply is the first
 * one's. Prints the first reply (its FCGI_STDOUT stream).
 * Usage: bench_fastcgi_send SOCKET COUNT BODY_FILE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Replays one prebuilt FastCGI request over and over and compares the answers. main reads the body
   once and has build lay out the whole request in the static buffer, record by record. Each
   exchange then sends those same bytes on a new connection, reads until the peer closes and picks
   the output out of the reply records. build has to run once, before the first exchange, because
   request_size only grows and nothing resets it. */
enum { BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6 };

static char request[65536];
static size_t request_size;

static void record(int type, const char *content, size_t size)
{
    /* Version 1, type, request id 1 and content length, both high byte first, then no padding and
       a reserved byte. A size of 300 becomes the bytes 1 and 44. */
    unsigned char header[8] = {1, (unsigned char)type, 0, 1, (unsigned char)(size >> 8),
                               (unsigned char)size, 0, 0};
    /* This bound also keeps size at 65528 or less, so it fits the header's two length bytes. */
    if (request_size + sizeof header + size > sizeof request) {
        fputs("bench_fastcgi_send: request too long\n", stderr);
        exit(1);
    }
    memcpy(request + request_size, header, sizeof header);
    memcpy(request + request_size + sizeof header, content, size);
    request_size += sizeof header + size;
}

/* Name-value pairs of at most 127 bytes each: one-byte lengths. */
static size_t pair(char *to, const char *name, const char *value)
{
    size_t name_size = strlen(name), value_size = strlen(value);
    /* A length byte with its top bit set would be read as the start of a four-byte length, hence
       the limit of 127. "SERVER_PORT" and "80" give 11, 2 and 13 characters without a NUL, so 15
       is returned. */
    to[0] = (char)name_size;
    to[1] = (char)value_size;
    memcpy(to + 2, name, name_size);
    memcpy(to + 2 + name_size, value, value_size);
    return 2 + name_size + value_size;
}

static void build(const char *body, size_t body_size)
{
    char length[24];
    /* params stores only a pointer to this text, which pair reads later, so both must stay in
       scope until the pairs are built. */
    snprintf(length, sizeof length, "%zu", body_size);
    const char *const params[][2] = {
        {"CONTENT_LENGTH", length},
        {"QUERY_STRING", ""},
        {"REQUEST_URI", "/tessivo.cgi"},
        {"REDIRECT_STATUS", "200"},
        {"SCRIPT_NAME", "/tessivo.cgi"},
        {"SCRIPT_FILENAME", "/var/www/tessivo.cgi"},
        {"DOCUMENT_ROOT", "/var/www"},
        {"REQUEST_METHOD", "POST"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_SOFTWARE", "lighttpd"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_SCHEME", "http"},
        {"SERVER_PORT", "80"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"SERVER_NAME", "127.0.0.1"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "37310"},
        {"HTTP_HOST", "127.0.0.1"},
        {"HTTP_USER_AGENT", "wrk"},
        {"HTTP_ACCEPT", "*/*"},
        {"CONTENT_TYPE", "application/json"},
    };
    /* Role RESPONDER, no FCGI_KEEP_CONN. */
    record(BEGIN_REQUEST, "\0\1\0\0\0\0\0\0", 8);
    /* pair does not check for room. The 21 parameters above need less than 1 KiB, but longer ones
       must still fit here. */
    char pairs[4096];
    size_t size = 0;
    for (size_t i = 0; i < sizeof params / sizeof params[0]; ++i)
        size += pair(pairs + size, params[i][0], params[i][1]);
    record(PARAMS, pairs, size);
    /* An empty record ends a stream. That is also why an empty body skips the next record: it
       would end STDIN twice. */
    record(PARAMS, "", 0);
    if (body_size > 0)
        record(STDIN, body, body_size);
    record(STDIN, "", 0);
}

/* The FCGI_STDOUT stream of one exchange into reply (of capacity bytes):
 * its size, or -1 when the responder did not end the request and close. */
static long exchange(const char *path, char *reply, size_t capacity)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    /* The request must leave in a single send, and a partial one counts as failure. MSG_NOSIGNAL
       turns a peer that has already closed into an error return instead of a fatal SIGPIPE. */
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0 ||
        send(fd, request, request_size, MSG_NOSIGNAL) != (ssize_t)request_size) {
        perror("bench_fastcgi_send");
        exit(1);
    }
    static unsigned char in[1 << 20];
    size_t got = 0;
    ssize_t n;
    /* Stops at the peer's close, at a receive error or when the buffer is full. A responder that
       kept the connection open would block this loop. */
    while (got < sizeof in && (n = recv(fd, in + got, sizeof in - got, 0)) > 0)
        got += (size_t)n;
    close(fd);
    size_t size = 0;
    int ended = 0;
    for (size_t at = 0; at + 8 <= got;) {
        size_t length = ((size_t)in[at + 4] << 8) | in[at + 5];
        /* Checked before the copy, so a record cut off in its content or padding fails the
           exchange instead of reading stale bytes left by an earlier one. */
        if (at + 8 + length + in[at + 6] > got)
            return -1;
        /* Records of other types are stepped over. With 300 bytes of content and 4 of padding, the
           next header lies 312 bytes further on. */
        if (in[at + 1] == STDOUT && size + length <= capacity) {
            memcpy(reply + size, in + at + 8, length);
            size += length;
        }
        ended |= in[at + 1] == END_REQUEST;
        at += 8 + length + in[at + 6];
    }
    return ended ? (long)size : -1;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fputs("usage: bench_fastcgi_send SOCKET COUNT BODY_FILE\n", stderr);
        return 2;
    }
    long count = strtol(argv[2], NULL, 10);
    FILE *file = fopen(argv[3], "rb");
    static char body[16384];
    size_t body_size = file != NULL ? fread(body, 1, sizeof body, file) : 0;
    if (file == NULL || ferror(file)) {
        perror(argv[3]);
        return 1;
    }
    fclose(file);
    build(body, body_size);

    static char first[1 << 20], reply[1 << 20];
    long first_size = -1;
    for (long i = 0; i < count; ++i) {
        /* The first reply goes straight into first and stays there as the reference; later ones
           overwrite reply. */
        long size = exchange(argv[1], i == 0 ? first : reply, sizeof first);
        if (i == 0)
            first_size = size;
        /* The sizes are compared first, so memcmp sees only two complete replies of equal length.
           The first request has nothing to match and just has to succeed. */
        if (size < 0 || (i > 0 && (size != first_size || memcmp(reply, first, (size_t)size) != 0))) {
            fprintf(stderr, "bench_fastcgi_send: request %ld answered differently\n", i);
            return 1;
        }
    }
    /* With a COUNT of zero or less first_size is still -1, which would turn into a huge size in
       the cast. */
    if (first_size > 0)
        fwrite(first, 1, (size_t)first_size, stdout);
    return 0;
}
