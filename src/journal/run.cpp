// A run's journal made on first use, and the lock for shared values.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/sys.hpp"
#include "journal/journal.hpp"

namespace wux::journal {

namespace {

class RunJournal : public Recorder {
 public:
  RunJournal(std::string dir, std::string tag) : dir_(std::move(dir)), tag_(std::move(tag)) {}
  ~RunJournal() override {
    if (j_ && j_->Pending() == 0) (void)j_->Finish();
    // Otherwise the file stays (closed with j_) for the next run.
  }

  Result<uint64_t> Add(const std::string& op, Json args) override {
    std::lock_guard lock(mu_);
    if (!j_) {
      auto j = Journal::Create(dir_, tag_);
      if (!j) return j.error();
      j_ = std::move(*j);
    }
    return j_->Add(op, std::move(args));
  }
  Error Done(uint64_t seq) override {
    std::lock_guard lock(mu_);
    if (!j_) return Error("wux: 日志还没有记录");
    return j_->Done(seq);
  }
  std::string Dir() const override { return dir_; }
  std::string Self() const override {
    std::lock_guard lock(mu_);
    return j_ ? j_->path() : "";
  }
  std::string Tag() const override { return tag_; }

 private:
  mutable std::mutex mu_;
  const std::string dir_;
  const std::string tag_;
  std::unique_ptr<Journal> j_;
};

}  // namespace

std::shared_ptr<Recorder> NewRun(const std::string& dir) {
  auto tag = NewTag();
  // Without random bytes the process id alone still names the run.
  return std::make_shared<RunJournal>(dir, tag ? *tag : std::to_string(::getpid()));
}

std::shared_ptr<Recorder> NewRun(const std::string& dir, const std::string& tag) {
  return std::make_shared<RunJournal>(dir, tag);
}

SharedLock::~SharedLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SharedLock> LockShared(const std::string& dir) {
  SharedLock l;
  if (dir.empty()) return l;
  if (Error err = sys::MkdirAll(dir, 0700)) return Errorf("wux: 建状态目录失败: {}", W(err));
  const std::string path = dir + "/shared.lock";
  l.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (l.fd_ < 0) return PathError("open", path, errno);
  // Held by another run only for a few short commands.
  while (::flock(l.fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return PathError("flock", path, errno);
  }
  return l;
}

}  // namespace wux::journal
