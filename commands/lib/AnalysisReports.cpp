#include "commands/lib/AnalysisReports.h"

#include <cstring>

#include "commands/lib/AnalysisDriver.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/PseudoAssign.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"

namespace {

bool hasHostList() { return !qvq_host_list.empty(); }

const std::vector<string>* fabricList(void* field, int fabric) {
  const QvqMsgBuffer* b = MsgBuffer(field);
  if (b == nullptr || fabric < 0 || fabric >= static_cast<int>(b->size())) return nullptr;
  return &(*b)[static_cast<size_t>(fabric)];
}

bool isEmpty(const std::vector<string>* list) { return list == nullptr || list->empty(); }

// A list block: nothing for an empty list, else an empty line, the header, an empty line and
// each entry three blanks in (the entry brings its own line end).
template <typename Header>
void listBlock(const std::vector<string>* list, Header header) {
  if (isEmpty(list)) return;
  NewLine();
  header(list->size());
  NewLine();
  for (const string& entry : *list) {
    PrintBlankSpaces(3);
    dprintfx(kMsgMask, 14, 403, "%1$s", entry.c_str());
  }
}

void fabricHeader() {
  NewLine();
  if (hasHostList())
    dprintfx(kMsgMask, 14, 531, "Status of machines in specified host list:\n");
  else
    dprintfx(kMsgMask, 14, 532, "Status of machines in the Qorvane cluster:\n");
}

void nodeTypeLines(const QVQ_STEP* step) {
  for (int i = 0; i < step->node_count; i++) {
    const _qvq_node* node = step->nodes[i];
    if (node == nullptr) continue;
    NewLine();
    dprintfx(kMsgMask, 14, 294, "Requirements of Node Type %1$d :\n", i);
    NewLine();
    dprintfx(kMsgMask, 14, 295, "   Minimum Instance(s) : %1$d\n", node->min_nodes);
    dprintfx(kMsgMask, 14, 296, "   Number of Initiator(s)/Task(s) : %1$d\n",
             node->node != nullptr ? node->node->initiatorCount : 0);
  }
}

// The fabrics a report walks: one without the switch analysis.
constexpr int kFabrics = 1;

}  // namespace

void Print_QVQDS_NonBlockingSuccessReport(const QVQ_STEP* step) { Print_QVQDS_BasicSuccessReport(step); }
void Print_QVQDS_BlockingSuccessReport(const QVQ_STEP* step) { Print_QVQDS_BasicSuccessReport(step); }

void Print_QVQDS_NonBlockingFailReport(const QVQ_STEP* step) {
  if (step == nullptr) return;
  NewLine();
  Print_QVQDS_Banner(step, 0);
  nodeTypeLines(step);
  for (int f = 0; f < kFabrics; f++) {
    fabricHeader();
    listBlock(fabricList(step->msg_buf_3, f), [](size_t n) {
      if (n == 1)
        dprintfx(kMsgMask, 14, 302, "The following machine is unable to meet the Basic Requirements.\n");
      else
        dprintfx(kMsgMask, 14, 303, "The following machines are unable to meet the Basic Requirements.\n");
    });
    for (int j = 0; j < step->node_count; j++) {
      if (step->nodes[j] == nullptr) continue;
      listBlock(fabricList(step->nodes[j]->node_msg_buf_0, f), [j](size_t n) {
        if (n == 1)
          dprintfx(kMsgMask, 14, 533, "The following machine is unable to meet the requirements of Node Type %1$d.\n",
                   j);
        else
          dprintfx(kMsgMask, 14, 534, "The following machines are unable to meet the requirements of Node Type %1$d.\n",
                   j);
      });
    }
    for (int j = 0; j < step->node_count; j++) {
      if (step->nodes[j] == nullptr) continue;
      listBlock(fabricList(step->nodes[j]->node_msg_buf_1, f), [j](size_t) {
        dprintfx(kMsgMask, 14, 408, "The following machine(s) can be assigned to Node Type %1$d.\n", j);
      });
    }
    const std::vector<string>* lines = fabricList(step->msg_buf_2, f);
    if (!isEmpty(lines)) {
      NewLine();
      for (const string& l : *lines) dprintfx(kMsgMask, 15, 6, "%1$s\n", l.c_str());
    }
  }
}

void Print_QVQDS_BlockingFailReport(const QVQ_STEP* step) {
  if (step == nullptr) return;
  const QvqBlocking b = StepBlocking(step);
  const char* blocking = step->blocking != nullptr ? step->blocking : "";
  NewLine();
  Print_QVQDS_Banner(step, 0);
  dprintfx(kMsgMask, 14, 376, "   Blocking : %1$s\n", blocking);
  dprintfx(kMsgMask, 14, 377, "   Total Tasks : %1$d\n", b.totalTasks);
  const auto some = [](size_t) {
    dprintfx(kMsgMask, 14, 395, "The following machine(s) can run some tasks of this job step:\n");
  };
  const auto none = [](size_t) {
    dprintfx(kMsgMask, 14, 539, "The following machine(s) can not run any task of this job step:\n");
  };
  for (int f = 0; f < kFabrics; f++) {
    fabricHeader();
    if (strcmp(blocking, "UNLIMITED") == 0) {
      listBlock(fabricList(step->msg_buf_6, f), some);
      listBlock(fabricList(step->msg_buf_7, f), none);
      continue;
    }
    NewLine();
    const std::vector<string>* blocks = fabricList(step->msg_buf_5, f);
    if (!isEmpty(blocks)) {
      dprintfx(kMsgMask, 14, 396, "The following machine(s) can run some blocks of %1$d task(s) of this job step:\n",
               b.factor);
      NewLine();
      for (const string& entry : *blocks) {
        PrintBlankSpaces(3);
        dprintfx(kMsgMask, 14, 403, "%1$s", entry.c_str());
      }
    } else if (hasHostList()) {
      dprintfx(kMsgMask, 14, 541,
               "No machine in the specified host list can run a block of %1$d task(s) of this job step.\n", b.factor);
    } else {
      dprintfx(kMsgMask, 14, 393,
               "No machine in the Qorvane cluster can run a block of %1$d task(s) of this job step.\n", b.factor);
    }
    listBlock(fabricList(step->msg_buf_6, f), some);
    listBlock(fabricList(step->msg_buf_7, f), none);
    const std::vector<string>* lines = fabricList(step->msg_buf_2, f);
    if (!isEmpty(lines)) {
      NewLine();
      for (const string& l : *lines) dprintfx(kMsgMask, 14, 403, "%1$s", l.c_str());
    }
  }
}
