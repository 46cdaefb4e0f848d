#pragma once

// The libcurl functions this program calls are defined in curlload.cpp: the first call of any
// of them loads libcurl.so.4 (dlopen) and every call goes on to the library's own function.
// Callers include <curl/curl.h> and call libcurl as usual; only the link differs (this module
// instead of CURL::libcurl).
//
// When the library cannot be loaded, the calls fail the way libcurl reports failures: a null
// handle or URL, CURLE_FAILED_INIT, CURLUE_OUT_OF_MEMORY, and curl_easy_strerror gives the
// loader's reason.

#include <string>

namespace vantrel::curlload {

// True once libcurl has been loaded (by the first call of one of its functions).
bool Loaded();
// Empty unless loading was tried and failed: the loader's message.
std::string Error();

}  // namespace vantrel::curlload
