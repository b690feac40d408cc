/*
 * Builds three one-host clusters under one temporary directory, lets them know each other through
 * cluster stanzas and keys, and gives tests the means to run commands and look at files on them.
 * SetUp writes the configuration and starts no daemon; startBoth then starts the first two
 * members, so north stays configured but not running. The helpers find a cluster by its host name
 * in members_, which SetUp fills in the order east, west, north. TearDown stops the members and
 * removes the directory unless the run failed or was skipped.
 */
#include "tests/e2e/TwoClusterFixture.h"

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/common/FreePort.h"

namespace multi_cluster_test {
namespace {

// Where qvclusterauth -k leaves a host's material: its spool's "cluster_auth".
std::string keyDir(const e2e::TestCluster& c, const std::string& host) {
  return e2e::hostDir(c.spec(), host) + "/spool/cluster_auth";
}

// An id without a passwd entry comes back as its number, so a snapshot can still describe the
// file.
std::string ownerName(uid_t uid) {
  passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
  group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

}  // namespace

// The default adds nothing. What an override returns for a cluster name is laid over the settings
// SetUp chooses, and wins where the keys are equal.
std::map<std::string, std::string> TwoClusters::extraConfig(const std::string&) const { return {}; }

void TwoClusters::SetUp() {
  std::string why = e2e::NetHosts::unavailableReason();
  if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
  CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
  // mkdtemp replaces the X's in this buffer, so it has to be a writable array. The directory it
  // makes is open to its owner alone, hence the chmod that lets the test users pass through it.
  char t[] = "/tmp/qv_e2e_clusters.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  chmod(t, 0755);
  top_ = t;
  std::string error;
  ASSERT_EQ(net_.create({"e1", "w1", "n1"}, top_ + "/hosts", &error), 0) << error;

  // Each cluster its own ports, so nothing of one cluster reaches the other by a port of its own
  // configuration; the gateways meet only on the ports the stanzas name.
  for (const auto& [name, host] :
       {std::pair<std::string, std::string>{"east", "e1"}, {"west", "w1"}, {"north", "n1"}}) {
    Member m;
    m.name = name;
    m.host = host;
    m.securePort = qv_test::freePort();
    e2e::ClusterSpec s;
    s.root = top_ + "/" + name;
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {{host, true, true, -1}};
    s.ports = e2e::ClusterPorts::pickFree();
    // The queue's back-off counts whole seconds: one second a retry, so the six attempts of a
    // gateway that does not answer are over in seconds.
    s.extra = {{"MULTICLUSTER", "true"},
               {"MACHINE_QUEUE_RETRY_DELAY", "1"},
               {"MACHINE_QUEUE_RETRY_MAX", "1"},
               {"SCHEDD_DEBUG", "D_FULLDEBUG D_CONVOY"},
               // A command waiting for another cluster's answer gives up inside the harness's
               // run time, so a lost answer shows as the command's own failure.
               {"REMOTE_COMMAND_WAIT", "45"}};
    for (const auto& [k, v] : extraConfig(name)) s.extra[k] = v;
    m.run = std::make_unique<e2e::TestCluster>(s);
    // The callback holds this fixture and asks net_ on each call, so net_ must be created before
    // and must outlive the cluster.
    m.run->setHostEntry([this](const std::string& h) { return net_.entry(h); });
    ASSERT_EQ(m.run->create(&error), 0) << error;
    // The position in members_ matters: startBoth takes entries 0 and 1. Moving m leaves the
    // TestCluster where it is, since only its pointer moves.
    members_.push_back(std::move(m));
  }
  // The cluster stanzas after each machine stanza, then the keys, before any daemon reads them.
  for (Member& m : members_) {
    // This needs a second loop, because each admin file names all three members with their ports.
    // It may name certificates that a later qvclusterauth -k has yet to make.
    std::ofstream(e2e::hostDir(m.run->spec(), m.host) + "/admin", std::ios::app) << stanzas(m.name);
    CommandResult k = m.run->command(m.host, "", "qvclusterauth", {"-k"});
    ASSERT_EQ(k.status, 0) << "qvclusterauth -k on " << m.host << ": " << k.out << k.err;
    ASSERT_TRUE(std::filesystem::exists(keyDir(*m.run, m.host) + "/cluster_certificate.pem")) << k.out << k.err;
  }

  // The scratch directory x, which both clusters reach.
  ASSERT_TRUE(std::filesystem::create_directory(xPath()));
  chmod(xPath().c_str(), 0755);
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  for (const char* d : {"east", "west", "ro"}) {
    ASSERT_TRUE(std::filesystem::create_directory(xPath(d)));
    chmod(xPath(d).c_str(), 0755);
    // "ro" keeps the harness's user as its owner, and with mode 0755 another user can read it but
    // not write there.
    if (std::string(d) != "ro") {
      ASSERT_EQ(chown(xPath(d).c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
  }
  // With mode 0600 and no new owner, kUser cannot read this file when the harness runs as another
  // user.
  ASSERT_TRUE(putFile(xPath("secret"), "not for qvtest\n", 0600, ""));
}

// Gives the same three stanzas to each cluster, except that "local = true" stands in the stanza of
// the cluster named by local. The west stanza alone carries include_users, in all three files.
std::string TwoClusters::stanzas(const std::string& local) const {
  std::string t;
  for (const Member& m : members_) {
    t += m.name + ": type = cluster\n";
    if (m.name == local) t += "    local = true\n";
    t += "    inbound_hosts = " + m.host + "\n    outbound_hosts = " + m.host + "\n";
    t += "    multicluster_security = SSL\n";
    t += "    secure_schedd_port = " + std::to_string(m.securePort) + "\n";
    t += "    cluster_certificate = " + keyDir(*m.run, m.host) + "/cluster_certificate.pem\n";
    if (m.name == "west") t += "    include_users = " + kUser + "\n";
  }
  return t;
}

void TwoClusters::TearDown() {
  // A skip before the directory was made leaves top_ and members_ empty, so the rest then does
  // nothing.
  bool kept = HasFailure() || IsSkipped();
  for (Member& m : members_) {
    std::string left = m.run->teardown();
    // A daemon that outlives its master is a daemon fault (it is killed, and the case fails).
    if (!left.empty()) ADD_FAILURE() << "left behind at teardown of " << m.name << " (killed):\n" << left;
    // kept was computed before this loop, so a failure added here has to be carried into it by
    // hand.
    kept = kept || !left.empty();
  }
  // A second loop, since a fault in the last cluster must keep the files of the first as well.
  // keep() has to come before reset() destroys the object.
  for (Member& m : members_) {
    if (kept) m.run->keep();
    m.run.reset();
  }
  members_.clear();
  if (kept && !top_.empty())
    std::cerr << "logs of this run: " << top_ << "/<cluster>/<host>/log, scratch files in " << xPath() << "\n";
  else if (!top_.empty())
    std::filesystem::remove_all(top_);
}

// Returns "" once both clusters are ready, otherwise the stage that was not reached, with *host
// and *logName pointing to the log to read. A failed fork sets *host and leaves *logName as the
// caller had it.
std::string TwoClusters::startBoth(std::string* host, std::string* logName) {
  const Member* both[] = {&members_[0], &members_[1]};
  for (const Member* m : both)
    if (m->run->startMaster(m->host) == 0) {
      *host = m->host;
      return "fork of the master of " + m->host;
    }
  // Both masters are already forked, so the clusters come up side by side while they are checked
  // in turn. Each wait has its own kDeadline, so the whole may take several times that long.
  for (const Member* m : both) {
    e2e::TestCluster& c = *m->run;
    const e2e::ClusterPorts& p = c.spec().ports;
    *host = m->host;
    for (const char* d : {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd"})
      if (!c.awaitLog(m->host, "MasterLog", std::string(d) + " started, pid = ", kDeadline)) {
        *logName = "MasterLog";
        return "the master of " + m->host + " starts " + d;
      }
    const std::pair<int, const char*> ports[] = {
        {p.negotiatorStream, "NegotiatorLog"}, {p.scheddStream, "SchedLog"}, {p.startdStream, "StartLog"}};
    for (const auto& [port, log] : ports)
      if (!c.awaitPort(m->host, port, kDeadline)) {
        *logName = log;
        return "the daemon of " + std::string(log) + " on " + m->host + " accepts connections on port " +
               std::to_string(port);
      }
    *logName = "SchedLog";
    if (!c.awaitLog(m->host, "SchedLog", "multicluster processing is on for cluster " + m->name, kDeadline))
      return "the schedd of " + m->host + " turns multicluster on for cluster " + m->name + ":\n" +
             c.logLines(m->host, "SchedLog", "multicluster") + c.logLines(m->host, "SchedLog", "trusted");
    if (!c.awaitPort(m->host, m->securePort, kDeadline))
      return "the schedd of " + m->host + " listens on its secure port " + std::to_string(m->securePort);
    std::string st;
    if (!c.awaitMachineIdle(m->host, kUser, m->host, kDeadline, &st)) {
      *logName = "StartLog";
      return "qvstatus on " + m->host + " shows " + m->host + " Idle:\n" + st;
    }
  }
  return "";
}

e2e::TestCluster& TwoClusters::clusterOf(const std::string& host) {
  for (Member& m : members_)
    if (m.host == host) return *m.run;
  // An unknown host fails the test without stopping it. The first cluster is returned because a
  // reference must refer to something, so members_ must not be empty.
  ADD_FAILURE() << "no cluster has host " << host;
  return *members_[0].run;
}

CommandResult TwoClusters::on(const std::string& host, const std::string& user, const std::string& program,
                              const std::vector<std::string>& args, const std::string& cwd) {
  return clusterOf(host).command(host, user, program, args, cwd);
}

std::string TwoClusters::history(const std::string& host) {
  const std::string path = e2e::hostDir(clusterOf(host).spec(), host) + "/spool/history";
  // No history file yet reads as an empty history, so a test can poll this from the start.
  if (!std::filesystem::exists(path)) return "";
  return e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print", path}, {}).out;
}

bool TwoClusters::putFile(const std::string& path, const std::string& text, mode_t mode, const std::string& user) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  // Set explicitly because the umask limits the mode a new file gets.
  if (chmod(path.c_str(), mode) != 0) return false;
  // An empty user leaves the owner alone: the harness's user for a new file, the former owner for
  // one that was overwritten.
  if (user.empty()) return true;
  passwd* pw = getpwnam(user.c_str());
  return pw != nullptr && chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// Describes the tree below dir as text, so that two snapshots can be compared as strings. A
// three-byte file gives a line such as "out/a.txt owner:group 644 3 [abc]". Times are not
// included, dir itself is not listed, and a missing dir gives "".
std::string TwoClusters::snapshot(const std::string& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    // lstat describes a symbolic link itself and not its target. An entry that vanished since it
    // was listed is skipped.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << std::filesystem::relative(it->path(), dir).string() << " " << ownerName(st.st_uid) << ":"
         << groupName(st.st_gid) << " " << std::oct << (st.st_mode & 07777) << std::dec;
    if (S_ISREG(st.st_mode)) line << " " << st.st_size << " [" << e2e::fileText(it->path().string()) << "]";
    lines.push_back(line.str());
  }
  // Directory iteration has no fixed order; sorting makes equal trees give equal text.
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// Lists the files of the host's spool by relative path, sorted, one a line. An unknown host gives
// "", the same as a spool with no such files.
std::string TwoClusters::spoolJobFiles(const std::string& host) const {
  for (const Member& m : members_) {
    if (m.host != host) continue;
    const std::string spool = e2e::hostDir(m.run->spec(), host) + "/spool";
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(spool, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The name is relative to the spool, so the prefix tests below match at its top: "history.1"
      // is left out, "sub/history" is listed. Directories are not listed, but their contents are
      // visited.
      const std::string rel = std::filesystem::relative(it->path(), spool).string();
      const std::string ext = it->path().extension().string();
      // The queue databases, the history and the cluster keys are the schedd's own.
      if (it->is_directory() || ext == ".dir" || ext == ".pag" || rel.rfind("history", 0) == 0 ||
          rel.rfind("cluster_auth", 0) == 0)
        continue;
      names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names) all += n + "\n";
    return all;
  }
  return "";
}

}  // namespace multi_cluster_test
