// Two clusters on namespace hosts for the multicluster end-to-end tests: "east" on e1 and "west"
// on w1, each a cluster of its own (master, central manager, schedd and startd on its one host,
// its own ports), and "north", whose only gateway n1 runs nothing. Every administration file
// has the three cluster stanzas (each cluster's inbound and outbound host is its one host,
// multicluster_security = SSL, a secure_schedd_port and the cluster_certificate qvclusterauth -k
// made on that host before any daemon starts; west admits include_users = qvtest). MULTICLUSTER
// is on, the machine queues retry after a second, the schedds trace D_CONVOY, and each host's
// mail goes to its recorder.
//
// The scratch directory x (xPath) is shared by both clusters, as a file system both reach:
// x/east and x/west belong to qvtest, x/ro is root's 0755 (nobody else writes there) and
// x/secret is a file of root's, mode 0600 (nobody else reads it).
//
// Skipped with the reason where namespaces cannot be made (not root, no network namespaces); a
// stage the daemons do not reach fails the case with where the road breaks. Tests only.
//
// Thread safety: a fixture is owned by the test thread that runs its case.
#ifndef QV_TESTS_E2E_TWOCLUSTERFIXTURE_H
#define QV_TESTS_E2E_TWOCLUSTERFIXTURE_H

#include <sys/types.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace multi_cluster_test {

using e2e::CommandResult;
using e2e::contains;
using e2e::inOrder;

inline const std::string kUser = "qvtest";
inline const std::string kOtherUser = "qvtest2";
inline constexpr int kDeadline = 90000;

// The job id a submission names in 'The job "e1.N" has been submitted.' ("" when none).
inline std::string submittedId(const std::string& text) {
  const std::string key = "The job \"";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t end = text.find('"', at + key.size());
  return end == std::string::npos ? "" : text.substr(at + key.size(), end - at - key.size());
}

// One cluster of the set: its name, its one host and the secure port its gateway listens on.
struct Member {
  std::string name, host;
  int securePort = 0;
  std::unique_ptr<e2e::TestCluster> run;
};

class TwoClusters : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Keyword = value lines a case adds to the configuration of the cluster named cluster
  // ("east" or "west"), in place of the fixture's own where they name the same keyword.
  virtual std::map<std::string, std::string> extraConfig(const std::string& cluster) const;

  // Starts the masters of e1 and w1 and waits until each cluster's daemons serve their ports,
  // its schedd has turned multicluster on and listens on its secure port, and its qvstatus
  // shows its startd Idle. "" when so, else the broken stage, its host and the log that says why.
  std::string startBoth(std::string* host, std::string* logName);

  // The cluster host belongs to (e1, w1 or n1).
  e2e::TestCluster& clusterOf(const std::string& host);
  // A command of the bin directory, run on host as user from cwd ("" = the user's home).
  CommandResult on(const std::string& host, const std::string& user, const std::string& program,
                   const std::vector<std::string>& args, const std::string& cwd = "");
  // The printed history of host's schedd ("" while it has none).
  std::string history(const std::string& host);
  // The log of host (SchedLog, StartLog, ...) and the mail its recorder holds.
  std::string log(const std::string& host, const std::string& name) { return clusterOf(host).log(host, name); }
  std::string mail(const std::string& host) { return clusterOf(host).mailText(host); }

  // rel under the scratch directory x ("" = x itself).
  std::string xPath(const std::string& rel = "") const { return rel.empty() ? top_ + "/x" : top_ + "/x/" + rel; }
  // Writes text to path with mode, owned by user ("" = root, as made). False when it cannot.
  static bool putFile(const std::string& path, const std::string& text, mode_t mode, const std::string& user);
  // Every file and directory under dir, one a line: its path below dir, owner, group, mode and
  // for a file its size and text, so two snapshots differ when anything there changed.
  static std::string snapshot(const std::string& dir);
  // What a job left on host: the spool's job files (job_queue.* and the history aside).
  std::string spoolJobFiles(const std::string& host) const;

  e2e::NetHosts net_;
  std::string top_;
  std::vector<Member> members_;  // east, west, north (north's n1 only holds its keys)

 private:
  std::string stanzas(const std::string& local) const;
};

}  // namespace multi_cluster_test

// A stage of the road on one of the clusters: fails the case with where the road broke.
#define MC_STAGE(host, cond, stage, logName) E2E_STAGE(clusterOf(host), (cond), (host), (stage), (logName))

#define START_BOTH()                                                   \
  do {                                                                 \
    std::string host_ = "e1", log_, stage_ = startBoth(&host_, &log_); \
    MC_STAGE(host_, stage_.empty(), stage_, log_);                     \
  } while (0)

#endif  // QV_TESTS_E2E_TWOCLUSTERFIXTURE_H
