#pragma once
// A libcurl easy handle owned by a unique_ptr, after the process-wide
// initialisation that libcurl needs once before any handle exists.
#include <curl/curl.h>

#include <memory>

namespace orv::platform {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A new handle (null when libcurl cannot make one).
CurlHandle new_curl_handle();

}  // namespace orv::platform
