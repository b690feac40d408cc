// The closing reports of qvq -s: the success report of a step the trial placement could place,
// and the fail reports that list, from the step's message buffers, which machines failed which
// requirement. The blocking reports are for steps placed in blocks of tasks.
//
// Every fail report walks the switch fabrics the step's placement used. Without the switch
// analysis there is one: fabric 0 stands for the host list or the whole cluster, under the
// host-list or cluster header.
//
// Thread safety: the command's main thread only.
#ifndef QV_COMMANDS_ANALYSISREPORTS_H
#define QV_COMMANDS_ANALYSISREPORTS_H

#include "commands/lib/AnalysisPicture.h"

// The three success reports print the basic success report (AnalysisDriver.h).
void Print_QVQDS_NonBlockingSuccessReport(const QVQ_STEP* step);
void Print_QVQDS_BlockingSuccessReport(const QVQ_STEP* step);

// The banner, the node types with their minimum instances and initiators, then per fabric the
// machines failing the basic requirements, those failing or given each node type, and the
// verdict lines.
void Print_QVQDS_NonBlockingFailReport(const QVQ_STEP* step);
// The banner, the blocking and total tasks, then per fabric the machines that can run blocks,
// some tasks or no task, and the verdict lines.
void Print_QVQDS_BlockingFailReport(const QVQ_STEP* step);

#endif
