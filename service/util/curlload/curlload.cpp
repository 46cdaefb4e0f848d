#include "service/util/curlload/curlload.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

namespace vantrel::curlload {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// The library's functions; written once under the call_once of Lib(), read after it.
struct Functions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_escape) easy_escape = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
};

struct State {
  std::once_flag once;
  std::atomic<bool> loaded{false};
  Functions fn;
  std::string error;  // written once under once
};

State& Global() {
  static State s;
  return s;
}

template <class F>
bool Bind(void* lib, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (slot == nullptr && error.empty()) error = std::string(kLibrary) + ": no symbol " + name;
  return slot != nullptr;
}

// The loaded functions, or null when libcurl cannot be loaded.
const Functions* Lib() {
  State& s = Global();
  std::call_once(s.once, [&s] {
    // Kept for the life of the process: handles and callbacks may outlive any owner here.
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      s.error = why != nullptr ? why : std::string(kLibrary) + ": cannot be loaded";
      return;
    }
    Functions& f = s.fn;
    std::string& e = s.error;
    bool ok = Bind(lib, "curl_global_init", f.global_init, e);
    ok = Bind(lib, "curl_easy_init", f.easy_init, e) && ok;
    ok = Bind(lib, "curl_easy_cleanup", f.easy_cleanup, e) && ok;
    ok = Bind(lib, "curl_easy_reset", f.easy_reset, e) && ok;
    ok = Bind(lib, "curl_easy_setopt", f.easy_setopt, e) && ok;
    ok = Bind(lib, "curl_easy_getinfo", f.easy_getinfo, e) && ok;
    ok = Bind(lib, "curl_easy_perform", f.easy_perform, e) && ok;
    ok = Bind(lib, "curl_easy_strerror", f.easy_strerror, e) && ok;
    ok = Bind(lib, "curl_easy_escape", f.easy_escape, e) && ok;
    ok = Bind(lib, "curl_free", f.free, e) && ok;
    ok = Bind(lib, "curl_slist_append", f.slist_append, e) && ok;
    ok = Bind(lib, "curl_slist_free_all", f.slist_free_all, e) && ok;
    ok = Bind(lib, "curl_url", f.url, e) && ok;
    ok = Bind(lib, "curl_url_cleanup", f.url_cleanup, e) && ok;
    ok = Bind(lib, "curl_url_get", f.url_get, e) && ok;
    ok = Bind(lib, "curl_url_set", f.url_set, e) && ok;
    s.loaded = ok;
  });
  return s.loaded.load(std::memory_order_acquire) ? &s.fn : nullptr;
}

}  // namespace

bool Loaded() { return Global().loaded.load(std::memory_order_acquire); }

std::string Error() {
  State& s = Global();
  return s.loaded.load(std::memory_order_acquire) ? std::string() : s.error;
}

}  // namespace vantrel::curlload

using vantrel::curlload::Lib;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto* f = Lib();
  return f != nullptr ? f->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto* f = Lib();
  return f != nullptr ? f->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  // A handle exists only if the library was loaded.
  if (const auto* f = Lib(); f != nullptr && curl != nullptr) f->easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (const auto* f = Lib(); f != nullptr && curl != nullptr) f->easy_reset(curl);
}

// curl.h fixes these signatures: the last named parameter is an enum, as in libcurl itself.
// clang warns that an enum there may be promoted; CURLoption and CURLINFO are int-sized, so
// va_start finds the arguments where the caller put them.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The argument's type follows from the option's number, as libcurl reads it: a long below
// CURLOPTTYPE_OBJECTPOINT, then object pointers, function pointers, curl_off_t, blobs.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto* f = Lib();
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = f->easy_setopt(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = f->easy_setopt(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using Fn = void (*)();
    rc = f->easy_setopt(curl, option, va_arg(ap, Fn));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = f->easy_setopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = f->easy_setopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every CURLINFO takes one pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto* f = Lib();
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return f->easy_getinfo(curl, info, out);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLcode curl_easy_perform(CURL* curl) {
  const auto* f = Lib();
  return f != nullptr ? f->easy_perform(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  if (const auto* f = Lib(); f != nullptr) return f->easy_strerror(code);
  // Stable for the life of the process: written once, before the first failed call returns.
  static const std::string text = "libcurl could not be loaded: " + vantrel::curlload::Error();
  return text.c_str();
}

char* curl_easy_escape(CURL* curl, const char* string, int length) {
  const auto* f = Lib();
  return f != nullptr ? f->easy_escape(curl, string, length) : nullptr;
}

void curl_free(void* p) {
  if (const auto* f = Lib(); f != nullptr && p != nullptr) f->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const auto* f = Lib();
  return f != nullptr ? f->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const auto* f = Lib(); f != nullptr && list != nullptr) f->slist_free_all(list);
}

CURLU* curl_url() {
  const auto* f = Lib();
  return f != nullptr ? f->url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (const auto* f = Lib(); f != nullptr && handle != nullptr) f->url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const auto* f = Lib();
  return f != nullptr ? f->url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const auto* f = Lib();
  return f != nullptr ? f->url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
