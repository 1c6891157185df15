#include "base/curl_handle.h"

#include <mutex>

#include "base/mutex.h"

namespace orv::curl {
namespace {

// Idle connections kept in the shared cache, over all hosts.
constexpr long kMaxCachedConnections = 256;

// The shared cache of the process. Made once and never freed: handles may
// still be cleaned up while static objects are destroyed at exit.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return share_; }

 private:
  // libcurl locks and unlocks in separate calls, so no scoped lock fits.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->MutexFor(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(user)->MutexFor(data).unlock();
  }
  Mutex& MutexFor(curl_lock_data data) {
    switch (data) {
      case CURL_LOCK_DATA_CONNECT:
        return connect_;
      case CURL_LOCK_DATA_DNS:
        return dns_;
      case CURL_LOCK_DATA_SSL_SESSION:
        return ssl_;
      default:
        return other_;  // CURL_LOCK_DATA_SHARE and anything newer
    }
  }

  CURLSH* share_;
  Mutex connect_, dns_, ssl_, other_;
};

Share& TheShare() {
  static Share* share = new Share();
  return *share;
}

}  // namespace

void HeaderList::Add(const std::string& line) {
  curl_slist* l = curl_slist_append(list_.get(), line.c_str());
  if (l != nullptr) {
    (void)list_.release();  // the old head is part of the new list, freed with it
    list_.reset(l);
  }
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)TheShare();  // made here, once, before any thread uses it
  });
}

Easy NewEasy() {
  GlobalInit();
  Easy easy(curl_easy_init());
  if (!easy) return easy;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "orvanta");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Ask for the encodings libcurl decodes (gzip, deflate, …) and decode
  // them: a proxy may compress an answer that asked for nothing.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxCachedConnections);
  if (CURLSH* share = TheShare().get()) curl_easy_setopt(h, CURLOPT_SHARE, share);
  return easy;
}

Multi NewMulti() {
  GlobalInit();
  Multi multi(curl_multi_init());
  if (!multi) return multi;
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  return multi;
}

}  // namespace orv::curl
