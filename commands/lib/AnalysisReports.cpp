/*
 * Prints the closing reports for a step through dprintfx. The success entry points all hand over
 * to Print_QVQDS_BasicSuccessReport. The fail entry points print a banner, then use a fabric index
 * f to pick lists out of the message buffers of the step and its nodes through fabricList; the
 * plain ones get f from shownFabrics, the striped ones from their caller. Nothing is kept between
 * calls, but the globals qvq_host_list and cluster_swf_count steer the wording, so they must be
 * set before a report is printed.
 */
#include "commands/lib/AnalysisReports.h"

#include <climits>
#include <cstring>

#include "commands/lib/AnalysisDriver.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/PseudoAssign.h"
#include "commands/lib/SwitchAnalysis.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"

namespace {

bool hasHostList() { return !qvq_host_list.empty(); }

// A missing buffer and a fabric outside it both give null, so callers need no range check of their
// own but must test with isEmpty before use. With lists for two fabrics, index 1 is the last valid
// one and 2 gives null. The pointer leads into the buffer itself and holds only while that buffer
// is unchanged.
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
  // Returning here keeps a header from seeing a size of 0, so an n == 1 test is enough to part
  // singular from plural.
  if (isEmpty(list)) return;
  NewLine();
  header(list->size());
  NewLine();
  for (const string& entry : *list) {
    PrintBlankSpaces(3);
    // The entry is an argument and not the format, so a percent sign in it prints as it is.
    dprintfx(kMsgMask, 14, 403, "%1$s", entry.c_str());
  }
}

bool switchOrMultilink(const QVQ_STEP* step) {
  return StepHasSwitchRequirement(step) != 0 || StepHasMultilinkRequirement(step) != 0;
}

// The header of fabric f: the fabric's own with more than one fabric, else the host-list or
// cluster header.
void fabricHeader(const QVQ_STEP* step, int f) {
  // A single fabric gets the plain header even when the step has switch requirements. f is only an
  // index; the number shown is the network id that Real_NID gives for it.
  if (switchOrMultilink(step) && cluster_swf_count > 1) {
    if (hasHostList())
      dprintfx(kMsgMask, 14, 730, "Status of machines in host list connected to switch fabric number %1$llu:\n",
               Real_NID(f));
    else
      dprintfx(kMsgMask, 14, 725, "Status of machines connected to switch fabric number %1$llu:\n", Real_NID(f));
  } else if (hasHostList()) {
    dprintfx(kMsgMask, 14, 531, "Status of machines in specified host list:\n");
  } else {
    dprintfx(kMsgMask, 14, 532, "Status of machines in the Qorvane cluster:\n");
  }
}

bool fabricHasMachines(int f) {
  const QvqMachList* list = FabricMachines(f);
  return list != nullptr && !list->empty();
}

// The fabrics a fail report shows: one (standing for the host list or cluster) without switch
// or multilink requirements, else each fabric with connected host-list machines. only >= 0
// restricts the walk to that fabric.
std::vector<int> shownFabrics(const QVQ_STEP* step, int only) {
  const bool sm = switchOrMultilink(step);
  // The conditional takes the whole || test: no requirement, or a fabric count of 0, gives one
  // pass with f = 0. With a requirement and three fabrics, of which fabric 1 has no machines, the
  // result is 0 and 2.
  const int count = !sm || cluster_swf_count == 0 ? 1 : cluster_swf_count;
  std::vector<int> out;
  for (int f = 0; f < count; f++) {
    // INT_MAX from fabricZero matches no index, so the list comes back empty and the callers print
    // no fabric part.
    if (only >= 0 && f != only) continue;
    if (f >= 1 && !fabricHasMachines(f)) continue;
    // Without a switch or multilink requirement index 0 stands for all the machines, so it is kept
    // even if FabricMachines(0) has nothing.
    if (f == 0 && sm && !fabricHasMachines(0)) continue;
    out.push_back(f);
  }
  return out;
}

void nodeTypeLines(const QVQ_STEP* step) {
  for (int i = 0; i < step->node_count; i++) {
    const _qvq_node* node = step->nodes[i];
    // An empty slot is skipped but still uses up its number, so the printed type stays the index
    // into step->nodes and agrees with the numbers in nonBlockingLists.
    if (node == nullptr) continue;
    NewLine();
    dprintfx(kMsgMask, 14, 294, "Requirements of Node Type %1$d :\n", i);
    NewLine();
    dprintfx(kMsgMask, 14, 295, "   Minimum Instance(s) : %1$d\n", node->min_nodes);
    dprintfx(kMsgMask, 14, 296, "   Number of Initiator(s)/Task(s) : %1$d\n",
             node->node != nullptr ? node->node->initiatorCount : 0);
  }
}

// The machine lists of a non-blocking report for fabric f.
void nonBlockingLists(const QVQ_STEP* step, int f) {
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
        dprintfx(kMsgMask, 14, 533, "The following machine is unable to meet the requirements of Node Type %1$d.\n", j);
      else
        dprintfx(kMsgMask, 14, 534, "The following machines are unable to meet the requirements of Node Type %1$d.\n",
                 j);
    });
  }
  // A second pass over the nodes, so that the failing machines of every node type come before the
  // assignable machines of any type.
  for (int j = 0; j < step->node_count; j++) {
    if (step->nodes[j] == nullptr) continue;
    listBlock(fabricList(step->nodes[j]->node_msg_buf_1, f), [j](size_t) {
      dprintfx(kMsgMask, 14, 408, "The following machine(s) can be assigned to Node Type %1$d.\n", j);
    });
  }
}

void freeLines(const QVQ_STEP* step, int f) {
  const std::vector<string>* lines = fabricList(step->msg_buf_2, f);
  if (isEmpty(lines)) return;
  NewLine();
  // A line end is added to each entry here, whereas blockLists prints the entries of the same
  // buffer without adding one.
  for (const string& l : *lines) dprintfx(kMsgMask, 15, 6, "%1$s\n", l.c_str());
}

// A negative only puts no limit on the fabrics. The banner and the node type lines come before the
// walk, so they appear even if shownFabrics returns nothing.
void nonBlockingReport(const QVQ_STEP* step, int only) {
  if (step == nullptr) return;
  NewLine();
  Print_QVQDS_Banner(step, 0);
  nodeTypeLines(step);
  for (int f : shownFabrics(step, only)) {
    NewLine();
    fabricHeader(step, f);
    nonBlockingLists(step, f);
    freeLines(step, f);
  }
}

void blockingHead(const QVQ_STEP* step) {
  NewLine();
  Print_QVQDS_Banner(step, 0);
  // A null pointer must not reach %s, so a step without a blocking text prints an empty value.
  dprintfx(kMsgMask, 14, 376, "   Blocking : %1$s\n", step->blocking != nullptr ? step->blocking : "");
  dprintfx(kMsgMask, 14, 377, "   Total Tasks : %1$d\n", StepBlocking(step).totalTasks);
}

// The unused size parameter, here and in noTask, gives both the signature with which listBlock
// calls its header.
void someTasks(size_t) {
  dprintfx(kMsgMask, 14, 395, "The following machine(s) can run some tasks of this job step:\n");
}
void noTask(size_t) {
  dprintfx(kMsgMask, 14, 539, "The following machine(s) can not run any task of this job step:\n");
}

// The blocks part of a blocking report for fabric f (a factor, not UNLIMITED).
void blockLists(const QVQ_STEP* step, int f) {
  const int factor = StepBlocking(step).factor;
  NewLine();
  const std::vector<string>* blocks = fabricList(step->msg_buf_5, f);
  // An empty list is not passed over as in listBlock: the branches below say outright that no
  // machine can run a block. They choose their wording by the same conditions as fabricHeader, so
  // a change to the choice in one belongs in the other too.
  if (!isEmpty(blocks)) {
    dprintfx(kMsgMask, 14, 396, "The following machine(s) can run some blocks of %1$d task(s) of this job step:\n",
             factor);
    NewLine();
    for (const string& entry : *blocks) {
      PrintBlankSpaces(3);
      dprintfx(kMsgMask, 14, 403, "%1$s", entry.c_str());
    }
  } else if (switchOrMultilink(step) && cluster_swf_count > 1) {
    if (hasHostList())
      dprintfx(kMsgMask, 14, 731,
               "No machine in host list connected to switch fabric %1$llu can run a block of %2$d task(s) of this job "
               "step.\n",
               Real_NID(f), factor);
    else
      dprintfx(kMsgMask, 14, 727,
               "No machine connected to switch fabric %1$llu can run a block of %2$d task(s) of this job step.\n",
               Real_NID(f), factor);
  } else if (hasHostList()) {
    dprintfx(kMsgMask, 14, 541,
             "No machine in the specified host list can run a block of %1$d task(s) of this job step.\n", factor);
  } else {
    dprintfx(kMsgMask, 14, 393, "No machine in the Qorvane cluster can run a block of %1$d task(s) of this job step.\n",
             factor);
  }
  listBlock(fabricList(step->msg_buf_6, f), someTasks);
  listBlock(fabricList(step->msg_buf_7, f), noTask);
  const std::vector<string>* lines = fabricList(step->msg_buf_2, f);
  if (!isEmpty(lines)) {
    NewLine();
    for (const string& l : *lines) dprintfx(kMsgMask, 14, 403, "%1$s", l.c_str());
  }
}

// The comparison is exact and in capitals. A null text gives false, which sends the step through
// blockLists.
bool unlimited(const QVQ_STEP* step) { return step->blocking != nullptr && strcmp(step->blocking, "UNLIMITED") == 0; }

void blockingReport(const QVQ_STEP* step, int only) {
  if (step == nullptr) return;
  blockingHead(step);
  for (int f : shownFabrics(step, only)) {
    NewLine();
    fabricHeader(step, f);
    // An unlimited step has no block size to report, so the block list and its "No machine" lines
    // are left out and the two task lists remain.
    if (unlimited(step)) {
      listBlock(fabricList(step->msg_buf_6, f), someTasks);
      listBlock(fabricList(step->msg_buf_7, f), noTask);
      continue;
    }
    blockLists(step, f);
  }
}

// The header part of the striped fail reports for fabric f.
void stripedHeader(const QVQ_STEP* step, int f) {
  NewLine();
  if (cluster_swf_count < 2) {
    fabricHeader(step, f);
    return;
  }
  if (hasHostList())
    dprintfx(kMsgMask, 14, 737,
             "Job step has \"striped\" switch adapter requirements. However, machines in host list connected to switch "
             "fabric number %1$llu can not meet these requirements.\n",
             Real_NID(f));
  else
    dprintfx(
        kMsgMask, 14, 738,
        "Job step has \"striped\" switch adapter requirements. However, machines connected to switch fabric number "
        "%1$llu can not meet these requirements.\n",
        Real_NID(f));
  NewLine();
  fabricHeader(step, f);
}

// Fabric zero: the fabric whose real network id is 0, or none.
int fabricZero() {
  // A negative only means every fabric to shownFabrics, so a failed lookup is turned into INT_MAX,
  // which matches none. Passing the negative value on would print the full report instead.
  const int w = Virtual_NID(0);
  return w < 0 ? INT_MAX : w;
}

}  // namespace

void Print_QVQDS_NonBlockingSuccessReport(const QVQ_STEP* step) { Print_QVQDS_BasicSuccessReport(step); }
void Print_QVQDS_BlockingSuccessReport(const QVQ_STEP* step) { Print_QVQDS_BasicSuccessReport(step); }

void Print_QVQDS_StripedAnalysisSuccessReport(const QVQ_STEP* step) { Print_QVQDS_BasicSuccessReport(step); }

void Print_QVQDS_NonBlockingFailReport(const QVQ_STEP* step) { nonBlockingReport(step, -1); }
void Print_QVQDS_NonBlockingFabricZeroFailReport(const QVQ_STEP* step) { nonBlockingReport(step, fabricZero()); }
void Print_QVQDS_BlockingFailReport(const QVQ_STEP* step) { blockingReport(step, -1); }
void Print_QVQDS_BlockingFabricZeroFailReport(const QVQ_STEP* step) { blockingReport(step, fabricZero()); }

// f is used as given, without the filter of shownFabrics. A fabric with no lists gets its headers
// and no machines below them, because fabricList returns null.
void Print_QVQDS_StripedNonBlockingFailReport(const QVQ_STEP* step, int f) {
  if (step == nullptr) return;
  NewLine();
  Print_QVQDS_Banner(step, 0);
  nodeTypeLines(step);
  stripedHeader(step, f);
  nonBlockingLists(step, f);
  NewLine();
  freeLines(step, f);
}

void Print_QVQDS_StripedBlockingFailReport(const QVQ_STEP* step, int f) {
  if (step == nullptr) return;
  blockingHead(step);
  stripedHeader(step, f);
  if (!unlimited(step)) {
    blockLists(step, f);
    return;
  }
  // Written out and not left to listBlock, which would print a further empty line before the
  // sentence.
  const std::vector<string>* some = fabricList(step->msg_buf_6, f);
  if (!isEmpty(some)) {
    someTasks(some->size());
    NewLine();
    for (const string& entry : *some) {
      PrintBlankSpaces(3);
      dprintfx(kMsgMask, 14, 403, "%1$s", entry.c_str());
    }
  }
  listBlock(fabricList(step->msg_buf_7, f), noTask);
}

// Reads none of the message buffers: step serves the banner alone, and f the number shown.
void Show_No_Connection_To_Fabric(const QVQ_STEP* step, int f) {
  if (step == nullptr) return;
  Print_QVQDS_Banner(step, 0);
  NewLine();
  if (hasHostList())
    dprintfx(kMsgMask, 14, 739,
             "Job step has \"striped\" switch adapter requirements. However, the machines in host list are not "
             "connected to switch fabric number %1$llu.\n",
             Real_NID(f));
  else
    dprintfx(kMsgMask, 14, 740,
             "Job step has \"striped\" switch adapter requirements. However, the machines in the Qorvane cluster are "
             "not connected to switch fabric number %1$llu.\n",
             Real_NID(f));
}
