/* A device's CGI request library, as the program may count on it: these
 * names and nothing more. The restriction's contents are the library's. */
#ifndef CGIHELPER_H
#define CGIHELPER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cgi_request cgi_request;
typedef struct cgi_request_restriction cgi_request_restriction;

extern const cgi_request_restriction CGI_REQUEST_RESTRICT_POST;

int cgi_request_read_restricted(cgi_request **request, const cgi_request_restriction *restriction);
int cgi_request_parse(cgi_request *request);
const char *cgi_request_get_data(cgi_request *request);
int cgi_request_get_method(cgi_request *request);

#ifdef __cplusplus
}
#endif

#endif
