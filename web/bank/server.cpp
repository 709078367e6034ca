#include "web/bank/server.h"

#include <httplib.h>

#include "agent/crypto/wipe.h"

namespace nobrix::demobank {
namespace {

// Over HTTPS the cookie carries the __Host- prefix (Secure, Path=/, no Domain): a page on the same host over
// plain HTTP can neither read nor replace it, and the two never collide.
constexpr char kCookie[] = "nobrix_bank";
constexpr char kSecureCookie[] = "__Host-nobrix_bank";
constexpr std::size_t kLargestBody = 64 * 1024;

// The visitor cookie's value, or "" when the request has none.
std::string CookieValue(const httplib::Request& request, const std::string& name) {
    const std::string header = request.get_header_value("Cookie");
    std::size_t at = 0;
    while (at < header.size()) {
        const std::size_t end = std::min(header.find(';', at), header.size());
        std::string pair = header.substr(at, end - at);
        pair.erase(0, pair.find_first_not_of(' '));
        const std::size_t equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
        at = end + 1;
    }
    return "";
}

void SetJson(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         "application/json; charset=utf-8");
}

}  // namespace

BankServer::BankServer(DemoBank& bank) : bank_(bank) {}

BankServer::~BankServer() { Stop(); }

bool BankServer::Install(httplib::Server& server, bool https, const ServerOptions& options, std::string* error) {
    server.set_payload_max_length(kLargestBody);
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
    server.set_file_extension_and_mimetype_mapping("js", "text/javascript");
    server.set_file_extension_and_mimetype_mapping("mjs", "text/javascript");
    if (!server.set_mount_point("/", options.site)) {
        *error = "no site folder at " + options.site;
        return false;
    }
    const auto api = [this, https](const httplib::Request& request, httplib::Response& response) {
        const std::string cookie = https ? kSecureCookie : kCookie;
        std::string visitor = CookieValue(request, cookie);
        const std::string before = visitor;
        const Answer answer =
            bank_.Handle(request.method, request.path, request.get_header_value("Content-Type"), request.body, visitor);
        if (visitor != before) {
            response.set_header("Set-Cookie", cookie + "=" + visitor + "; Path=/; HttpOnly; SameSite=Strict" +
                                                  (https ? "; Secure" : ""));
        }
        SetJson(response, answer.status, answer.body);
        // The body may hold a PIN. The request object is the server's own, not a const one.
        WipeString(const_cast<std::string&>(request.body));
    };
    server.Get("/api/.*", api);
    server.Post("/api/.*", api);
    server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        if (request.path.rfind("/api/", 0) != 0 || !response.body.empty()) return;
        const char* what = response.status == 413 ? "the body is larger than 64 KiB"
                           : response.status == 404 ? "no such call"
                                                    : "the request was refused";
        SetJson(response, response.status, {{"error", what}});
    });
    return true;
}

bool BankServer::Start(const ServerOptions& options, std::string* error) {
    if (options.httpPort >= 0) {
        http_ = std::make_unique<httplib::Server>();
        if (!Install(*http_, false, options, error)) return false;
        httpPort_ = options.httpPort == 0 ? http_->bind_to_any_port(options.host)
                                          : (http_->bind_to_port(options.host, options.httpPort) ? options.httpPort : -1);
        if (httpPort_ <= 0) {
            *error = "cannot listen on " + options.host + ":" + std::to_string(options.httpPort);
            return false;
        }
    }
    if (options.httpsPort >= 0) {
        auto server = std::make_unique<httplib::SSLServer>(options.certificate.c_str(), options.key.c_str());
        if (!server->is_valid()) {
            *error = "cannot use the certificate " + options.certificate + " and key " + options.key;
            return false;
        }
        https_ = std::move(server);
        if (!Install(*https_, true, options, error)) return false;
        httpsPort_ = options.httpsPort == 0
                         ? https_->bind_to_any_port(options.host)
                         : (https_->bind_to_port(options.host, options.httpsPort) ? options.httpsPort : -1);
        if (httpsPort_ <= 0) {
            *error = "cannot listen on " + options.host + ":" + std::to_string(options.httpsPort);
            return false;
        }
    }
    if (http_) httpThread_ = std::thread([this] { http_->listen_after_bind(); });
    if (https_) httpsThread_ = std::thread([this] { https_->listen_after_bind(); });
    return true;
}

void BankServer::Stop() {
    if (http_) http_->stop();
    if (https_) https_->stop();
    if (httpThread_.joinable()) httpThread_.join();
    if (httpsThread_.joinable()) httpsThread_.join();
}

}  // namespace nobrix::demobank
