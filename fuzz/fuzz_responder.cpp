// Many requests through one FastCGI responder (the built program), each
// reply checked byte for byte, with its log lines, against the one-shot CGI
// run's reply to the same request.
// Input: one byte of scenario (bit 0: the caller is an operator; bits 1-2:
// POST, GET, no REQUEST_METHOD or PUT; bits 3-4: CONTENT_LENGTH of the body,
// none, a chunked body, or 7 bytes more than the body; bit 5: busybox
// httpd's SERVER_SOFTWARE), then the body.
#include "harness.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using harness::Answer;
using harness::Caller;
using harness::CgiRequest;
using harness::CgiResult;

// The bus, the service and the two responders die with the process, also
// when libFuzzer ends it on a crash.
struct Fixture {
    harness::PrivateBus bus;
    harness::FakeService service{bus.address()};
    std::unique_ptr<harness::Responder> responders[2];
};
Fixture *fixture;

void end_fixture()
{
    delete fixture;
}

const char *const methods[] = {"POST", "GET", nullptr, "PUT"};

CgiRequest request_for(std::uint8_t scenario, const std::string &body)
{
    CgiRequest request = harness::post(body, (scenario & 1) != 0 ? Caller::Operator : Caller::Anonymous);
    request.bus_address = fixture->bus.address();
    if (const char *method = methods[(scenario >> 1) & 3])
        request.environment["REQUEST_METHOD"] = method;
    else
        request.environment.erase("REQUEST_METHOD");
    switch ((scenario >> 3) & 3) {
    case 1:
        request.environment.erase("CONTENT_LENGTH");
        break;
    case 2:
        request.environment.erase("CONTENT_LENGTH");
        request.environment["HTTP_TRANSFER_ENCODING"] = "chunked";
        break;
    case 3:
        request.environment["CONTENT_LENGTH"] = std::to_string(body.size() + 7);
        break;
    default:
        break;
    }
    if ((scenario & 0x20) != 0)
        request.environment["SERVER_SOFTWARE"] = "busybox httpd/1.36.1";
    // A body announced longer than it is ends at the limit: kept short.
    request.environment["CGI_REQUEST_TIME_LIMIT_MS"] = "200";
    return request;
}

[[noreturn]] void differ(const char *what, const std::string &cgi, const std::string &fastcgi)
{
    std::fprintf(stderr, "the responder's %s differs from the CGI run's:\n--- CGI\n%s\n--- FastCGI\n%s\n", what,
                 cgi.c_str(), fastcgi.c_str());
    abort();
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fixture = new Fixture;
    atexit(end_fixture);
    fixture->service.answer("AllowAnonymous", Answer::value("(<true>,)"));
    fixture->service.answer("GetAll", Answer::value("({'Brand': 'Orvane', 'Secret': 's3cr3t', 'SerialNumber': "
                                                    "'ABC123'},)"));
    fixture->service.answer("Get", Answer::value("({'Brand': 'Orvane'},)"));
    for (int i = 0; i < 2; ++i)
        fixture->responders[i] = std::make_unique<harness::Responder>(
            request_for(static_cast<std::uint8_t>(i), ""));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::uint8_t scenario = data[0];
    CgiRequest request = request_for(scenario, std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
    harness::Responder &responder = *fixture->responders[scenario & 1];
    CgiResult cgi = harness::run_cgi_child(request);
    CgiResult fastcgi = responder.send(request);
    if (fastcgi.output != cgi.output)
        differ("reply", cgi.output, fastcgi.output);
    if (harness::log_lines(fastcgi) != harness::log_lines(cgi))
        differ("log", joined(harness::log_lines(cgi)), joined(harness::log_lines(fastcgi)));
    if (fastcgi.exit_status != 0 || !fastcgi.errors.empty())
        differ("end", "status 0", "status " + std::to_string(fastcgi.exit_status) + ": " + fastcgi.errors);
    return 0;
}
