// Runs the built wux-rendezvous on 127.0.0.1 with a free port for a test,
// and sends raw HTTP requests to it through libcurl.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support.hpp"

namespace wux::test {

class RunningService {
 public:
  // wrapper: a command line the service runs under (its program is found
  // on PATH; it ends by running the arguments that follow it).
  explicit RunningService(std::vector<std::string> args, std::vector<std::string> wrapper = {});
  ~RunningService();
  const std::string& URL() const { return url_; }
  // Sends the signal and waits: the exit status, or 128 + signal.
  int Stop(int sig);
  std::string Log() const;  // standard error so far

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string url_;
};

struct Raw {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;                            // transport failure
};

// One request. `cacert`: trust this PEM file instead of the system roots.
Raw HTTP(const std::string& method, const std::string& url, const std::string& body = "",
         const std::vector<std::string>& headers = {}, const std::string& cacert = "");

}  // namespace wux::test
