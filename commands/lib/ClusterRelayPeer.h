// This cluster's schedd as the commands' -X queries meet it, for the command tests: it takes
// each remote command (135), asks the scripted daemon that stands for the named cluster (its
// central manager, or for the multicluster query the schedd on the host the request names, on
// the same port) the query the record carries, as that cluster's inbound schedd would, and sends what
// it read back to the command's port as that query's typed answer. A cluster it does not know
// gets the answer an unreachable cluster gets (-2 and the 2539-852 text); an analysis request
// gets the text the test gave for that cluster (rc 0), or -9 and a mapping failure when none.
//
// Test-only (included by *_test.cpp files). Thread safety: the relay runs on the scripted
// schedd's serving thread; the analysis texts are under a lock of their own, everything else
// is set when the relay is made.
#ifndef QV_COMMANDS_LIB_CLUSTERRELAYPEER_H
#define QV_COMMANDS_LIB_CLUSTERRELAYPEER_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/Vector.h"
#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedAnswers.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/MClusterRecord.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Munge.h"

namespace command_test {

class ClusterRelayPeer {
 public:
  // cmPorts: the port of the scripted central manager of each cluster the relay reaches.
  explicit ClusterRelayPeer(std::map<std::string, int> cmPorts)
      : cmPorts_(std::move(cmPorts)),
        schedd_(std::make_unique<ScriptedRemoteSchedd>(munge_, [this](CmdParms& request) { return relay(request); })) {}
  int port() const { return schedd_->port(); }
  // The requests taken so far.
  size_t requests() { return schedd_->records().size(); }
  // The text cluster's schedd answers an analysis request (-s) with.
  void analysisText(const std::string& cluster, const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    analyses_[cluster] = text;
  }

 private:
  using Answers = std::vector<ScriptedRemoteSchedd::Answer>;

  Answers relay(CmdParms& request) {
    const std::string cluster = request.remoteCmdParms()->remoteCluster.c_str();
    const int number = request.remoteCmdParms()->queryNumber;
    const std::string target = request.remoteCmdParms()->targetHost.c_str();
    auto* query = dynamic_cast<QueryParms*>(&request);
    const auto cm = cmPorts_.find(cluster);
    if (query == nullptr || cm == cmPorts_.end()) {
      string text;
      text.sprintf(
          "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
          cluster.c_str());
      return {{kSenderSchedd, scriptedAnswer(RETURN_OUTCOME, -2, text.c_str())}};
    }
    if ((query->flags & QueryParms::QUERY_ANALYSE) != 0) {
      std::lock_guard<std::mutex> g(mu_);
      const auto a = analyses_.find(cluster);
      if (a == analyses_.end())
        return {
            {kSenderSchedd, scriptedAnswer(RETURN_OUTCOME, -9, "RemoteCmd: 2539-848 The user list mapper failed.\n")}};
      return {{kSenderSchedd, scriptedAnswer(RETURN_OUTCOME, 0, a->second.c_str())}};
    }
    // The inbound schedd passes the query on as its own, without the routing data.
    request.setRemoteCmdParms(nullptr);
    request.commandNumber = number;
    ApiSettings settings;
    settings.authenticator = &munge_;
    settings.localHost = "127.0.0.1";
    settings.connectTimeoutMs = 5000;
    string why;
    const char* host = target.empty() ? "127.0.0.1" : target.c_str();
    std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, host, cm->second, why);
    ReturnData* rd = nullptr;
    if (c) {
      const unsigned word = ApiConnection::controlWord(ApiConnection::kCommandCode, kOriginNegotiator, number);
      NetRecordStream& s = c->stream();
      bool sent = false;
      if (c->begin(word)) {
        RouteWordScope scope(s, word);
        Element* e = query;
        sent = s.route(e) && s.endofrecord(1);
      }
      if (sent) rd = readAnswer(number, s);
    }
    if (rd == nullptr) rd = scriptedAnswer(RETURN_OUTCOME, -5, "RemoteCmd: the central manager did not answer.\n");
    return {{kSenderSchedd, rd}};
  }

  // The answer of the query number, as the inbound schedd makes it; null when it was cut.
  static ReturnData* readAnswer(int number, NetRecordStream& s) {
    s.decode();
    if (number == tx::QueryClasses) {
      Vector<string> names;
      Vector<int> maxSlots, freeSlots, constraints;
      if (!s.route(names) || !s.route(maxSlots) || !s.route(freeSlots) || !s.route(constraints)) return nullptr;
      auto* rd = scriptedTypedAnswer<QclassReturnData>(0);
      for (int i = 0; i < names.size(); i++) rd->classNames.push_back(names[i]);
      for (int i = 0; i < maxSlots.size(); i++) rd->maxSlots.push_back(maxSlots[i]);
      for (int i = 0; i < freeSlots.size(); i++) rd->freeSlots.push_back(freeSlots[i]);
      for (int i = 0; i < constraints.size(); i++) rd->constraints.push_back(constraints[i]);
      return rd;
    }
    if (number == tx::QueryMClusterCmd) {
      int count = -1;
      if (!s.route(count) || count < 0) return nullptr;
      s.skiprecord();
      auto* rd = scriptedTypedAnswer<QMclusterReturnData>(0);
      for (int i = 0; i < count; i++) {
        auto* m = new QvMClusterRecord;
        m->get_ref("test");
        if (m->routeFastPath(s)) const_cast<RefList<Context>*>(rd->recordList())->append(m);
        m->rel_ref("test");
      }
      return rd;
    }
    if (number == tx::QueryGridframe) {
      int count = -1;
      if (!s.route(count)) return nullptr;
      s.skiprecord();
      auto* rd = scriptedTypedAnswer<QgfReturnData>(0);
      if (count == 1) {
        auto* m = new GfMachine;
        m->get_ref("test");
        if (m->routeFastPath(s)) const_cast<RefList<Context>*>(rd->recordList())->append(m);
        m->rel_ref("test");
      }
      return rd;
    }
    ReturnData* rd = number == tx::QueryJobs ? scriptedTypedAnswer<QJobReturnData>(0, "", number)
                     : number == tx::QueryClusters
                         ? static_cast<ReturnData*>(scriptedTypedAnswer<QclusterReturnData>(0))
                         : scriptedTypedAnswer<QmachineReturnData>(0);
    auto* records = const_cast<RefList<Context>*>(rd->recordList());
    for (;;) {
      ElementPtr e = Element::route_decode(s);
      if (e == nullptr) {
        rd->rel_ref("test");
        return nullptr;
      }
      if (e->type() == QV_INTEGER) break;
      if (auto* c = dynamic_cast<Context*>(e.get())) {
        e.release();
        c->get_ref("test");
        records->append(c);
        c->rel_ref("test");
      }
    }
    return rd;
  }

  MungeAuthenticator munge_;
  std::map<std::string, int> cmPorts_;
  std::mutex mu_;
  std::map<std::string, std::string> analyses_;  // under mu_
  std::unique_ptr<ScriptedRemoteSchedd> schedd_;
};

}  // namespace command_test

#endif
