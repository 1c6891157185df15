// The server over real sockets on 127.0.0.1.
#include "api/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "api/http/client_for_tests.h"
#include "api/http/multipart.h"
#include "base/log.h"
#include "support/test_support.h"

namespace orv::http {
namespace {

using namespace std::chrono_literals;
using ConnPtr = std::shared_ptr<WebSocketConnection>;

// What the WebSocket handlers saw.
struct Recorder {
  // mu guards everything below.
  std::mutex mu;
  // Notified by each handler after it has recorded its event, which wakes WaitFor to test its
  // condition again.
  std::condition_variable cv;
  std::vector<std::pair<ConnPtr, std::string>> opened;  // connection, roomID
  std::vector<std::pair<uint64_t, std::string>> messages;
  std::map<uint64_t, int> closes;  // connection id → on_close calls
  bool echo = true;

  // Runs pred with mu held, so pred reads the fields directly and must not lock mu itself. Returns
  // false if the condition still does not hold when the timeout ends, so callers have to check the
  // result.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }

  // The handlers capture this recorder by pointer, so it must live until the server has made its
  // last call. They run on the server's side while a test reads the same fields, which is why each
  // one takes mu.
  WebSocketHandlers Handlers() {
    WebSocketHandlers h;
    h.on_open = [this](const ConnPtr& c, const Request& req) {
      std::lock_guard lock(mu);
      opened.emplace_back(c, req.Param("roomID"));
      cv.notify_all();
    };
    h.on_message = [this](const ConnPtr& c, std::string msg) {
      bool reply;
      {
        // The lock covers only the recording. echo is copied out so that Send runs without mu: if
        // sending ever led to on_close on the same thread, that handler would lock mu again and
        // deadlock.
        std::lock_guard lock(mu);
        messages.emplace_back(c->id(), msg);
        reply = echo;
        cv.notify_all();
      }
      if (reply) c->Send(std::make_shared<const std::string>("echo:" + msg));
    };
    h.on_close = [this](const ConnPtr& c) {
      std::lock_guard lock(mu);
      // Counts calls instead of setting a flag, so a second on_close for one connection shows up
      // as 2. The map entry starts at 0 when it is first touched.
      closes[c->id()]++;
      cv.notify_all();
    };
    return h;
  }
};

// Builds the routes the tests call. Each handler sends back what it was given, or behaves badly in
// one chosen way, so the test can judge the server from the answer alone.
Router TestRouter() {
  Router router;
  auto api = router.Prefix("/api");
  api.Handle("GET", "/hello", [](const Request&) {
    Response r;
    r.body = "{\"hello\":\"world\"}\n";
    return r;
  });
  api.Handle("POST", "/echo", [](const Request& req) {
    Response r;
    r.content_type = "text/plain";
    r.body = req.body;
    r.headers.emplace_back("X-Seen-Header", req.Header("x-custom"));
    return r;
  });
  api.Handle("GET", "/query", [](const Request& req) {
    Response r;
    r.content_type = "text/plain";
    // Puts the decoded parameter, the path and the raw query side by side: "?name=a+b%21&x=1"
    // gives "a b!|/api/query|name=a+b%21&x=1".
    r.body = req.Query("name") + "|" + req.path + "|" + req.query;
    return r;
  });
  api.Handle("GET", "/rooms/:id", [](const Request& req) {
    Response r;
    r.content_type = "text/plain";
    r.body = req.Param("id");
    return r;
  });
  // The 102400 bytes are meant to exceed the 50 KiB answer budget of
  // BytesInFlightPastTheBudgetsAre503; a smaller body could turn its 503 into a 200.
  api.Handle("GET", "/big", [](const Request&) {
    Response r;
    r.content_type = "text/plain";
    r.body.assign(100 * 1024, 'b');
    return r;
  });
  // The return type has to be written out: a body that only throws would be deduced as void, which
  // does not fit a handler that returns a Response.
  api.Handle("GET", "/throw", [](const Request&) -> Response { throw std::runtime_error("boom"); });
  // The time limit in SlowHandlersDoNotBlockOtherConnectionsConcurrent is derived from this delay;
  // change the two together.
  api.Handle("GET", "/slow", [](const Request&) {
    std::this_thread::sleep_for(300ms);
    return Response{};
  });
  api.Handle("POST", "/upload", [](const Request& req) {
    auto parts = ParseMultipart(req.Header("Content-Type"), req.body);
    // A body that does not parse becomes a 400 with the parser's message, while a well-formed form
    // without a part called "file" is answered "none".
    if (!parts) return MessageResponse(400, parts.error().message());
    const FormPart* f = FindFile(*parts, "file");
    Response r;
    r.content_type = "text/plain";
    r.body = f ? f->filename + ":" + std::to_string(f->data.size()) : "none";
    return r;
  });
  // Makes unknown paths under /api answer a JSON 404. Other unknown GET paths get index.html, as
  // the row for /rooms/r1/chat shows.
  router.NotFoundPrefix("/api");
  return router;
}

// Runs one real server per test on a free port. SetUp starts it with default options; a test that
// needs others calls Start again, which first stops the running one. port, server and the serving
// thread then belong to the new server, so clients must connect after that call.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(ServerOptions{}); }

  // Listening comes before the thread is started, so port is known and connections are accepted by
  // the kernel by the time Start returns. The static root, the WebSocket route and the handlers
  // are set here and replace whatever the caller put in those options.
  void Start(ServerOptions opts) {
    Stop();
    dir.Write("web/index.html", "<html>spa</html>");
    dir.Write("web/app.css", "body{color:red}");
    opts.static_root = dir.path() / "web";
    opts.websocket_pattern = "/ws/:roomID";
    opts.websocket = rec.Handlers();
    // A limit left at the default becomes 1 MiB, which the 2 MiB body in RawRequests exceeds. Any
    // other value set by the test is kept.
    if (opts.body_limit == ServerOptions{}.body_limit) opts.body_limit = 1 << 20;
    server = std::make_unique<Server>(router, std::move(opts));
    auto p = server->Listen("127.0.0.1:0");
    ASSERT_TRUE(p) << p.error().message();
    port = *p;
    serve_thread = std::thread([this] { serve_status = server->Serve(); });
  }

  // Can be called twice: after the first call server is null, so TearDown does nothing for a test
  // that stopped the server itself. The order matters: stopping lets Serve return, the join waits
  // for it, and only then is the status read and the server destroyed.
  void Stop() {
    if (!server) return;
    server->Stop();
    serve_thread.join();
    EXPECT_TRUE(serve_status) << serve_status.error().message();
    server.reset();
  }

  void TearDown() override { Stop(); }

  // The server-side connection of the n-th opened WebSocket.
  ConnPtr Opened(size_t n) {
    // n counts from 0 in the order of opening. After a timeout the result is null, so callers
    // assert on the pointer before using it. Start does not clear the recorder, so connections
    // opened before a restart would still count.
    EXPECT_TRUE(rec.WaitFor([&] { return rec.opened.size() > n; }));
    std::lock_guard lock(rec.mu);
    return rec.opened.size() > n ? rec.opened[n].first : nullptr;
  }

  test::ScratchDir dir;
  Recorder rec;  // outlives the server that calls into it
  Router router = TestRouter();
  std::unique_ptr<Server> server;
  std::thread serve_thread;
  // Written by the serving thread and read in Stop after the join, which is what makes the access
  // without a lock sound.
  Status serve_status;
  int port = 0;
};

TEST_F(ServerTest, HttpRequestsOnOneKeepAliveConnection) {
  HttpTestClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string want_body;
    const char* type;
  };
  const char* kJson = "application/json; charset=UTF-8";
  const Case cases[] = {
      {"GET", "/api/hello", "", 200, "{\"hello\":\"world\"}\n", kJson},
      {"POST", "/api/echo", "ping body", 200, "ping body", "text/plain"},
      {"GET", "/api/query?name=a+b%21&x=1", "", 200, "a b!|/api/query|name=a+b%21&x=1",
       "text/plain"},
      {"GET", "/api/rooms/a%2Fb", "", 200, "a/b", "text/plain"},
      {"GET", "/api/missing", "", 404, "{\"message\":\"Not Found\"}\n", kJson},
      {"GET", "/api", "", 404, "{\"message\":\"Not Found\"}\n", kJson},
      {"DELETE", "/api/hello", "", 405, "{\"message\":\"Method Not Allowed\"}\n", kJson},
      {"GET", "/api/throw", "", 500, "{\"message\":\"Internal Server Error\"}\n", kJson},
      {"GET", "/", "", 200, "<html>spa</html>", "text/html; charset=utf-8"},
      {"GET", "/app.css", "", 200, "body{color:red}", "text/css; charset=utf-8"},
      {"GET", "/rooms/r1/chat", "", 200, "<html>spa</html>", "text/html; charset=utf-8"},
      {"GET", "/../../etc/passwd", "", 200, "<html>spa</html>", "text/html; charset=utf-8"},
      // Only "/ws/:roomID" is the WebSocket route; other paths under it are
      // client pages like any other GET.
      {"GET", "/ws", "", 200, "<html>spa</html>", "text/html; charset=utf-8"},
      {"GET", "/ws/a/b", "", 200, "<html>spa</html>", "text/html; charset=utf-8"},
      {"GET", "/ws/r1", "", 400, "Bad Request\n", "text/plain; charset=utf-8"},
      {"POST", "/ws/r1", "", 405, "{\"message\":\"Method Not Allowed\"}\n", kJson},
      {"POST", "/elsewhere", "x", 405, "{\"message\":\"Method Not Allowed\"}\n", kJson},
      {"HEAD", "/app.css", "", 200, "", "text/css; charset=utf-8"},
  };
  // All rows share one client, so a row also depends on the answer before it being framed
  // correctly: a wrong length would spoil the next answer. The check at the end of the loop
  // demands that errors, too, leave the connection open.
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto r = c.Do(tc.method, tc.target, tc.body, {{"X-Custom", "v1"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.want_body);
    EXPECT_EQ(r->Header("Content-Type"), tc.type);
    EXPECT_FALSE(r->Header("Content-Length").empty());
    if (std::string(tc.method) == "HEAD") {
      // A HEAD answer has no body but gives the length a GET would have: "body{color:red}" is 15
      // bytes.
      EXPECT_EQ(r->Header("Content-Length"), "15");
    } else {
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    }
    if (std::string(tc.target) == "/api/echo") {
      EXPECT_EQ(r->Header("X-Seen-Header"), "v1");
    }
    EXPECT_FALSE(c.ServerClosed());
  }
}

TEST_F(ServerTest, ConnectionCloseIsHonoured) {
  HttpTestClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  auto r = c.Do("GET", "/api/hello", "", {{"Connection", "close"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(c.ServerClosed());
}

TEST_F(ServerTest, RawRequests) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;  // substrings of the raw answer
  };
  // 2 << 20 is 2 MiB, twice the limit that Start sets. The bytes are really sent, not only
  // announced.
  std::string big(2 << 20, 'x');
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", {"HTTP/1.1 400 Bad Request", "Content-Length: 15"}},
      {"body over the limit",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       {"HTTP/1.1 413", "{\"message\":\"Request Entity Too Large\"}"}},
      {"expect 100-continue",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", "\r\n\r\nhello"}},
      {"chunked body",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
       "\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {"HTTP/1.1 200 OK", "Content-Length: 5", "\r\n\r\nabcde"}},
      {"HTTP/1.0 without keep-alive",
       "GET /api/hello HTTP/1.0\r\n\r\n",
       {"HTTP/1.0 200 OK", "{\"hello\":\"world\"}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RawExchangeForTests("127.0.0.1", port, c.bytes);
    ASSERT_TRUE(out) << out.error().message();
    for (const auto& w : c.want) EXPECT_NE(out->find(w), std::string::npos) << w << "\n" << *out;
  }
}

TEST_F(ServerTest, MultipartUpload) {
  HttpTestClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  // The length of 8 is needed because of the NUL. The data ends in a line break and two dashes,
  // the way a boundary line begins, so a parser that does not compare the full "--BND" would cut
  // the file short; the answer "team.zip:8" shows that nothing was lost.
  std::string data("PK\0\x01\r\n--", 8);
  std::string body =
      "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"team.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n" +
      data + "\r\n--BND--\r\n";
  auto r =
      c.Do("POST", "/api/upload", body, {{"Content-Type", "multipart/form-data; boundary=BND"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "team.zip:8");
}

// Four requests of 300 ms each would take at least 1200 ms one after another, so finishing below
// 1100 ms proves that some of them overlapped.
TEST_F(ServerTest, SlowHandlersDoNotBlockOtherConnectionsConcurrent) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      HttpTestClient c;
      if (!c.Connect("127.0.0.1", port)) return;
      auto r = c.Do("GET", "/api/slow");
      if (r && r->status == 200) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1100ms);
}

TEST_F(ServerTest, WebSocketOpenMessageClose) {
  WsTestClient a, b;
  ASSERT_TRUE(a.Connect("127.0.0.1", port, "/ws/room-a"));
  // Waiting for the first connection before the second client connects ties index 0 to a and index
  // 1 to b.
  ConnPtr ca = Opened(0);
  // The room is percent-encoded UTF-8, and the handler must see the decoded character.
  ASSERT_TRUE(b.Connect("127.0.0.1", port, "/ws/%E6%88%BF"));
  ConnPtr cb = Opened(1);
  ASSERT_TRUE(ca && cb);
  EXPECT_NE(ca->id(), cb->id());
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.opened[0].second, "room-a");
    EXPECT_EQ(rec.opened[1].second, "房");
  }

  ASSERT_TRUE(a.Write("hello"));
  ASSERT_TRUE(b.Write("{\"type\":\"stop\"}"));
  auto ra = a.Read(5s);
  ASSERT_TRUE(ra) << ra.error().message();
  EXPECT_EQ(*ra, "echo:hello");
  auto rb = b.Read(5s);
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(*rb, "echo:{\"type\":\"stop\"}");
  // Nothing else arrives.
  auto none = a.Read(200ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorCode::kNotFound));
  {
    std::lock_guard lock(rec.mu);
    ASSERT_EQ(rec.messages.size(), 2u);
  }

  // The client closes: on_close once, and the other connection lives on.
  a.Close();
  // on_close must have been recorded first; otherwise the Send below might still meet an open
  // connection and prove nothing.
  ASSERT_TRUE(rec.WaitFor([&] { return rec.closes.count(ca->id()) > 0; }));
  ca->Send(std::make_shared<const std::string>("after close"));  // a no-op
  ASSERT_TRUE(b.Write("still here"));
  auto rb2 = b.Read(5s);
  ASSERT_TRUE(rb2);
  EXPECT_EQ(*rb2, "echo:still here");

  // The server closes.
  cb->Close();
  auto end = b.Read(5s);
  ASSERT_FALSE(end);
  // Read reports kNotFound when nothing came in time, as the silent read above shows. Any other
  // error therefore means that the connection itself has ended.
  EXPECT_FALSE(end.error().Is(ErrorCode::kNotFound)) << end.error().message();
  ASSERT_TRUE(rec.WaitFor([&] { return rec.closes.count(cb->id()) > 0; }));
  // Leaves time for a wrong second on_close to arrive before the counts are compared with 1.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.closes[ca->id()], 1);
  EXPECT_EQ(rec.closes[cb->id()], 1);
}

TEST_F(ServerTest, WebSocketOrigin) {
  WsTestClient foreign;
  auto st = foreign.Connect("127.0.0.1", port, "/ws/r1", "http://evil.example");
  ASSERT_FALSE(st);
  EXPECT_EQ(foreign.refused_status(), 403);
  WsTestClient other_port;
  ASSERT_FALSE(other_port.Connect("127.0.0.1", port, "/ws/r1", "http://127.0.0.1:1"));
  EXPECT_EQ(other_port.refused_status(), 403);

  WsTestClient same;
  ASSERT_TRUE(
      same.Connect("127.0.0.1", port, "/ws/r1", "http://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(rec.WaitFor([&] { return rec.opened.size() == 1; }));
  // A refused connection that was opened late after all would appear during this pause and break
  // the count below.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.opened.size(), 1u);  // the refused ones were never opened
  EXPECT_TRUE(rec.closes.empty());
}

TEST_F(ServerTest, SendConcurrent) {
  ServerOptions opts;
  opts.io_threads = 3;
  // 1 GiB is far more than the test sends, so a reader that falls behind is not closed for a full
  // queue, which would look like lost messages.
  opts.websocket_queue_bytes = 1 << 30;
  Start(std::move(opts));

  constexpr int kThreads = 8, kPerThread = 400, kTotal = kThreads * kPerThread;
  WsTestClient clients[2];
  for (auto& c : clients) ASSERT_TRUE(c.Connect("127.0.0.1", port, "/ws/r"));
  // Which of the two belongs to which client does not matter, because both are sent the same
  // messages.
  ConnPtr conns[2] = {Opened(0), Opened(1)};
  ASSERT_TRUE(conns[0] && conns[1]);

  // Each client checks per-thread order and that every message comes once.
  std::vector<std::string> failures[2];
  std::thread readers[2];
  for (int i = 0; i < 2; ++i) {
    readers[i] = std::thread([&, i] {
      // Holds the next number expected from each sender. Messages of different senders may mix
      // freely, but "t3:7" is right only when next[3] is 7, so a lost, repeated or swapped message
      // fails at once. After 3200 good reads every sender has reached 400.
      std::vector<int> next(kThreads, 0);
      for (int n = 0; n < kTotal; ++n) {
        auto m = clients[i].Read(20s);
        if (!m) {
          failures[i].push_back("read: " + m.error().message());
          return;
        }
        int t = 0, k = 0;
        // The range check on t must come before t is used as an index into next.
        if (std::sscanf(m->c_str(), "t%d:%d", &t, &k) != 2 || t < 0 || t >= kThreads) {
          failures[i].push_back("bad message " + *m);
          return;
        }
        if (k != next[t]) {
          failures[i].push_back(Sprintf("thread %d: got %d, want %d", t, k, next[t]));
          return;
        }
        next[t]++;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        // Both connections share one string; it is const, so neither can change what the other
        // sends.
        auto text = std::make_shared<const std::string>(Sprintf("t%d:%d", t, k));
        conns[0]->Send(text);
        conns[1]->Send(text);
      }
    });
  }
  for (auto& s : senders) s.join();
  for (auto& r : readers) r.join();
  // front() on an empty vector would be undefined, but the part after << is evaluated only when
  // the check fails, and then there is an entry.
  EXPECT_TRUE(failures[0].empty()) << failures[0].front();
  EXPECT_TRUE(failures[1].empty()) << failures[1].front();
  // Exactly once: nothing beyond the expected count.
  for (auto& c : clients) EXPECT_FALSE(c.Read(200ms));
}

// Fills one connection's queue while its client does not read, and expects the server to close
// that connection alone. What the kernel buffers absorb is unknown, so the test sends until the
// close is seen and does not count on a fixed amount.
TEST_F(ServerTest, ReaderThatStopsReadingIsClosed) {
  ServerOptions opts;
  opts.websocket_queue_bytes = 256 * 1024;
  Start(std::move(opts));

  WsTestClient stuck, fine;
  // Set before connecting so that the small buffer already limits the TCP window. The server's
  // data then backs up after little traffic.
  stuck.SetReceiveBuffer(4096);
  ASSERT_TRUE(stuck.Connect("127.0.0.1", port, "/ws/r"));
  ConnPtr conn = Opened(0);
  ASSERT_TRUE(fine.Connect("127.0.0.1", port, "/ws/r"));
  ConnPtr other = Opened(1);
  ASSERT_TRUE(conn && other);

  // Four of these 64 KiB chunks make up the 256 KiB queue limit once the socket takes no more.
  auto chunk = std::make_shared<const std::string>(64 * 1024, 'z');
  bool closed = false;
  // The upper bound, 20000 chunks or 1250 MiB, only stops a server that never closes the
  // connection. The recorder is looked at after every 16 chunks, that is once per MiB, to keep the
  // sending loop fast.
  for (int i = 0; i < 20000 && !closed; ++i) {
    conn->Send(chunk);
    if (i % 16 == 15) {
      std::lock_guard lock(rec.mu);
      closed = rec.closes.count(conn->id()) > 0;
    }
  }
  ASSERT_TRUE(rec.WaitFor([&] { return rec.closes.count(conn->id()) > 0; }));

  // The stuck client finds its connection gone once it reads what was sent.
  bool ended = false;
  // What had already been delivered can still be read, so several reads may succeed before one
  // fails.
  for (int i = 0; i < 100000 && !ended; ++i) ended = !stuck.Read(5s);
  EXPECT_TRUE(ended);

  // Its neighbour is unaffected.
  other->Send(std::make_shared<const std::string>("ok"));
  auto m = fine.Read(5s);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, "ok");
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.closes[conn->id()], 1);
  EXPECT_EQ(rec.closes.count(other->id()), 0u);
}

TEST_F(ServerTest, StopClosesOpenWebSockets) {
  WsTestClient a, b;
  ASSERT_TRUE(a.Connect("127.0.0.1", port, "/ws/r"));
  ASSERT_TRUE(b.Connect("127.0.0.1", port, "/ws/r"));
  ConnPtr ca = Opened(0), cb = Opened(1);
  HttpTestClient idle;  // a keep-alive connection that stays open
  ASSERT_TRUE(idle.Connect("127.0.0.1", port));
  ASSERT_TRUE(idle.Do("GET", "/api/hello"));
  Stop();
  // No waiting is needed here: Stop has joined the serving thread and destroyed the server, so
  // both on_close calls must already be recorded.
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.closes[ca->id()], 1);
  EXPECT_EQ(rec.closes[cb->id()], 1);
  ca->Send(std::make_shared<const std::string>("after stop"));  // harmless
}

// Sends `bytes` and keeps its side open (no half-close, unlike
// RawExchangeForTests), returning what the server sends until it closes or
// `timeout` passes.
std::string SendAndKeepOpen(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  // A failed connect, an incomplete send and a silent server all give an empty string. A caller
  // therefore has to check for the text it expects, not only for the absence of something.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    // One deadline for the whole exchange: a server that keeps sending a little at a time cannot
    // extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The remaining time is tested first because poll takes a negative timeout as no limit and
      // could then block for good.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// A raw upgrade request: the client then neither reads nor answers pings.
constexpr std::string_view kRawUpgrade =
    "GET /ws/r HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

TEST_F(ServerTest, StopSendsGoingAwayAndEndsWithinTwoSeconds) {
  std::string seen;
  // The peer runs in its own thread because the call returns only when the server closes or 10
  // seconds pass, while this thread has to stop the server in the meantime.
  std::thread peer([&] { seen = SendAndKeepOpen(port, kRawUpgrade, 10s); });
  Opened(0);
  HttpTestClient idle;  // a kept-alive connection between requests
  ASSERT_TRUE(idle.Connect("127.0.0.1", port));
  ASSERT_TRUE(idle.Do("GET", "/api/hello"));
  auto started = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // seen is written by the peer thread, so the join must come before it is read. The frame
  // searched for next is 14 bytes: 0x88 for a final close frame, 0x0c for 12 bytes of payload,
  // 0x03e9 for 1001 and the ten letters of the reason.
  peer.join();
  // The close frame: 1001 "going away".
  EXPECT_NE(seen.find(std::string("\x88\x0c\x03\xe9going away", 14)), std::string::npos) << seen;
}

TEST_F(ServerTest, SilentWebSocketsArePingedThenClosed) {
  ServerOptions opts;
  opts.websocket_idle_timeout = 400ms;
  Start(opts);
  auto started = std::chrono::steady_clock::now();
  // The raw client never answers a ping. The call ends when the server closes the connection, and
  // the bounds on took tell that apart from the client's own 10 second limit and from a close that
  // came too early.
  std::string raw = SendAndKeepOpen(port, kRawUpgrade, 10s);
  auto* out = &raw;
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(out->starts_with("HTTP/1.1 101 ")) << *out;
  // 0x89 is the first byte of a final ping frame.
  EXPECT_NE(out->find("\x89"), std::string::npos);  // the ping
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 5s);
  // A client that answers the pings stays.
  WsTestClient live;
  ASSERT_TRUE(live.Connect("127.0.0.1", port, "/ws/r"));
  // 1200 ms is three times the idle timeout, so a connection whose pongs were not counted as life
  // would be gone before the write below.
  EXPECT_FALSE(live.Read(1200ms));  // nothing to read, but pongs went out meanwhile
  ASSERT_TRUE(live.Write("still here"));
  auto echo = live.Read(5s);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, "echo:still here");
}

// Both rows send 13 bytes of body and then stop, once out of 100000 and once out of 20, so a large
// and a small body must each run into the 300 ms window.
TEST_F(ServerTest, BodiesThatStopComingAreAnswered408) {
  ServerOptions opts;
  opts.body_window = 300ms;
  Start(opts);
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"a large body stalled",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
       "\r\n{\"content\":\"x"},
      {"a small body stalled",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n"
       "\r\n{\"content\":\"x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto started = std::chrono::steady_clock::now();
    // The client would wait 10 seconds; returning within 5 shows that the server also closed the
    // connection after its 408.
    std::string out = SendAndKeepOpen(port, tc.request, 10s);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 408 ")) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  // A whole body is served as before.
  auto out = RawExchangeForTests(
      "127.0.0.1", port,
      "POST /api/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->starts_with("HTTP/1.1 200 ")) << *out;
}

// With an access token, the interface is refused from the header alone: a
// body that never comes is not waited for; a kept-alive connection goes on
// after a refusal without a body; the static files stay open.
TEST_F(ServerTest, AccessTokenIsCheckedBeforeTheBody) {
  ServerOptions opts;
  opts.access_token = "tok";
  Start(opts);
  auto started = std::chrono::steady_clock::now();
  // Announces 100000 bytes and sends one. A server that waited for the rest could not answer 401
  // within the 3 seconds allowed below.
  std::string out = SendAndKeepOpen(
      port, "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n{", 10s);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 401 ")) << out;
  EXPECT_NE(out.find("{\"error\":\"unauthorized\"}"), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  HttpTestClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"/api/hello", {}, 401},
      {"/api/hello", {{"Authorization", "Bearer tok"}}, 200},
      {"/api/hello", {{"Cookie", "orvanta_token_" + std::to_string(port) + "=tok"}}, 200},
      {"/ws/r", {}, 401},
      {"/app.css", {}, 200},
      {"/?token=tok", {}, 302},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    // Makes sure that the row before, a 401 included, has left the connection usable.
    ASSERT_FALSE(c.ServerClosed());
    auto r = c.Do("GET", tc.target, "", tc.headers);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
  }
}

TEST_F(ServerTest, BytesInFlightPastTheBudgetsAre503) {
  ServerOptions opts;
  // Both budgets are 51200 bytes. The 40960-byte echo fits as a request and as an answer, the
  // 61440-byte body exceeds the first budget, and the 102400 bytes of /api/big exceed the second.
  opts.request_bytes_in_flight = 50 * 1024;
  opts.answer_bytes_waiting = 50 * 1024;
  Start(opts);
  HttpTestClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port));
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/echo", std::string(40 * 1024, 'x'), 200},  // within the budget
      {"POST", "/api/echo", std::string(60 * 1024, 'x'), 503},  // a body past it
      {"GET", "/api/big", "", 503},                             // an answer past it
      {"GET", "/api/hello", "", 200},                           // small answers always
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    // A refusal may have closed the connection, so the next row opens a new one if it has to; this
    // test does not prescribe which rows close it.
    if (c.ServerClosed()) {
      ASSERT_TRUE(c.Connect("127.0.0.1", port));
    }
    auto r = c.Do(tc.method, tc.target, tc.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 503) {
      EXPECT_NE(r->body.find("server busy"), std::string::npos) << r->body;
    }
  }
}

TEST(ServerListenTest, Addresses) {
  Router router;
  {
    Server s(router, ServerOptions{});
    auto p = s.Listen(":0");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_GT(*p, 0);

    // The first server is still in scope and holds the port, so a second one must fail with a
    // message that names the address.
    Server taken(router, ServerOptions{});
    auto again = taken.Listen("127.0.0.1:" + std::to_string(*p));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message().find("listen tcp 127.0.0.1:"), std::string::npos)
        << again.error().message();
  }
  // A missing port, one that is not a number, one above 65535 and a negative one must each be
  // refused.
  const char* bad[] = {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "127.0.0.1:-1"};
  for (const char* addr : bad) {
    Server s(router, ServerOptions{});
    auto p = s.Listen(addr);
    EXPECT_FALSE(p) << addr;
  }
  // Serve without a successful Listen has to return an error, not block.
  Server s(router, ServerOptions{});
  EXPECT_FALSE(s.Serve());  // not listening
}

}  // namespace
}  // namespace orv::http
