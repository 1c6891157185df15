// Runs tools/fake_llm/fake_llm.py as a child process for the length of a
// test and talks to its control endpoints. Header-only so that tests of
// other subsystems can use it too.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "support/test_support.h"

// Passed to posix_spawn so that the child inherits the environment of the test process.
extern char** environ;

namespace orv::test {

// Owns one child process from construction to destruction. Copying is deleted because two owners
// of the same pid_ would both signal and reap it.
class FakeLlmServer {
 public:
  // Starts the server with `script` (a JSON list of rules) and waits until
  // it listens. Throws std::runtime_error when it does not come up.
  explicit FakeLlmServer(const std::string& script = "[]") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto script_file = dir_.Write("script.json", script);
    auto port_file = dir_.path() / "port";
    std::string py = std::string(ORVANTA_SOURCE_DIR) + "/tools/fake_llm/fake_llm.py";
    std::vector<std::string> args = {
        "/usr/bin/python3", py, "--port", "0", "--script", script_file.string(), "--port-file",
        port_file.string()};
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must not grow or change between here
    // and the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Keep test output clean: the banner goes nowhere.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start fake_llm.py");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = ReadFile(port_file);
      // A file that is absent, empty or without a positive number counts as not ready yet, and the
      // loop tries again.
      if (text && !text->empty()) {
        port_ = std::atoi(text->c_str());
        if (port_ > 0) return;
      }
      int status = 0;
      // With WNOHANG this returns 0 while the child still runs and its pid once it has ended. That
      // also reaps the child, so pid_ is cleared and no later signal can reach a reused pid.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("fake_llm.py exited at start-up");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A constructor that throws gets no destructor call, so the child has to be ended here.
    Stop();
    throw std::runtime_error("fake_llm.py did not report its port");
  }
  ~FakeLlmServer() { Stop(); }
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // Replaces the rules; also forgets the recorded requests.
  void SetScript(const std::string& script) {
    Control("POST", "/_script", script);
    Control("POST", "/_reset", "");
  }
  // The recorded completion requests: [{"path", "headers", "body"}, …].
  Json Requests() {
    auto doc = ParseJson(Control("GET", "/_requests", ""));
    return doc ? *doc : Json::array();
  }

 private:
  static size_t Collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    // A smaller count would make libcurl fail the transfer.
    return size * n;
  }

  std::string Control(const char* method, const std::string& path, const std::string& body) {
    std::string out;
    CURL* h = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (std::string(method) == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // libcurl keeps only this pointer, so body must live until the transfer ends; the explicit
      // size lets it hold NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK || status != 200) {
      throw std::runtime_error("fake_llm control " + path + " failed: " + out);
    }
    return out;
  }

  void Stop() {
    // kill with a pid of -1 would signal every process the user may reach. The check also makes a
    // second call do nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Members are destroyed after the destructor body has run, so the directory with the script and
  // port file outlasts the child.
  ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orv::test
