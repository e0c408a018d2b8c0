// The HTTP client of the update-server requests: libcurl's easy interface, a GET per call.
#include "HTTPRequest.h"

#include "Log.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

std::atomic<long> HTTPRequest::connectTimeoutSeconds_{HTTPRequest::ConnectTimeoutSeconds};
std::atomic<long> HTTPRequest::stallSeconds_{HTTPRequest::StallSeconds};
std::atomic<size_t> HTTPRequest::maxResponseBytes_{HTTPRequest::MaxResponseBytes};

namespace {

// What the receive callback works with: the body so far, and the handle to learn the
// announced length from.
struct Receiver {
    HTTPResponse* response;
    CURL* handle;
    size_t limit;
    bool tooLarge = false;
};

// libcurl calls this for each piece of the body; a return short of the piece ends the transfer.
size_t _rcv_data(void* data, size_t size, size_t count, void* target) {
    auto* receiver = static_cast<Receiver*>(target);
    HTTPResponse* response = receiver->response;
    if (size != 0 && count > SIZE_MAX / size) return 0;
    const size_t length = size * count;
    const auto* bytes = static_cast<const char*>(data);
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %zu, %zu, %08X) [%100.*s]\n", size, count,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(response)),
             static_cast<int>(std::min<size_t>(length, 100)), bytes);
    if (length > receiver->limit - response->get_length()) {
        Log::log(DEBUG_ServerComm, "rcv_data refuses a body over %zu bytes\n", receiver->limit);
        receiver->tooLarge = true;
        return 0;
    }
    if (response->get_length() == 0) {
        // By the first piece the length is known when the server announced it; libcurl has
        // refused one over the limit already.
        curl_off_t announced = -1;
        if (curl_easy_getinfo(receiver->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced > 0 && static_cast<uint64_t>(announced) <= receiver->limit)
            response->reserve(static_cast<size_t>(announced));
    }
    response->process(bytes, length);
    Log::log(DEBUG_ServerComm, "rcv_data returns %zu\n", length);
    return length;
}

// libcurl's progress callback, called at least once a second: non-zero ends the transfer.
int _stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const HTTPRequest::StopAsk*>(stop))() ? 1 : 0;
}

struct HandleRelease {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

} // namespace

HTTPRequest::TooLarge::TooLarge(size_t limit)
    : std::runtime_error("the reply is larger than " + std::to_string(limit) + " bytes"),
      limit_(limit) {}

HTTPRequest::Limits HTTPRequest::GetLimits() {
    return {connectTimeoutSeconds_.load(), stallSeconds_.load(), maxResponseBytes_.load()};
}

void HTTPRequest::SetLimits(const Limits& limits) {
    connectTimeoutSeconds_.store(limits.connectTimeoutSeconds);
    stallSeconds_.store(limits.stallSeconds);
    maxResponseBytes_.store(limits.maxResponseBytes);
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& query,
                              const StopAsk& stop) {
    std::unique_ptr<CURL, HandleRelease> handle(curl_easy_init());

    std::string full = url ? url : "";
    if (!query.empty()) {
        full += "?";
        for (const auto& [key, value] : query)
            full += key + "=" + value + "&";
    }
    HTTPResponse response(full);
    if (!handle) throw std::runtime_error("Could not create curl instance");

    const Limits limits = GetLimits();
    CURL* h = handle.get();
    Receiver receiver{&response, h, limits.maxResponseBytes};
    CURLcode code = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _rcv_data);
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver);
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_URL, full.c_str());
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_SSL_VERIFYSTATUS, 0L);
    // Requests run on the download thread: libcurl must not use signals for its time-outs.
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
    // An announced length over the limit ends the transfer before any of the body arrives.
    if (code == CURLE_OK)
        code = curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(limits.maxResponseBytes));

    if (code == CURLE_OK && stop) {
        code = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, _stopped);
        if (code == CURLE_OK)
            code = curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<StopAsk*>(&stop));
        if (code == CURLE_OK) code = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    long status = 0;
    if (code == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
        code = curl_easy_perform(h);
    }
    if (code == CURLE_OK) code = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (receiver.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        throw TooLarge(limits.maxResponseBytes);
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));

    response.set_status(status);
    return response;
}
