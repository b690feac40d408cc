// The closing reports of qvq -s: the success report of a step the trial placement could place,
// and the fail reports that list, from the step's message buffers, which machines failed which
// requirement. The blocking reports are for steps placed in blocks of tasks.
//
// Every fail report walks the switch fabrics the step's placement used: each fabric with
// connected host-list machines, under its own header when there are several. A step without
// switch or multilink requirements has one: fabric 0 stands for the host list or the whole
// cluster, under the host-list or cluster header. The fabric-zero reports show only the fabric
// whose real network id is 0; the striped reports one fabric f.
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
void Print_QVQDS_NonBlockingFabricZeroFailReport(const QVQ_STEP* step);
void Print_QVQDS_BlockingFabricZeroFailReport(const QVQ_STEP* step);
void Print_QVQDS_StripedAnalysisSuccessReport(const QVQ_STEP* step);
void Print_QVQDS_StripedNonBlockingFailReport(const QVQ_STEP* step, int fabric);
void Print_QVQDS_StripedBlockingFailReport(const QVQ_STEP* step, int fabric);
// The banner and the line saying the host list (or cluster) reaches no machine on fabric.
void Show_No_Connection_To_Fabric(const QVQ_STEP* step, int fabric);

#endif
