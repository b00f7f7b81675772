/* CGI/1.1 request reader (RFC 3875) of the device platform.
 *
 * Method codes returned by cgi_request_get_method():
 *   0 unknown or absent, 1 GET, 2 POST, 3 HEAD, 4 PUT, 5 DELETE,
 *   6 OPTIONS, 7 PATCH, 8 TRACE, 9 CONNECT.
 *
 * The body is exactly CONTENT_LENGTH bytes of standard input. CONTENT_LENGTH
 * must be plain decimal digits and at most CGI_REQUEST_BODY_MAX (1 MiB); an
 * absent or empty CONTENT_LENGTH means no body. A malformed or too large
 * length, an early end of input or a NUL byte in the body fail the request.
 * The request and its body stay allocated, and reachable, until the process
 * ends. */
#ifndef CGIHELPER_H
#define CGIHELPER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cgi_request cgi_request;

/* Which request methods a read accepts: bit (1 << code) per method code. */
typedef struct cgi_request_restriction {
    unsigned int allowed_methods;
} cgi_request_restriction;

extern const cgi_request_restriction CGI_REQUEST_RESTRICT_POST;

/* Reads the CGI environment and the body; 0 on success. The handle is stored
 * through request whenever one could be made, also when the read fails. */
int cgi_request_read_restricted(cgi_request **request, const cgi_request_restriction *restriction);

/* Checks the body that was read and makes it available; 0 on success. */
int cgi_request_parse(cgi_request *request);

/* The body as NUL-terminated text, or NULL when the request has none. */
const char *cgi_request_get_data(cgi_request *request);

/* The method code; on a NULL handle it is read from REQUEST_METHOD. */
int cgi_request_get_method(cgi_request *request);

#ifdef __cplusplus
}
#endif

#endif
