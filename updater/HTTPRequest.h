// A thin HTTP(S) GET over libcurl's easy interface: one handle and one connection per request,
// the whole body collected in memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "BirdFile.h"

// One finished GET: the URL that was fetched, its status and its body.
class HTTPResponse {
  public:
    explicit HTTPResponse(std::string request) : request_(std::move(request)) {}
    ~HTTPResponse() = default;
    // Moved, never copied, on its way to the reader: the body may be a whole firmware file.
    HTTPResponse(HTTPResponse&&) = default;
    HTTPResponse& operator=(HTTPResponse&&) = default;
    HTTPResponse(const HTTPResponse&) = delete;
    HTTPResponse& operator=(const HTTPResponse&) = delete;

    void set_status(long status) { status_ = status; }
    // Appends bytes to the body, in arrival order.
    void process(const char* data, size_t length) { response_.append(data, length); }
    // Room for a body whose length the server announced, so that it is not copied as it grows.
    void reserve(size_t length) { response_.reserve(length); }

    const char* get_request() const { return request_.c_str(); }
    long get_status() const { return status_; }
    // Modifiable, so that the body can be cut into lines in place.
    char* get_response() { return response_.data(); }
    size_t get_length() const { return response_.size(); }
    // Hands the body over without a copy (a firmware file is most of it); the body is empty
    // afterwards.
    std::string take_response() {
        std::string body = std::move(response_);
        response_.clear();
        return body;
    }

  private:
    std::string request_;
    long status_ = 0; // 0 until the transfer has finished
    std::string response_;
};

class HTTPRequest {
  public:
    // Whether a request should end now.
    using StopAsk = std::function<bool()>;

    // A server that accepts a connection and then sends nothing must not hold a request (and
    // the download thread) for ever: the connection, TLS included, gets this long...
    static constexpr long ConnectTimeoutSeconds = 20;
    // ...and a transfer that moves less than a byte a second for this long ends.
    static constexpr long StallSeconds = 30;
    // The Base64 reply of the largest BIRD file that can still load: the header and the
    // loader's largest image as a zlib stream that could not compress it (zlib's own bound),
    // with room for the reply's "ok" line and line ends. A body beyond it is refused, so that
    // a runaway server cannot exhaust memory.
    static constexpr size_t MaxResponseBytes = [] {
        constexpr uint64_t image = BirdFile::MAX_IMAGE_SIZE;
        constexpr uint64_t file = 6 + image + (image >> 12) + (image >> 14) + (image >> 25) + 13;
        return static_cast<size_t>(4 * ((file + 2) / 3) + 64);
    }();

    // The limits every request runs with. Requests run on the download thread as well, so
    // each one is read atomically when a request starts; a change applies to the requests
    // that start after it.
    struct Limits {
        long connectTimeoutSeconds = ConnectTimeoutSeconds;
        long stallSeconds = StallSeconds;
        size_t maxResponseBytes = MaxResponseBytes;
    };
    static Limits GetLimits();
    static void SetLimits(const Limits& limits);

    // Thrown by GET for a body over the limit, announced or received.
    class TooLarge : public std::runtime_error {
      public:
        explicit TooLarge(size_t limit);
        size_t Limit() const { return limit_; }

      private:
        size_t limit_;
    };

    // Fetches url, followed by "?" and "key=value&" for each query entry in key order when
    // the query holds any; nothing is escaped here. Throws std::runtime_error on failure
    // (TooLarge for a body over the limit). stop, when given, is asked on the thread that runs
    // the request, at least once a second while it runs (also while nothing arrives): once it
    // holds, the transfer ends and GET throws.
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& query,
                            const StopAsk& stop = {});

  private:
    static std::atomic<long> connectTimeoutSeconds_;
    static std::atomic<long> stallSeconds_;
    static std::atomic<size_t> maxResponseBytes_;
};
