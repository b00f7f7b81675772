// Every reply that the tests see is checked against the API's contract,
// docs/openapi.yaml, by one long-lived checker child per test process.
#ifndef TESSIVO_TESTS_CONTRACT_H
#define TESSIVO_TESTS_CONTRACT_H

#include <string>

namespace contract {

// Throws std::runtime_error, failing the test that saw the reply, when the
// program's output (CGI header block and body) does not fit the contract.
void check_cgi_output(const std::string &output);

} // namespace contract

#endif
