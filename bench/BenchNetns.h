// A network namespace of the benchmark's own ("qvbench-<pid>") with only its loopback up, so
// the whole of 127.0.0.0/8 is local inside it, plus a hosts file that processes run inside see
// over /etc/hosts (a private bind mount): the machine's own host table is never edited.
// Only names with the prefix "qvbench-" are ever removed: at creation the leftovers of runs
// whose process is gone, at destruction its own.
//
// Thread safety: owned by the benchmark's thread; entry() hooks run in forked children.
#ifndef QV_BENCH_BENCHNETNS_H
#define QV_BENCH_BENCHNETNS_H

#include <functional>
#include <string>

namespace bench {

class BenchNetns {
 public:
  BenchNetns() = default;
  ~BenchNetns();
  BenchNetns(const BenchNetns&) = delete;
  BenchNetns& operator=(const BenchNetns&) = delete;

  // Makes the namespace and writes hostsText to hostsFile. 0, or -1 with *error (nothing is
  // left made).
  int create(const std::string& hostsFile, const std::string& hostsText, std::string* error);
  // The hook that moves a forked child into the namespace under the hosts file; 0 on success.
  std::function<int()> entry() const;
  const std::string& name() const { return name_; }

 private:
  std::string name_, hostsFile_;
};

}  // namespace bench

#endif
