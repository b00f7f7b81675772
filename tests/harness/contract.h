// Every reply that the tests see is checked against the API's contract,
// docs/openapi.yaml, by one long-lived checker child per test process.
#ifndef TESSIVO_TESTS_CONTRACT_H
#define TESSIVO_TESTS_CONTRACT_H

#include <string>

namespace contract {

// The header form the program writes for the server it runs behind.
enum class HeaderForm { cgi, raw_status_first };

// The form for a server's SERVER_SOFTWARE.
HeaderForm header_form_for(const std::string &server_software);

// Throws std::runtime_error, failing the test that saw the reply, when the
// program's output (CGI header block and body) does not fit the contract.
void check_cgi_output(const std::string &output, HeaderForm form = HeaderForm::cgi);

} // namespace contract

#endif
