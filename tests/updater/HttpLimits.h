// Sets the HTTP client's limits for one test and puts the earlier ones back after it.
#pragma once

#include "HTTPRequest.h"

namespace tftest {

class HttpLimits {
  public:
    explicit HttpLimits(const HTTPRequest::Limits& limits) { HTTPRequest::SetLimits(limits); }
    ~HttpLimits() { HTTPRequest::SetLimits(saved_); }
    HttpLimits(const HttpLimits&) = delete;
    HttpLimits& operator=(const HttpLimits&) = delete;

  private:
    HTTPRequest::Limits saved_ = HTTPRequest::GetLimits();
};

} // namespace tftest
