// qv_query_matrix: asks the central manager of QORVA_CONFIG's cluster for its gang matrix
// (100) as the user it runs as, and prints it: "matrix <id>", then one line per node,
// "<node>:" and each CPU's slices in brackets ("-" for an idle slice). -u asks for the
// negotiator's own slot records instead of the schedules it sent; names after the options
// ask for those nodes only (the list ends at its first empty name). -r instead asks the
// central manager to send this machine's startd its matrices again (108, which only a daemon
// may ask) and prints the answer, "answer <int>". -f <id> instead tells the central manager
// that the matrix <id> could not be delivered (107, also only a daemon's report is taken) and
// prints the acknowledgement the same way. -s <number> instead sends this machine's startd one
// well-formed gang transaction, 104 (a matrix with no nodes), 105 or 109 (a list of no
// matrices) or 106 (the cancellation of matrix 1), all of which only a daemon may send, and
// prints its answer the same way. Exit 0 with an answer, 1 without (the reason on stderr). The
// end-to-end tests use it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/ApiRequest.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/Query.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/element/Element.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/process/ApiProcess.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr int kEntire = 0x1;
constexpr int kPartial = 0x40;
constexpr unsigned kAnswerRouteWord = routeWord(kOriginNegotiator, kOriginTool, tx::QueryMatrix);

void print(const GangSchedulingMatrix& m) {
  printf("matrix %lld\n", static_cast<long long>(m.id()));
  std::vector<string> nodes;
  m.getNodeList(nodes);
  for (const string& n : nodes) {
    NodeSchedule* ns = m.getNodeSchedule(n);
    printf("%s:", n.c_str());
    for (int c = 0; c < ns->cpuCount(); c++) {
      printf(" [");
      for (int i = 0; i < ns->sliceCount(c); i++) {
        const string* s = ns->slice(c, i);
        printf("%s%s", i > 0 ? "," : "", s == nullptr || s->length() == 0 ? "-" : s->c_str());
      }
      printf("]");
    }
    printf("\n");
  }
}

constexpr int kToNegotiator = 3;
constexpr int kToStartd = 4;

// One request to the central manager (or, with kToStartd, this machine's startd): the control
// word of number, the body that write puts after it, then an int answer.
int sendForAnswer(int number, const std::function<int(NetRecordStream&)>& write, int to = kToNegotiator) {
  ApiSettings settings = ApiSettings::current();
  const string& host = to == kToStartd ? settings.localHost : settings.cmHost;
  string why;
  std::unique_ptr<ApiConnection> c =
      ApiConnection::open(settings, host.c_str(), to == kToStartd ? settings.startdPort : settings.cmPort, why);
  if (!c) {
    fprintf(stderr, "qv_query_matrix: %s\n", why.c_str());
    return 1;
  }
  const unsigned word = ApiConnection::controlWord(ApiConnection::kCommandCode, to, number);
  NetRecordStream& s = c->stream();
  int answer = 0;
  bool sent = c->begin(word) != 0;
  if (sent) {
    RouteWordScope scope(s, word);
    sent = write(s) != 0 && s.endofrecord(1) != 0;
  }
  if (!sent) {
    fprintf(stderr, "qv_query_matrix: cannot send to %s\n", host.c_str());
    return 1;
  }
  s.decode();
  if (!s.route(answer)) {
    fprintf(stderr, "qv_query_matrix: no answer from %s\n", host.c_str());
    return 1;
  }
  printf("answer %d\n", answer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int expanded = 1;
  std::vector<string> hosts;
  int i = 1;
  if (i < argc && strcmp(argv[i], "-u") == 0) {
    expanded = 0;
    i++;
  }
  const bool refresh = i < argc && strcmp(argv[i], "-r") == 0;
  const bool failed = i < argc && strcmp(argv[i], "-f") == 0;
  const bool toStartd = i < argc && strcmp(argv[i], "-s") == 0;
  char* end = nullptr;
  const long long failedId = (failed || toStartd) && i + 1 < argc ? strtoll(argv[i + 1], &end, 10) : 0;
  if ((failed || toStartd) && (end == nullptr || end == argv[i + 1] || *end != '\0')) {
    fprintf(stderr, "qv_query_matrix: %s needs a number\n", argv[i]);
    return 1;
  }
  for (; i < argc; i++) hosts.push_back(argv[i]);
  try {
    ApiProcess::create(1);
  } catch (QvError* e) {
    fprintf(stderr, "qv_query_matrix: %s", e->text().c_str());
    delete e;
    return 1;
  }
  // 108: no body.
  if (refresh) return sendForAnswer(tx::RequestMatrixCmd, [](NetRecordStream&) { return 1; });
  // 107: the matrix identifier and the time of the failure.
  if (failed)
    return sendForAnswer(tx::CannotSendGangSchedulingMatrixCmd, [&](NetRecordStream& s) {
      int64_t id = failedId;
      int64_t when = static_cast<int64_t>(qv_time());
      return s.route(id) && s.route(when);
    });
  if (toStartd) {
    const int number = static_cast<int>(failedId);
    switch (number) {
      case tx::DeliverGangSchedulingMatrix:
        return sendForAnswer(
            number,
            [](NetRecordStream& s) {
              auto* m = new GangSchedulingMatrix(0, 1);
              m->get_ref("qv_query_matrix");
              Element* e = m;
              const int ok = s.route(e);
              m->rel_ref("qv_query_matrix");
              return ok;
            },
            kToStartd);
      case tx::DeliverGangSchedulingMatrixList:
      case tx::SendGangSchedulingMatrixCmd:
        return sendForAnswer(
            number,
            [](NetRecordStream& s) {
              int count = 0;
              return s.route(count);
            },
            kToStartd);
      case tx::CancelGangSchedulingMatrix:
        return sendForAnswer(
            number,
            [](NetRecordStream& s) {
              auto* c = new GangSchedulingMatrixCancellation;
              c->get_ref("qv_query_matrix");
              c->matrixId = 1;
              Element* e = c;
              const int ok = s.route(e);
              c->rel_ref("qv_query_matrix");
              return ok;
            },
            kToStartd);
      default: fprintf(stderr, "qv_query_matrix: -s takes 104, 105, 106 or 109\n"); return 1;
    }
  }
  auto* p = new QueryParms(CMD_FROM_USER);
  p->get_ref("qv_query_matrix");
  p->flags = hosts.empty() ? kEntire : kPartial;
  p->lists[QueryParms::HOSTS] = hosts;
  string why;
  int ending = -1;
  const int rc = sendRequest(
      p, QUERY_CM, tx::QueryMatrix, nullptr, [&](NetRecordStream& s) { return s.route(expanded); },
      [&](NetRecordStream& s) {
        auto* m = new GangSchedulingMatrix;
        m->get_ref("qv_query_matrix");
        Element* e = m;
        int ok = 0;
        {
          RouteWordScope word(s, kAnswerRouteWord);
          ok = s.route(e) && e == m;
        }
        if (ok) print(*m);
        m->rel_ref("qv_query_matrix");
        if (!ok) return -1;
        const ElementPtr end = Element::route_decode(s);
        if (end == nullptr) return -1;
        end->to_int(ending);
        return 0;
      },
      why);
  p->rel_ref("qv_query_matrix");
  if (rc < 0) {
    fprintf(stderr, "qv_query_matrix: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
