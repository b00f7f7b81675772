// Memory of one FastCGI responder over many mixed requests: its resident
// set after the first CHECKPOINT requests, at every tenfold of them, and
// after all of them, against a
// private bus with the stand-in service. Every reply is checked against the
// first reply to the same request, so that a responder that went wrong
// cannot look flat.
// Usage: bench_responder_memory [REQUESTS] (default 1000000)
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

constexpr long CHECKPOINT = 10000;

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    long total = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
    PrivateBus bus;
    std::unique_ptr<Child> service = start_stand_in(bus.address(), DEVICEINFO_CONF_PATH);
    if (!service->wait_ready()) {
        std::fprintf(stderr, "the stand-in service did not start: %s\n", service->errors().c_str());
        return 1;
    }
    auto on_bus = [&](const std::string &body, Caller caller = Caller::Anonymous) {
        CgiRequest request = post(body, caller);
        request.bus_address = bus.address();
        return request;
    };
    CgiRequest get = on_bus(R"({"method":"getSupportedVersions"})");
    get.environment["REQUEST_METHOD"] = "GET";
    std::vector<CgiRequest> requests = {
        on_bus(R"({"method":"getSupportedVersions"})"),
        on_bus(request_of("getAllUnrestrictedProperties")),
        on_bus(request_of("getAllProperties")),
        on_bus(request_of("getProperties", R"({"propertyList": ["Brand", "Nope"]})")),
        on_bus("{\"method\": [1, 2, {\"a\": \"" + std::string(2000, 'x') + "\"}"),
        on_bus(request_of("getAllUnrestrictedProperties", "", "7.0")),
        get,
    };
    Responder responder(requests.front());
    std::vector<std::string> first;
    long at_checkpoint = -1;
    for (long i = 0; i < total; ++i) {
        const CgiRequest &request = requests[static_cast<std::size_t>(i) % requests.size()];
        std::string output = responder.send(request).output;
        if (first.size() < requests.size())
            first.push_back(output);
        else if (output != first[static_cast<std::size_t>(i) % requests.size()]) {
            std::fprintf(stderr, "request %ld answered differently:\n%s\n", i, output.c_str());
            return 1;
        }
        if (i + 1 == CHECKPOINT)
            at_checkpoint = resident_kib(responder.pid());
        for (long step = CHECKPOINT; step < total; step *= 10)
            if (i + 1 == step)
                std::printf("RSS after %ld: %ld KiB\n", step, resident_kib(responder.pid()));
    }
    long at_end = resident_kib(responder.pid());
    CgiResult ended = responder.stop(SIGTERM);
    std::printf("requests: %ld\nRSS after %ld: %ld KiB\nratio to the first: %.4f\nexit: %d\n", total, total, at_end,
                at_checkpoint > 0 ? static_cast<double>(at_end) / static_cast<double>(at_checkpoint) : 0.0,
                ended.exit_status);
    return ended.exit_status == 0 && at_checkpoint > 0 ? 0 : 1;
}
