// libcurl, loaded on the first request instead of at start: most runs never make one, and loading
// libcurl with the libraries it needs (TLS, Kerberos, LDAP, ...) takes longer than checking a bird
// file does. These are the libcurl functions the server client calls, each handing over to the
// library's own. A libcurl that cannot be loaded fails each request as a libcurl that cannot make
// a handle does.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

constexpr const char kLibcurl[] = "libcurl.so.4";

struct Libcurl {
  void* handle = nullptr;
  std::string error;
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_easy_strerror) easyStrerror = nullptr;

  Libcurl() {
    handle = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      error = std::string("cannot load ") + kLibcurl + ": " + (why ? why : "unknown error");
      return;
    }
    const bool found = Find(globalInit, "curl_global_init") && Find(easyInit, "curl_easy_init") &&
                       Find(easySetopt, "curl_easy_setopt") && Find(easyPerform, "curl_easy_perform") &&
                       Find(easyGetinfo, "curl_easy_getinfo") && Find(easyCleanup, "curl_easy_cleanup") &&
                       Find(easyStrerror, "curl_easy_strerror");
    if (!found) {
      globalInit = nullptr;
      easyInit = nullptr;
    }
  }

  template <typename Function>
  bool Find(Function& function, const char* name) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (!function) error = std::string(kLibcurl) + " lacks " + name;
    return function != nullptr;
  }
};

// Loaded once, by whichever thread asks first; never unloaded.
const Libcurl& _libcurl() {
  static const Libcurl* const library = new Libcurl();
  return *library;
}

}  // namespace

// curl.h fixes these signatures, an enum before the "...", as libcurl's own definitions have them;
// clang's warning about va_start after a promotable parameter does not apply to the ABI we target.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  const Libcurl& curl = _libcurl();
  return curl.globalInit ? curl.globalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const Libcurl& curl = _libcurl();
  return curl.easyInit ? curl.easyInit() : nullptr;
}

// Every option takes one argument, whose type its number's range tells (as libcurl reads it).
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  const Libcurl& curl = _libcurl();
  if (!curl.easyInit) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = curl.easySetopt(handle, option, va_arg(arguments, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = curl.easySetopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    code = curl.easySetopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Libcurl& curl = _libcurl();
  return curl.easyInit ? curl.easyPerform(handle) : CURLE_FAILED_INIT;
}

// Every query takes a pointer to where the answer goes.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  const Libcurl& curl = _libcurl();
  if (!curl.easyInit) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  void* answer = va_arg(arguments, void*);
  va_end(arguments);
  return curl.easyGetinfo(handle, info, answer);
}

void curl_easy_cleanup(CURL* handle) {
  const Libcurl& curl = _libcurl();
  if (curl.easyInit) curl.easyCleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const Libcurl& curl = _libcurl();
  return curl.easyInit ? curl.easyStrerror(code) : curl.error.c_str();
}

}  // extern "C"
