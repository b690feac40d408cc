/*
 * Does the periodic work of the negotiator's timers by handing each tick to the object that holds
 * the data: machine records, the machine monitor, the owner or its Gridframe layer. The actions
 * keep nothing between ticks. Rebalancing and partition cleanup go through the owner pointer and
 * skip their work when it is null.
 */
#include "cm/core/CmIntervalTimers.h"

#include "cm/core/CmMonitor.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/TransActionCounter.h"

void ShowThreadCount::IntervalAction() {
  // One fetch fills this fresh local, so all six lines below report the same collected totals.
  TransActionCounter total;
  Machine::get_transaction_data(&total);
  dprintfx(D_ACCOUNT, "Total Connections = %d.\n", total.getCount(TransActionCounter::CONNECTIONS));
  dprintfx(D_ACCOUNT, "Failed Connections = %d.\n", total.getCount(TransActionCounter::FAILED_CONNECTIONS));
  dprintfx(D_ACCOUNT, "Total Out Transactions = %d.\n", total.getCount(TransActionCounter::OUTBOUND));
  dprintfx(D_ACCOUNT, "Failed Out Transactions = %d.\n", total.getCount(TransActionCounter::FAILED_OUTBOUND));
  dprintfx(D_ACCOUNT, "Total In Transactions = %d.\n", total.getCount(TransActionCounter::INBOUND));
  dprintfx(D_ACCOUNT, "Failed In Transactions = %d.\n", total.getCount(TransActionCounter::FAILED_INBOUND));
}

void MonitorMachines::IntervalAction() {
  // The interval is in milliseconds but the pass takes seconds: 300000 becomes 300, and anything
  // under 1000 truncates to 0.
  MachineMonitor::process().pass(static_cast<int>(interval() / 1000), qv_time());
}

void Rebalance::IntervalAction() {
  dprintfx(D_FULLDEBUG, "Entering Rebalancing waiting jobs interval - %d secs \n", static_cast<int>(interval() / 1000));
  if (owner_ != nullptr) owner_->rebalance_sysprio();
}

void CleanGfPartitions::IntervalAction() {
  // Partitions are collected only while the cluster's Gridframe system is enabled and active
  // (a bridge is loaded), by the partition manager of the Gridframe layer.
  const QvCluster* cluster = QvConfig::this_cluster;
  if (cluster == nullptr || !cluster->gridframe_enabled() || !cluster->gridframe_active()) return;
  if (owner_ == nullptr || owner_->layers().gridframe == nullptr) return;
  owner_->layers().gridframe->collectPartitions();
}
