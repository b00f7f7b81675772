// The examples of docs/api.md: each curl command, sent to the program as the
// demo's web server would send it, must get the reply printed beneath it.
//
// Markup of an example in the document:
//
//   <!-- example NAME [service=sample|anonymous-off|absent] -->
//   ```sh
//   curl ... "$ANON_URL" or -u operator:$PASSWORD "$OPERATOR_URL" ...
//     [-H 'Content-Type: application/json' --data-binary BODY]
//   ```
//   ```http
//   HTTP/1.1 <status>
//   <the program's header lines>
//
//   <the body>
//   ```
//
// The sh block is run by bash with a curl of our own that records what the
// real one would send; a body must go as the contract's application/json
// (curl's own default type is a form's). The service is the stand-in with
// the sample key file, the same with AllowAnonymous=false, or none on the bus.
#include "harness.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <stdexcept>

using namespace harness;

namespace {

enum class Service { Sample, AnonymousOff, Absent };

// One marker with its two blocks. A marker without a service= word keeps the default, so '<!--
// example get_brand -->' runs against the sample key file.
struct DocExample {
    std::string name;
    int line = 0; // of the marker, for failure messages
    Service service = Service::Sample;
    std::string command;
    // Each line ends with LF, as Lines::fenced() builds it. A reply with no body must therefore be
    // printed with the blank line that closes its headers, or the comparison fails.
    std::string reply;
};

void PrintTo(const DocExample &example, std::ostream *os)
{
    *os << example.name << " (docs/api.md:" << example.line << ")";
}

// Problems are gathered instead of ending the parse, because the examples are needed to register
// the tests, before a test could report anything. ExamplesAreWellFormed reports them later.
struct ParsedDoc {
    std::vector<DocExample> examples;
    std::vector<std::string> problems;
};

const std::pair<const char *, Service> service_names[] = {
    {"sample", Service::Sample},
    {"anonymous-off", Service::AnonymousOff},
    {"absent", Service::Absent},
};

// Reads the marker word by word, so the blanks between words don't matter. When service= is given
// twice the last one wins. On false, example may be half filled and must not be used.
bool parse_marker(const std::string &text, DocExample &example)
{
    std::istringstream words(text);
    std::string word;
    if (!(words >> word) || word != "<!--" || !(words >> word) || word != "example" || !(words >> example.name))
        return false;
    // The name becomes part of a test's name, where gtest takes only ASCII letters, digits and
    // underscores. This also catches '<!-- example -->', where the name read is '-->'.
    for (char c : example.name)
        if (!g_ascii_isalnum(c) && c != '_')
            return false;
    while (words >> word && word != "-->") {
        auto found = std::find_if(std::begin(service_names), std::end(service_names),
                                  [&](const auto &entry) { return word == std::string("service=") + entry.first; });
        if (found == std::end(service_names))
            return false;
        example.service = found->second;
    }
    // If the words run out before '-->', the loop ends with an earlier word still in hand and the
    // marker is refused. Words after '-->' are refused too.
    return word == "-->" && !(words >> word);
}

// A cursor over the document: next_ is the index of the line to be taken next. The lines don't
// change after the constructor, so a reference from take() stays good while parsing goes on.
class Lines {
public:
    explicit Lines(std::istream &in)
    {
        for (std::string line; std::getline(in, line);)
            lines_.push_back(line);
    }
    bool done() const { return next_ >= lines_.size(); }
    int number() const { return static_cast<int>(next_); } // of the line last taken, 1-based
    // There is no range check here: the caller must have seen done() return false.
    const std::string &take() { return lines_[next_++]; }
    void skip_blank()
    {
        while (!done() && lines_[next_].empty())
            ++next_;
    }
    // The text of a fenced block of the given kind, each line ended by LF.
    bool fenced(const std::string &kind, std::string &text)
    {
        skip_blank();
        // On a mismatch the line is left untaken, so parse_doc() looks at it again as ordinary
        // text.
        if (done() || lines_[next_] != "```" + kind)
            return false;
        ++next_;
        text.clear();
        while (!done()) {
            const std::string &line = take();
            if (line == "```")
                return true;
            text += line + "\n";
        }
        // The closing fence never came; the rest of the document has been used up by now.
        return false;
    }

private:
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
};

ParsedDoc parse_doc(const char *path)
{
    ParsedDoc doc;
    std::ifstream in(path);
    if (!in) {
        doc.problems.push_back(std::string("cannot read ") + path);
        return doc;
    }
    Lines lines(in);
    while (!lines.done()) {
        const std::string &line = lines.take();
        int at = lines.number();
        std::string where = "line " + std::to_string(at) + ": ";
        // The reply block of a good example is taken by fenced() below and never gets here. One
        // that does has lost its marker or its sh block, and its example would otherwise go
        // untested without notice.
        if (line == "```http") {
            doc.problems.push_back(where + "reply block outside an example");
        } else if (line.rfind("<!-- example", 0) == 0) {
            DocExample example;
            example.line = at;
            if (!parse_marker(line, example))
                doc.problems.push_back(where + "malformed marker '" + line + "'");
            else if (!lines.fenced("sh", example.command) || !lines.fenced("http", example.reply))
                doc.problems.push_back(where + "an example is a ```sh block then a ```http block");
            else
                doc.examples.push_back(example);
        }
    }
    return doc;
}

// Parsed at the first call and kept, so the test registration and ExamplesAreWellFormed see the
// same result, whichever asks first.
const ParsedDoc &api_doc()
{
    static const ParsedDoc doc = parse_doc(API_DOC_PATH);
    return doc;
}

// What the command asks for: the caller follows from the URL and the
// credentials, as with the demo's two instances.
struct SentRequest {
    CgiRequest request;
    // Empty when request can be used; otherwise the reason why not, and request is left as it was
    // made.
    std::string problem;
};

// A shell function takes precedence over the curl on the PATH. Options it doesn't know end the
// script with 2, so that no example is half understood. It prints url, user, method, has_data,
// type and data, one after the other; data comes last because it may hold line breaks of its own.
// As with the real curl, a body makes the default method POST, and without one it is GET.
const char FAKE_CURL[] = R"(
ANON_URL=anonymous-instance OPERATOR_URL=operator-instance PASSWORD=operator-password
curl() {
  local method= user= url= data= has_data=0 type=
  while (($#)); do
    case $1 in
      -s | -i | -S | -si | -is | -sS) ;;
      -X) method=$2; shift ;;
      -u) user=$2; shift ;;
      -H)
        [[ $2 == [Cc]ontent-[Tt]ype:* ]] || { echo "curl: only a Content-Type header is understood here" >&2; exit 2; }
        type=${2#*:} type=${type# }
        shift
        ;;
      --data-binary) data=$2; has_data=1; shift ;;
      -*) echo "curl: option $1 is not understood here" >&2; exit 2 ;;
      *) url=$1 ;;
    esac
    shift
  done
  [[ -n $method ]] || { ((has_data)) && method=POST || method=GET; }
  ((has_data)) && [[ -z $type ]] && type=application/x-www-form-urlencoded
  printf '%s\n%s\n%s\n%s\n%s\n%s' "$url" "$user" "$method" "$has_data" "$type" "$data"
  exit 0
}
)";

SentRequest request_sent_by(const DocExample &example)
{
    SentRequest sent;
    // The fake curl ends the script with exit 0, so the added line is reached only when the
    // command didn't call it in this shell, and exit 3 then makes that a problem.
    std::string script = std::string(FAKE_CURL) + example.command + "\necho 'curl was not called' >&2; exit 3\n";
    const char *argv[] = {"bash", "-c", script.c_str(), nullptr};
    char *out = nullptr;
    char *err = nullptr;
    int status = 0;
    GError *error = nullptr;
    bool ran = g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                            &out, &err, &status, &error);
    std::string output = out != nullptr ? out : "";
    std::string errors = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    if (!ran) {
        sent.problem = error->message;
        g_error_free(error);
        return sent;
    }
    // This covers a non-zero exit and death by a signal alike.
    if (!g_spawn_check_wait_status(status, nullptr)) {
        sent.problem = "the command failed: " + errors;
        return sent;
    }

    std::istringstream fields(output);
    std::string url, user, method, has_data, content_type;
    std::getline(fields, url);
    std::getline(fields, user);
    std::getline(fields, method);
    std::getline(fields, has_data);
    std::getline(fields, content_type);
    // The body is whatever follows the fifth LF, line breaks included. That LF is always printed,
    // so the last getline doesn't hit the end of the stream and tellg() is valid even when the
    // body is empty.
    std::string body = output.substr(static_cast<std::size_t>(fields.tellg()));
    if (has_data == "1" && content_type != "application/json") {
        sent.problem = "the body goes as " + content_type + ", not as application/json";
        return sent;
    }

    Caller caller;
    if (url == "anonymous-instance" && user.empty())
        caller = Caller::Anonymous;
    else if (url == "operator-instance" && user == "operator:operator-password")
        caller = Caller::Operator;
    else {
        sent.problem = "neither \"$ANON_URL\" nor -u operator:$PASSWORD \"$OPERATOR_URL\"";
        return sent;
    }
    sent.request = post(body, caller);
    // post() is used for its caller and body; the method the command asked for then replaces the
    // one it set. Without --data-binary there is no body to describe, so both CONTENT_ variables
    // go as well.
    sent.request.environment["REQUEST_METHOD"] = method;
    if (has_data != "1") {
        sent.request.environment.erase("CONTENT_LENGTH");
        sent.request.environment.erase("CONTENT_TYPE");
    }
    return sent;
}

// The reply as curl -i shows it, less the web server's own header lines:
// the CGI Status header becomes the status line, 200 when there is none.
std::string as_seen_by_caller(const std::string &cgi_output)
{
    // The blank line that comes first ends the headers, since the body may contain the other kind.
    // In 'A: b\r\n\r\n{\n\n}' the CRLF pair is at 4 and the LF pair at 9, so the headers end at 4.
    std::size_t lf = cgi_output.find("\n\n");
    std::size_t crlf = cgi_output.find("\r\n\r\n");
    bool cr = crlf != std::string::npos && (lf == std::string::npos || crlf < lf);
    std::size_t end = cr ? crlf : lf;
    if (end == std::string::npos)
        return "no header block in: " + cgi_output;
    std::string separator = cr ? "\r\n" : "\n";
    std::string status = "200 OK";
    std::string headers;
    // The separator is put back so that the last header ends like the others, and the find in the
    // loop always succeeds.
    std::string block = cgi_output.substr(0, end) + separator;
    for (std::size_t at = 0; at < block.size();) {
        std::size_t next = block.find(separator, at);
        std::string header = block.substr(at, next - at);
        at = next + separator.size();
        if (header.rfind("Status: ", 0) == 0)
            status = header.substr(8);
        else
            headers += header + "\n";
    }
    // Skips the header's own line end and the blank line: 2 characters with LF, 4 with CRLF.
    // Header lines now end with LF, as in the document, while the body is passed on untouched.
    return "HTTP/1.1 " + status + "\n" + headers + "\n" + cgi_output.substr(end + 2 * separator.size());
}

std::string key_file_with_anonymous_access_off(const TempDir &dir)
{
    std::string text = read_file(DEVICEINFO_CONF_PATH);
    // The line breaks on both sides make this match a whole line, so a commented-out setting isn't
    // taken for the real one.
    const std::string on = "\nAllowAnonymous=true\n";
    std::size_t at = text.find(on);
    if (at == std::string::npos)
        throw std::runtime_error("the sample key file does not allow anonymous access");
    text.replace(at, on.size(), "\nAllowAnonymous=false\n");
    return dir.write("deviceinfo.conf", text);
}

// An example that fails to parse gets no test of its own, so this is where it shows up.
TEST(ApiDoc, ExamplesAreWellFormed)
{
    EXPECT_EQ(api_doc().problems, std::vector<std::string>{});
    EXPECT_FALSE(api_doc().examples.empty()) << "no examples found in " << API_DOC_PATH;
}

class ApiDocExample : public testing::TestWithParam<DocExample> {};

TEST_P(ApiDocExample, ReplyIsWhatTheProgramAnswers)
{
    const DocExample &example = GetParam();
    SentRequest sent = request_sent_by(example);
    ASSERT_EQ(sent.problem, "") << example.command;

    // The bus and the directory are declared before the service and so are destroyed after it,
    // which keeps both there for as long as the service runs.
    PrivateBus bus;
    TempDir dir;
    std::unique_ptr<Child> service;
    if (example.service == Service::Sample)
        service = start_stand_in(bus.address(), DEVICEINFO_CONF_PATH);
    else if (example.service == Service::AnonymousOff)
        service = start_stand_in(bus.address(), key_file_with_anonymous_access_off(dir));
    if (service) {
        ASSERT_TRUE(service->wait_ready()) << service->errors();
    }
    sent.request.bus_address = bus.address();

    CgiResult result = run_cgi(sent.request);

    EXPECT_EQ(result.exit_status, 0) << result.errors;
    EXPECT_EQ(as_seen_by_caller(result.output), example.reply);
}

INSTANTIATE_TEST_SUITE_P(Doc, ApiDocExample, testing::ValuesIn(api_doc().examples),
                         [](const auto &info) { return info.param.name; });

} // namespace
