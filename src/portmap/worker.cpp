/*
 * Gets a thread out of a blocking library call by shutting down this process's stream sockets to
 * the peers which that call registered. The thread adds peers to the shared Call; the owner marks
 * the Call aborted and repeats the shutdown every 20 ms, from a loop timer after Cut or while
 * blocking in Abort. The Call's mutex guards its flags and peer list and is released during each
 * descriptor scan.
 */
#include "portmap/worker.hpp"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace wux::portmap {

namespace {
// How often an aborted call's connections are cut again while its thread
// finishes (it may open a new one between two library calls).
constexpr auto kCutEvery = std::chrono::milliseconds(20);
}  // namespace

void Call::AddPeer(const AddrPort& peer) {
  std::lock_guard l(mu_);
  for (const auto& p : peers_)
    if (p == peer) return;
  peers_.push_back(peer);
}

bool Call::Aborted() const {
  std::lock_guard l(mu_);
  return aborted_;
}

void Worker::blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Worker::finished(Call& c) {
  std::lock_guard l(c.mu_);
  c.finished_ = true;
  c.cv_.notify_all();
}

void Worker::cut() {
  std::vector<AddrPort> peers;
  {
    std::lock_guard l(call_->mu_);
    call_->aborted_ = true;
    peers = call_->peers_;
  }
  ShutdownConnections(peers);
}

void Worker::Cut() {
  // A second Cut is a no-op while the timer from the first is set.
  if (!thread_.joinable() || cutTimer_) return;
  cut();
  cutTimer_ = Loop::Current().Every(kCutEvery, [this] { cut(); });
}

void Worker::Abort() {
  cutTimer_.Reset();
  if (!thread_.joinable()) return;
  Call& c = *call_;
  std::unique_lock l(c.mu_);
  c.aborted_ = true;
  while (!c.finished_) {
    // Copied afresh each round, so a peer added after the abort began is cut in the next one.
    const auto peers = c.peers_;
    l.unlock();
    ShutdownConnections(peers);
    l.lock();
    c.cv_.wait_for(l, kCutEvery, [&] { return c.finished_; });
  }
  // The reset below can destroy the Call and its mutex, so the lock must be gone by then.
  l.unlock();
  thread_.join();
  call_.reset();
}

void ShutdownConnections(const std::vector<AddrPort>& peers) {
  if (peers.empty()) return;
  // /dev/fd lists this process's descriptors on Linux and macOS alike.
  DIR* d = ::opendir("/dev/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this listing itself.
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    struct stat st{};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t tl = sizeof type;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) continue;
    const AddrPort p = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
    for (const auto& want : peers) {
      if (p.port() == want.port() && p.addr().Unmap() == want.addr().Unmap()) {
        (void)::shutdown(static_cast<int>(fd), SHUT_RDWR);
        break;
      }
    }
  }
  ::closedir(d);
}

}  // namespace wux::portmap
