#include "http_client.h"

#if defined(ZARAZOZ_HAVE_HTTP)

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/arguments.h"
#include "common/frame_notation.h"
#include "dbc/dbc.h"
#include "common/text.h"
#include "page_files.h"

namespace zarazoz::serve {

namespace {

namespace http = boost::beast::http;

// What a page's stream may have waiting before its frames are dropped:
// about a second and a half of a 10,000 frames/s bus.
constexpr std::size_t kStreamQueue = 512 * 1024;
constexpr int kStreamSendBuffer = 128 * 1024;
// A request is a few headers and a frame: anything larger is refused.
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 1024;
// A database the page sends serve to read: the field's largest are a few MB.
constexpr std::size_t kDatabaseLimit = 8 * 1024 * 1024;
constexpr const char* kNoDatabase = "{\"version\":\"\",\"nodes\":[],\"messages\":[]}\n";
// Frames go to a page in one event this often, or sooner when this much waits.
constexpr std::int64_t kBatchUs = 25 * 1000;
constexpr std::size_t kBatchBytes = 32 * 1024;
constexpr std::int64_t kStatusEveryUs = 1000 * 1000;
// A request must be whole within this long of the connection.
constexpr std::int64_t kRequestWithinUs = 10 * 1000 * 1000;
constexpr long kLongestPeriodMs = 60 * 1000;
// Frames a page repeats at once, each with its own period and Stop.
constexpr int kMostJobs = 16;
// What of the databases a page opened serve keeps for it, to compose its frames.
constexpr std::size_t kMostPageDatabases = 4;
// Sent with every answer: the page runs its own files only and is never framed.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr const char* kSessionHeader = "X-Zarazoz232-Session";

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            tools::AppendHex(out, c, 2);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// A page's own line of text: no line break may end its event early.
std::string OneLine(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

// A client's bytes said back in a refusal: printable ASCII as it stands,
// anything else as \xHH, so that what is sent as UTF-8 text is text.
std::string Printable(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out.push_back(c);
        } else {
            out += "\\x";
            tools::AppendHex(out, u, 2);
        }
    }
    return out;
}

bool IsIpLiteral(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string MachineName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return Lower(name);
}

// "localhost:8080" -> "localhost", "[::1]:80" -> "[::1]".
std::string_view HostPart(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        const auto end = authority.find(']');
        return end == std::string_view::npos ? authority : authority.substr(0, end + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// A browser sends the name it reached serve by: an address, this machine's
// name (alone, or as .local) or localhost. Any other name is a page of
// another site that had its name point here (DNS rebinding), and is not
// answered; a name that only begins with this machine's could be one.
bool OwnHost(std::string_view authority) {
    const std::string host = Lower(HostPart(authority));
    if (host.empty()) return false;
    if (IsIpLiteral(host) || host == "localhost") return true;
    // Browsers keep *.localhost on loopback themselves, never asking DNS.
    if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
    static const std::string machine = MachineName();
    return !machine.empty() && (host == machine || host == machine + ".local");
}

std::string RandomToken() {
    std::random_device device;
    std::string out;
    for (int i = 0; i < 4; ++i) tools::AppendHex(out, device() & 0xFFFF, 4);
    return out;
}

class HttpClient;

// What the door's clients share: the bus's description, and each page's
// stream by its session, for the requests made on the page's behalf.
struct Site : HttpSite {
    explicit Site(HttpSite given) : HttpSite(std::move(given)) {}
    std::map<std::string, HttpClient*, std::less<>> pages;
};

class HttpClient final : public Client {
public:
    HttpClient(tools::net::Socket fd, std::string label, std::shared_ptr<Site> site)
        : Client(fd, std::move(label), kStreamQueue, true), site_(std::move(site)),
          request_by_us_(MonotonicUs() + kRequestWithinUs), token_(std::to_string(id()) + "." + RandomToken()) {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        // The parser checks a body's length as the header ends, before the
        // path can be looked at: a database's bound, until the header says
        // what the request is (below).
        parser_->body_limit(kDatabaseLimit);
    }
    ~HttpClient() override {
        if (state_ == State::kStream) site_->pages.erase(token_);
        // What the peer sent and serve did not read (a body after a refusal)
        // would make the close a reset, and the peer lose the answer.
        char rest[4096];
        for (int i = 0; i < 16 && tools::net::Receive(fd_, rest, sizeof rest) > 0; ++i) {
        }
        tools::net::Close(fd_);
    }

    void Deliver(Delivery& d) override;
    bool Readable(Bus& bus) override;
    std::int64_t Tick(Bus& bus, std::int64_t now) override;
    void Refused(const ZarazozMessage& m, const std::string& why) override;
    void Taken(Delivery& d) override;

    // Sends `frame` every `period_ms` as the page's job `job` (1 to
    // kMostJobs) until stopped; 0 stops it, and job 0 every job.
    void Repeat(int job, const ZarazozMessage& frame, long period_ms);
    // A database opened in the page, for the frames it composes; the oldest
    // goes past kMostPageDatabases.
    void Keep(dbc::Database db) {
        if (databases_.size() >= kMostPageDatabases) databases_.erase(databases_.begin());
        databases_.push_back(std::move(db));
    }
    bool has_databases() const { return !databases_.empty(); }
    const dbc::Message* Named(std::string_view name, std::uint32_t id, bool by_id) const {
        for (const auto& db : databases_) {
            if (const dbc::Message* m = by_id ? db.Find(id) : db.FindByName(name)) return m;
        }
        return nullptr;
    }

private:
    enum class State { kRequest, kWaitingForAdapter, kStream, kAnswered };

    void Handle(Bus& bus, const http::request<http::string_body>& request);
    void HandleSend(Bus& bus, const http::request<http::string_body>& request, const std::string& path,
                    std::string_view query);
    // Whether the request is one only serve's own page makes; if not, it is answered.
    bool OwnPage(const http::request<http::string_body>& request, const char* what);
    void HandleDatabase(const http::request<http::string_body>& request, std::string_view query);
    // The page of `session`'s stream, or nullptr once it has ended.
    HttpClient* PageOf(std::string_view session) const {
        const auto page = site_->pages.find(session);
        return page == site_->pages.end() ? nullptr : page->second;
    }
    // A frame from what the page wrote: a frame ("123#11AA"), or a message
    // of its databases or serve's and its signals' values ("EngineData
    // EngineSpeed=2000 Gear=Drive"); nullopt with `why` when it is none.
    std::optional<ZarazozMessage> Compose(const HttpClient* page, std::string_view written, std::string& why) const;
    void Answer(http::status status, std::string_view type, std::string_view body, bool cache = false);
    void AnswerText(http::status status, const std::string& text) {
        Answer(status, "text/plain; charset=utf-8", text + "\n");
    }
    void StartStream(Bus& bus);
    void Emit();
    void Status(Bus& bus);
    std::string Jobs() const;
    void Event(const std::string& name, const std::string& data);

    const std::shared_ptr<Site> site_;
    State state_ = State::kRequest;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string input_;
    std::int64_t request_by_us_;
    std::size_t body_limit_ = kBodyLimit;
    bool limited_ = false;  // the body's bound set for what the request is
    const std::string token_;

    // The stream: frames gathered into one event, and the page's repeated frame.
    std::string batch_;
    std::size_t batch_frames_ = 0;
    std::int64_t batch_since_us_ = 0, status_due_us_ = 0;
    struct Job {
        ZarazozMessage frame;
        std::int64_t period_us, due_us;
    };
    std::map<int, Job> jobs_;
    std::vector<dbc::Database> databases_;
};

void HttpClient::Answer(http::status status, std::string_view type, std::string_view body, bool cache) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::server, "zarazoz232 serve");
    response.set(http::field::content_type, std::string(type));
    response.set(http::field::cache_control, cache ? "max-age=0, must-revalidate" : "no-store");
    response.set("Content-Security-Policy", kPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::connection, "close");
    response.body() = std::string(body);
    response.prepare_payload();
    std::ostringstream text;
    text << response;
    Queue(text.str());
    state_ = State::kAnswered;
    Finish();
}

void HttpClient::StartStream(Bus& bus) {
    state_ = State::kStream;
    site_->pages[token_] = this;
    // The kernel's share of a stream's queue fixed too, so that a page that
    // stops reading holds a bounded amount there as well.
    tools::net::SetSendBuffer(fd_, kStreamSendBuffer);
    Queue(std::string("HTTP/1.1 200 OK\r\nServer: zarazoz232 serve\r\nContent-Type: text/event-stream\r\n"
                      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
                      "Content-Security-Policy: ") +
          kPolicy + "\r\n\r\n");
    Event("hello", "{\"session\":" + JsonString(token_) + ",\"bus\":" + JsonString(site_->bus_name) +
                       ",\"baud\":" + std::to_string(site_->baud) + ",\"readOnly\":" +
                       (bus.read_only() ? "true" : "false") + ",\"queue\":" + std::to_string(kStreamQueue) + "}");
    status_due_us_ = MonotonicUs() + kStatusEveryUs;
}

void HttpClient::Event(const std::string& name, const std::string& data) {
    // Answers and counts are small; past the limit they wait with the frames' fate.
    if (waiting() > kStreamQueue) return;
    Queue("event: " + name + "\ndata: " + data + "\n\n");
}

void HttpClient::Deliver(Delivery& d) {
    if (state_ != State::kStream) return;
    if (batch_.empty()) {
        batch_since_us_ = d.mono_us;
        batch_.reserve(kBatchBytes + 64);
    }
    // "data: 1766700000123456 123 3 11AA00"
    batch_ += "data: ";
    batch_ += std::to_string(d.time_us);
    batch_ += ' ';
    tools::AppendHex(batch_, d.frame.identifier, 3);
    batch_ += ' ';
    const unsigned length = std::min<unsigned>(d.frame.length, ZARAZOZ_MAX_DATA);
    batch_ += static_cast<char>('0' + length);
    batch_ += ' ';
    for (unsigned i = 0; i < length; ++i) tools::AppendHex(batch_, d.frame.data[i], 2);
    batch_ += '\n';
    ++batch_frames_;
    if (batch_.size() >= kBatchBytes) Emit();
}

void HttpClient::Emit() {
    if (batch_frames_ == 0) return;
    batch_ += '\n';
    // The whole event or none of it, so that a page that stops reading
    // loses frames, never the stream's shape.
    if (waiting() + batch_.size() > kStreamQueue) {
        dropped += batch_frames_;
    } else {
        Queue(batch_);
        sent += batch_frames_;
    }
    batch_.clear();
    batch_frames_ = 0;
}

void HttpClient::Status(Bus& bus) {
    const BusFigures f = bus.Figures();
    Event("status", "{\"dropped\":" + std::to_string(dropped) + ",\"sent\":" + std::to_string(sent) +
                        ",\"fromAdapter\":" + std::to_string(f.from_adapter) + ",\"toAdapter\":" +
                        std::to_string(f.to_adapter) + ",\"serverDropped\":" + std::to_string(f.dropped) +
                        ",\"linesRefused\":" + std::to_string(f.lines_refused) + ",\"clients\":" +
                        std::to_string(f.clients) + ",\"repeating\":" + (jobs_.empty() ? "false" : "true") +
                        ",\"jobs\":[" + Jobs() + "]}");
}

std::int64_t HttpClient::Tick(Bus& bus, std::int64_t now) {
    if (state_ == State::kRequest || state_ == State::kWaitingForAdapter) {
        if (now < request_by_us_) return request_by_us_;
        if (state_ == State::kRequest) {
            AnswerText(http::status::request_timeout, "no whole request within 10 s");
        } else {
            AnswerText(http::status::ok, "refused: the adapter took no frame within 10 s");
        }
        return 0;
    }
    if (state_ != State::kStream) return 0;
    std::int64_t next = 0;
    const auto sooner = [&](std::int64_t t) { next = next == 0 ? t : std::min(next, t); };
    if (!batch_.empty()) {
        if (now >= batch_since_us_ + kBatchUs) {
            Emit();
        } else {
            sooner(batch_since_us_ + kBatchUs);
        }
    }
    if (now >= status_due_us_) {
        Status(bus);
        status_due_us_ = now + kStatusEveryUs;
    }
    sooner(status_due_us_);
    for (auto& [job, j] : jobs_) {
        if (now >= j.due_us) {
            // One of each job waiting at most: a line that cannot keep up skips periods.
            if (timed_waiting() < jobs_.size()) SubmitTimed(j.frame);
            j.due_us = std::max(j.due_us + j.period_us, now);
        }
        sooner(j.due_us);
    }
    return next;
}

void HttpClient::Repeat(int job, const ZarazozMessage& frame, long period_ms) {
    if (period_ms <= 0) {
        if (job == 0) jobs_.clear();
        else jobs_.erase(job);
        return;
    }
    jobs_[job] = {frame, static_cast<std::int64_t>(period_ms) * 1000, MonotonicUs()};
}

std::string HttpClient::Jobs() const {
    std::string out;
    for (const auto& [job, j] : jobs_) {
        out += (out.empty() ? "" : ",") + std::string("{\"job\":") + std::to_string(job) + ",\"frame\":" +
               JsonString(tools::CompactNotation(j.frame)) + ",\"periodMs\":" + std::to_string(j.period_us / 1000) + "}";
    }
    return out;
}

void HttpClient::Refused(const ZarazozMessage& m, const std::string& why) {
    Client::Refused(m, why);
    if (state_ == State::kWaitingForAdapter) {
        return AnswerText(http::status::ok, "refused: " + tools::CompactNotation(m) + ": " + why);
    }
    if (state_ == State::kStream) Event("refused", JsonString(OneLine("not sent " + tools::CompactNotation(m) + ": " + why)));
}

void HttpClient::Taken(Delivery& d) {
    if (state_ == State::kWaitingForAdapter) AnswerText(http::status::ok, "sent " + tools::CompactNotation(d.frame));
    // A monitor shows the whole bus, the page's own repeated frame too.
    if (state_ == State::kStream) Deliver(d);
}

bool HttpClient::Readable(Bus& bus) {
    char chunk[4096];
    const long n = tools::net::Receive(fd_, chunk, sizeof chunk);
    if (n == 0 || n == -2) return false;
    if (n < 0 || state_ != State::kRequest) return true;  // nothing after the request is read
    input_.append(chunk, static_cast<std::size_t>(n));
    boost::beast::error_code ec;
    while (!input_.empty() && !parser_->is_done()) {
        const std::size_t used = parser_->put(boost::asio::buffer(input_.data(), input_.size()), ec);
        input_.erase(0, used);
        // A database's body is larger than a frame's; nothing else's is.
        if (parser_->is_header_done() && !limited_) {
            limited_ = true;
            const auto& header = parser_->get();
            const bool database = header.method() == http::verb::post && header.target().substr(0, 9) == "/database";
            body_limit_ = database ? kDatabaseLimit : kBodyLimit;
            if (!database) {
                const auto length = parser_->content_length();
                if (length && *length > kBodyLimit) {
                    ec = http::error::body_limit;
                    break;
                }
                parser_->body_limit(kBodyLimit);
            }
        }
        if (ec == http::error::need_more) {
            ec = {};
            break;
        }
        if (ec) break;
    }
    // Too large as the parser counts it, or as what waits unparsed beyond it.
    if (ec == http::error::header_limit || ec == http::error::body_limit ||
        (!ec && input_.size() > kHeaderLimit + body_limit_)) {
        AnswerText(http::status::payload_too_large, body_limit_ == kDatabaseLimit
                                                        ? "a database of at most 8 MB is all this server reads"
                                                        : "a request of a few headers and one frame is all this server takes");
    } else if (ec) {
        AnswerText(http::status::bad_request, "not an HTTP request: " + ec.message());
    } else if (parser_->is_done()) {
        Handle(bus, parser_->get());
    }
    return true;
}

void HttpClient::Handle(Bus& bus, const http::request<http::string_body>& request) {
    const std::string target(request.target());
    const auto mark = target.find('?');
    const std::string path = target.substr(0, mark);
    const std::string_view query = mark == std::string::npos ? std::string_view() : std::string_view(target).substr(mark + 1);
    const std::string host(request[http::field::host]);
    // One Host, as HTTP/1.1 asks: with two, a proxy and serve could each
    // take another for the one that counts.
    if (request.count(http::field::host) > 1) {
        return AnswerText(http::status::bad_request, "a request names its host once");
    }
    if (!OwnHost(host)) {
        return AnswerText(http::status::misdirected_request,
                          "this server answers requests for its own addresses only (localhost, its address, its "
                          "name), not for " + Printable(host.substr(0, 100)));
    }
    const bool reading = request.method() == http::verb::get || request.method() == http::verb::head;
    if (path == "/send" || path == "/stop") {
        if (request.method() != http::verb::post) return AnswerText(http::status::method_not_allowed, "POST it");
        return HandleSend(bus, request, path, query);
    }
    if (path == "/database") {
        if (request.method() != http::verb::post) return AnswerText(http::status::method_not_allowed, "POST it");
        return HandleDatabase(request, query);
    }
    if (!reading) return AnswerText(http::status::method_not_allowed, "this server takes GET, and POST for /send");
    if (path == "/database.json") {
        const std::string& json = site_->database_json.empty() ? std::string(kNoDatabase) : site_->database_json;
        return Answer(http::status::ok, "application/json", request.method() == http::verb::head ? std::string_view() : json);
    }
    if (path == "/events") {
        // A stream's headers alone: HEAD is answered without a body.
        if (request.method() == http::verb::head) return Answer(http::status::ok, "text/event-stream", {}, false);
        return StartStream(bus);
    }
    const PageFile* file = FindPageFile(path == "/" ? "/index.html" : path);
    if (file == nullptr) return AnswerText(http::status::not_found, "no such page: " + Printable(path.substr(0, 100)));
    Answer(http::status::ok, file->type, request.method() == http::verb::head ? std::string_view() : file->body, true);
}

// Only a page of serve's own can send: another site's page cannot set the
// session header without the browser asking first (which is refused),
// and a browser names the page's site in Origin.
bool HttpClient::OwnPage(const http::request<http::string_body>& request, const char* what) {
    const std::string origin(request[http::field::origin]);
    const std::string host(request[http::field::host]);
    if (!origin.empty() && origin != "http://" + host) {
        AnswerText(http::status::forbidden, std::string("only serve's own page ") + what + ", not " + Printable(origin.substr(0, 100)));
        return false;
    }
    if (request[kSessionHeader].empty()) {
        AnswerText(http::status::forbidden, std::string("only serve's own page ") + what + ": no " + kSessionHeader);
        return false;
    }
    return true;
}

// A database from the user's disk, read by serve's own reader: the page
// gets it as JSON, or the reader's words for where it stopped.
void HttpClient::HandleDatabase(const http::request<http::string_body>& request, std::string_view query) {
    if (!OwnPage(request, "has databases read")) return;
    std::string name = "the database";
    if (query.substr(0, 5) == "name=") {
        // The file's own name, for the reader's words; a name, no path.
        std::string given;
        for (char c : query.substr(5)) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') given += c;
        }
        if (!given.empty()) name = given.substr(0, 100);
    }
    const dbc::Read read = dbc::Parse(request.body(), name);
    if (!read.database) {
        return Answer(http::status::ok, "application/json", "{\"error\":" + JsonString(OneLine(read.error)) + "}\n");
    }
    Answer(http::status::ok, "application/json", "{\"database\":" + dbc::ToJson(*read.database) + "}\n");
    // Kept for the page's stream, whose frames it may compose.
    if (HttpClient* page = PageOf(std::string(request[kSessionHeader]))) page->Keep(std::move(*read.database));
}

std::optional<ZarazozMessage> HttpClient::Compose(const HttpClient* page, std::string_view written,
                                                  std::string& why) const {
    const tools::ParsedFrame parsed = tools::ParseFrame(written);
    if (parsed.ok()) return tools::RecordOfFrameText(parsed.frame_text);
    std::vector<std::string> words;
    for (std::size_t at = 0; at < written.size();) {
        const std::size_t end = std::min(written.find_first_of(" \t\r\n", at), written.size());
        if (end > at) words.emplace_back(written.substr(at, end - at));
        at = end + 1;
    }
    const dbc::Message* m = nullptr;
    if (!words.empty()) {
        unsigned long long id = 0;
        const bool by_id = tools::ParseHex(words[0], 3, tools::kHighestIdentifier, id);
        if (page != nullptr) m = page->Named(words[0], static_cast<std::uint32_t>(id), by_id);
        if (m == nullptr) m = by_id ? site_->database.Find(static_cast<std::uint32_t>(id)) : site_->database.FindByName(words[0]);
    }
    if (m == nullptr) {
        const bool databases = !site_->database.messages.empty() || (page != nullptr && page->has_databases());
        why = parsed.refusal != tools::Refusal::kNotAFrame ? parsed.Reason()
              : databases ? "not a frame (123#11AA), nor a message of the databases"
                          : "not a frame (123#11AA)";
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> values;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            why = "a signal's value is SIGNAL=VALUE: " + words[i];
            return std::nullopt;
        }
        values.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
    }
    const dbc::Encoded e = dbc::Encode(*m, values);
    if (!e.error.empty()) {
        why = e.error;
        return std::nullopt;
    }
    ZarazozMessage frame{};
    frame.identifier = m->identifier;
    frame.length = static_cast<std::uint8_t>(e.data.size());
    std::copy(e.data.begin(), e.data.end(), frame.data);
    return frame;
}

void HttpClient::HandleSend(Bus& bus, const http::request<http::string_body>& request, const std::string& path,
                            std::string_view query) {
    if (!OwnPage(request, "sends frames")) return;
    const std::string session(request[kSessionHeader]);
    // From here on the request is the page's own: what became of the frame
    // is the answer, in words, and a refusal is no failed request (a
    // browser would report it as one).
    if (bus.read_only()) {
        ++refused;
        return AnswerText(http::status::ok, "refused: read-only: this server sends nothing onto the bus");
    }
    HttpClient* page = PageOf(session);
    // every=MS and job=K (1 to 16: each repeated frame of the page's own).
    long period_ms = 0;
    int job = 0;
    for (std::size_t at = 0; at < query.size();) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view part = query.substr(at, end - at);
        at = end + 1;
        const auto eq = part.find('=');
        const std::string key(part.substr(0, eq)), digits(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        const bool number = !digits.empty() && digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos;
        const long value = number ? std::stol(digits) : 0;
        if (key == "every" && path == "/send") {
            period_ms = value;
            if (period_ms < 1 || period_ms > kLongestPeriodMs) {
                return AnswerText(http::status::ok, "refused: every= takes a period of 1 to 60000 ms");
            }
        } else if (key == "job") {
            job = static_cast<int>(value);
            if (job < 1 || job > kMostJobs) return AnswerText(http::status::ok, "refused: job= takes 1 to 16");
        } else {
            return AnswerText(http::status::ok, "refused: " + path + " takes every=MS and job=N or nothing");
        }
    }
    if (path == "/stop") {
        if (page == nullptr) return AnswerText(http::status::ok, "refused: that page's stream has ended");
        page->Repeat(job, {}, 0);
        return AnswerText(http::status::ok, "stopped");
    }
    const std::string_view written = tools::Trim(request.body());
    std::string why;
    const std::optional<ZarazozMessage> composed = Compose(page, written, why);
    if (!composed) {
        ++refused;
        return AnswerText(http::status::ok, "refused: " + Printable(written.substr(0, 80)) + ": " + Printable(why));
    }
    const ZarazozMessage m = *composed;
    if (period_ms > 0) {
        if (page == nullptr) return AnswerText(http::status::ok, "refused: that page's stream has ended");
        page->Repeat(job == 0 ? 1 : job, m, period_ms);
        return AnswerText(http::status::ok,
                          "sending " + tools::CompactNotation(m) + " every " + std::to_string(period_ms) + " ms");
    }
    // Answered once the adapter took it, or why not.
    state_ = State::kWaitingForAdapter;
    request_by_us_ = MonotonicUs() + kRequestWithinUs;
    Submit(m);
}

}  // namespace

bool HttpAvailable() { return true; }

ClientMaker HttpClients(HttpSite given) {
    auto site = std::make_shared<Site>(std::move(given));
    return [site](tools::net::Socket fd, const std::string& who) -> std::unique_ptr<Client> {
        return std::make_unique<HttpClient>(fd, "browser " + who, site);
    };
}

std::string HttpRefusal(const std::string& why) {
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(why.size() + 1) + "\r\n\r\n" + why + "\n";
}

}  // namespace zarazoz::serve

#else  // without Boost.Beast

namespace zarazoz::serve {

bool HttpAvailable() { return false; }

ClientMaker HttpClients(HttpSite) {
    return [](tools::net::Socket, const std::string&) -> std::unique_ptr<Client> { return nullptr; };
}

std::string HttpRefusal(const std::string& why) { return why; }

}  // namespace zarazoz::serve

#endif
