/*
 * Receives error-report envelopes posted to /api/<project>/envelope/ and keeps each one as a JSON
 * file in the data folder. A report is kept only when its project and key match the configured
 * ones. envelope runs on the loop thread and hands the work to the pool, where keep parses and
 * checks the report, writes it and then calls trim_reports. trim_reports caps the folder at 200
 * files and 32 MiB. File names start with the time and the shared atomic counter, so a plain name
 * sort is arrival order, which both trim_reports and the test listing rely on. test_error_reports
 * lets a service_role caller list or delete the kept files.
 */
#include "error_sink.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "input.hpp"
#include "storage.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace zelkin::backend {

namespace {

constexpr size_t kKeptReports = 200;  // error reports kept, newest first
// 32 MiB: 32 shifted left by 20.
constexpr std::uintmax_t kKeptReportBytes = 32u << 20;

}  // namespace

// The key of the error-report DSN a request names: the sentry_key query parameter,
// the X-Sentry-Auth header, or the envelope header's "dsn".
std::string ErrorSink::report_key(const Request& req, const json& envelope_header) {
    if (auto q = req.query.find("sentry_key"); q != req.query.end()) return q->second;
    if (auto h = req.headers.find("x-sentry-auth"); h != req.headers.end()) {
        const auto at = h->second.find("sentry_key=");
        if (at != std::string::npos) {
            const auto from = at + strlen("sentry_key=");
            // Takes the text after sentry_key= up to the next comma or space, or to the end: from
            // "x sentry_key=abc, v=7" it yields "abc".
            return h->second.substr(from, h->second.find_first_of(", ", from) - from);
        }
    }
    if (auto dsn = text_field(envelope_header, "dsn")) {
        const auto scheme = dsn->find("://");
        const auto at = dsn->find('@');
        if (scheme != std::string::npos && at != std::string::npos && at > scheme + 3) {
            const std::string user = dsn->substr(scheme + 3, at - scheme - 3);
            return user.substr(0, user.find(':'));
        }
    }
    // No key found gives an empty string, which keep refuses whenever a key is configured, since
    // the sizes differ.
    return "";
}

void ErrorSink::envelope(SoupServerMessage* msg, const Request& req, const std::string& p) {
    // /api/<project>/envelope/
    const std::string rest = p.substr(strlen("/api/"));
    const auto slash = rest.find('/');
    // For "/api/7/envelope/", rest is "7/envelope/", slash is 1 and the project is "7". A slash at
    // 0 means an empty project. The suffix may come with or without its trailing slash.
    if (slash == std::string::npos || slash == 0 || (rest.substr(slash) != "/envelope/" && rest.substr(slash) != "/envelope"))
        return send(msg, json_reply(404, {{"detail", "not found"}}));
    const std::string project = rest.substr(0, slash);
    // Parsing and writing a report of up to 10 MiB is a worker's job, not the loop's.
    run_in_pool(msg, [this, req, project](DbSession&) { return keep(req, project); });
}

Reply ErrorSink::keep(const Request& req, const std::string& project) {
    auto env = parse_envelope(req.body);
    if (!env) return json_reply(400, {{"detail", "invalid envelope"}});
    // Only the project and key of the program's own DSN are taken.
    const std::string key = report_key(req, env->header);
    // An empty configured key refuses every report. The size check comes first because
    // sodium_memcmp compares one fixed length, and it compares in constant time.
    if (cfg.report_key.empty() || project != cfg.report_project || key.size() != cfg.report_key.size() ||
        sodium_memcmp(key.data(), cfg.report_key.data(), key.size()) != 0)
        return json_reply(401, {{"detail", "missing authorization information"}});
    json record = {{"project", project}, {"received_at", now_millis()}, {"envelope", envelope_to_json(*env)}};
    std::error_code ec;
    fs::create_directories(reports_dir(), ec);
    char name[64];
    // The name is the time in milliseconds padded to 13 digits, then the counter modulo a million
    // padded to 6, e.g. 0000000001234-000007.json. Names sort in arrival order, and two reports in
    // one millisecond get different names.
    snprintf(name, sizeof name, "%013lld-%06u.json", static_cast<long long>(now_millis()), envelope_seq.fetch_add(1) % 1000000);
    {
        std::ofstream out(reports_dir() / name, std::ios::trunc);
        // The replace handler substitutes invalid UTF-8 in strings instead of throwing.
        out << record.dump(-1, ' ', false, json::error_handler_t::replace);
        // The stream closes at the end of this block, before trim_reports reads the file sizes.
        if (!out) return json_reply(500, {{"detail", "cannot keep the report"}});
    }
    trim_reports();
    json reply = json::object();
    // The reply carries the envelope's event_id when it is text, otherwise it is an empty object.
    if (auto id = text_field(env->header, "event_id")) reply["id"] = *id;
    return json_reply(200, reply);
}

std::vector<fs::path> ErrorSink::kept_reports() const {
    std::error_code ec;
    std::vector<fs::path> files;
    // A missing or unreadable folder gives an empty list, because the error code overload does not
    // throw.
    for (const auto& e : fs::directory_iterator(reports_dir(), ec))
        if (e.path().extension() == ".json") files.push_back(e.path());
    // Ascending order is oldest first, since names begin with the zero-padded time.
    std::sort(files.begin(), files.end());
    return files;
}

// Keeps the newest reports within a count and a size; older ones go.
void ErrorSink::trim_reports() const {
    auto files = kept_reports();
    std::uintmax_t bytes = 0;
    std::error_code ec;
    size_t keep = 0;
    // Walks newest first. A file goes when 200 are already kept or when its size would push the
    // kept total past 32 MiB; a smaller, older file after it can still be kept. A file whose size
    // cannot be read counts as zero bytes.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        const auto size = fs::file_size(*it, ec);
        if (keep >= kKeptReports || bytes + (ec ? 0 : size) > kKeptReportBytes) {
            fs::remove(*it, ec);
            continue;
        }
        bytes += ec ? 0 : size;
        ++keep;
    }
}

// The kept reports, for tests: the service key only.
void ErrorSink::test_error_reports(SoupServerMessage* msg, const Request& req) {
    // A Reply from resolve_caller is sent as it is; otherwise only a caller whose role is
    // service_role goes on.
    auto who = resolve_caller(req, false);
    if (auto* r = std::get_if<Reply>(&who)) return send(msg, *r);
    if (std::get<Caller>(who).role != "service_role")
        return send(msg, json_reply(403, {{"message", "The kept error reports need the service key"}}));
    run_in_pool(msg, [this, method = req.method](DbSession&) {
        std::error_code ec;
        if (method == "DELETE") {
            // DELETE removes every kept report and answers 204 with an empty body.
            for (const auto& f : kept_reports()) fs::remove(f, ec);
            return Reply{204, "", "", {}};
        }
        json list = json::array();
        for (const auto& f : kept_reports()) {
            std::ifstream in(f);
            // Files that do not parse are left out instead of failing the request; the list comes
            // out oldest first.
            auto j = json::parse(in, nullptr, false);
            if (!j.is_discarded()) list.push_back(std::move(j));
        }
        return json_reply(200, list);
    });
}

}  // namespace zelkin::backend
