/* A plain CGI request reader, as a device's library might be: the method
 * from REQUEST_METHOD, a body of CONTENT_LENGTH bytes read from standard
 * input, with no time limit, no cap but the length's, no de-chunking, no
 * check of the body's bytes and no drain of a refused body. */
#include "cgihelper.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct cgi_request_restriction {
    int method;
};

struct cgi_request {
    int method;
    char *body;
};

enum { METHOD_OTHER = 0, METHOD_GET = 1, METHOD_POST = 2 };

const cgi_request_restriction CGI_REQUEST_RESTRICT_POST = {METHOD_POST};

static int method_of(const char *name)
{
    if (name == NULL)
        return METHOD_OTHER;
    if (strcmp(name, "POST") == 0)
        return METHOD_POST;
    if (strcmp(name, "GET") == 0)
        return METHOD_GET;
    return METHOD_OTHER;
}

static int read_exactly(char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(STDIN_FILENO, buffer + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        done += (size_t)got;
    }
    return 0;
}

int cgi_request_read_restricted(cgi_request **request, const cgi_request_restriction *restriction)
{
    cgi_request *self = calloc(1, sizeof *self);
    if (self == NULL)
        return -1;
    *request = self;
    self->method = method_of(getenv("REQUEST_METHOD"));
    if (restriction != NULL && self->method != restriction->method)
        return -1;
    const char *length_text = getenv("CONTENT_LENGTH");
    if (length_text == NULL || *length_text == '\0')
        return 0;
    char *end = NULL;
    errno = 0;
    unsigned long length = strtoul(length_text, &end, 10);
    if (errno != 0 || *end != '\0' || length_text[0] == '-' || length > 64UL * 1024UL * 1024UL)
        return -1;
    self->body = malloc(length + 1);
    if (self->body == NULL || read_exactly(self->body, length) != 0)
        return -1;
    self->body[length] = '\0';
    return 0;
}

int cgi_request_parse(cgi_request *request)
{
    return request != NULL ? 0 : -1;
}

const char *cgi_request_get_data(cgi_request *request)
{
    return request != NULL ? request->body : NULL;
}

int cgi_request_get_method(cgi_request *request)
{
    return request != NULL ? request->method : method_of(getenv("REQUEST_METHOD"));
}
