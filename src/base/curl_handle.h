// The one place that sets up libcurl handles for the server's HTTP clients
// (the model client, the MCP HTTP client): the deleters, a header list, and
// easy handles that share one process-wide cache of connections, DNS answers
// and TLS sessions, so that calls to one host reuse a kept-alive connection
// (HTTP/2 over TLS where the server offers it, HTTP/1.1 keep-alive
// otherwise).
//
// Threads: a handle is used by one thread at a time; the shared cache is
// guarded by one Mutex per kind of shared data, taken and released by
// libcurl through the share interface's callbacks (never across a call
// back into our code).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace orv::curl {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// Request headers; a line that cannot be added (out of memory) is dropped.
class HeaderList {
 public:
  void Add(const std::string& line);
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// curl_global_init, once per process.
void GlobalInit();

// A new easy handle with the options every client wants: no signals, the
// user agent "orvanta", TCP keep-alive, HTTP/2 over TLS when offered,
// compressed answers (gzip, deflate) asked for and decoded, and the shared
// connection cache. Null when libcurl cannot make one.
Easy NewEasy();

// A new multi handle that keeps the connections of its transfers in the
// shared cache instead of closing all but a few (libcurl's default keeps
// four per handle). Null when libcurl cannot make one.
Multi NewMulti();

}  // namespace orv::curl
