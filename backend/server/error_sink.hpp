// The error-report sink: Sentry envelopes of the build's own DSN, kept for tests to read.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "surface.hpp"

namespace zelkin::backend {

class ErrorSink : public Surface {
public:
    using Surface::Surface;
    // POST /api/<project>/envelope/
    void envelope(SoupServerMessage* msg, const Request& req, const std::string& p);
    // GET/DELETE /_test/error-reports
    void test_error_reports(SoupServerMessage* msg, const Request& req);

private:
    Reply keep(const Request& req, const std::string& project);
    std::filesystem::path reports_dir() const { return std::filesystem::path(cfg.data_dir) / "error-reports"; }
    static std::string report_key(const Request& req, const nlohmann::json& envelope_header);
    std::vector<std::filesystem::path> kept_reports() const;
    void trim_reports() const;

    std::atomic<unsigned> envelope_seq{0};
};

}  // namespace zelkin::backend
