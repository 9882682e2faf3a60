/*
 * Starts the service as a child process and talks to it over HTTP for tests. The constructor
 * returns only once the child's standard error has named its URL, so a constructed object can take
 * requests at once. That same file in the temporary directory serves both start-up detection and
 * later log checks. HTTP needs no RunningService: it makes one blocking libcurl request and
 * gathers the reply through two callbacks.
 */
#include "running_service.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wux::test {

RunningService::RunningService(std::vector<std::string> args, std::vector<std::string> wrapper) {
  args.insert(args.begin(), {RendezvousPath(), "--listen", "127.0.0.1:0"});
  args.insert(args.begin(), wrapper.begin(), wrapper.end());
  std::vector<char*> argv;
  // These pointers go into the strings of args, which must not change until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  const std::string mark = "listening on ";
  for (int i = 0; i < 500; ++i) {
    std::string log = Log();
    if (auto p = log.find(mark); p != std::string::npos) {
      // The line may be half written when read, so the URL counts only once its newline is there.
      // With the mark at 0 and the newline at 34, the URL is the 21 characters from 13.
      auto end = log.find('\n', p);
      if (end != std::string::npos) {
        url_ = log.substr(p + mark.size(), end - p - mark.size());
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A throwing constructor runs no destructor, so the child must be ended and reaped here.
  Stop(SIGKILL);
  throw std::runtime_error("wux-rendezvous did not start: " + Log());
}

RunningService::~RunningService() {
  if (pid_ > 0) Stop(SIGKILL);
}

int RunningService::Stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int st = 0;
  waitpid(pid_, &st, 0);
  // Makes a second Stop return -1 and keeps the destructor from signalling a reaped pid.
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string RunningService::Log() const { return ReadAll(dir_.file("stderr")); }

namespace {
size_t collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}
size_t header(char* p, size_t s, size_t n, void* u) {
  std::string line(p, s * n);
  // The status line and the closing blank line have no colon and are skipped; a repeated name
  // keeps its last value.
  if (auto c = line.find(':'); c != std::string::npos) {
    std::string k = line.substr(0, c);
    for (char& ch : k) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    std::string v = line.substr(c + 1);
    v.erase(0, v.find_first_not_of(' '));
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(u))[k] = v;
  }
  return s * n;
}
}  // namespace

Raw HTTP(const std::string& method, const std::string& url, const std::string& body,
         const std::vector<std::string>& headers, const std::string& cacert) {
  Raw r;
  CURL* e = curl_easy_init();
  curl_slist* hs = nullptr;
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r.headers);
  // CUSTOMREQUEST changes only the method word; without NOBODY curl would wait for a body.
  if (method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  if (method == "POST" || method == "PUT") {
    // curl keeps this pointer without copying, so body must outlive the perform call.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (!cacert.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, cacert.c_str());
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(e);
  return r;
}

}  // namespace wux::test
