// The job builder's network statements: reading a network statement value ("css0,shared,US,
// low,instances=2,rcxtblocks=4") into the MPI or ZCOM fields of the current step and of the
// network dialog, and turning the legacy Adapter term of a requirement into the MPI network
// choice.
//
// Adapter names of a requirement, matched at their start ignoring case: "tvb_ip" gives css0,
// "ethernet" en0, "fddi" fi0, "tokenring" tr0, "fcs" fcs0; "tvb_user" is remembered
// (conv_tvb_user) so that the reader asks the user what to make of it once the file is read.
//
// The network dialog's widgets are reached through the job's form by the handles of
// builder_net_handles (BuilderFields.h): the section's check box ("MPI", "ZCOM"), its adapter
// combo box, option toggles and instances and rCxt blocks inputs. A combo box lists the
// configuration's adapters (builder_info.adapters).
//
// Thread safety: owned by the front end's event thread, as the BuilderJob it changes.
#ifndef QV_MONITOR_BUILDER_CORE_BUILDERNETWORK_H
#define QV_MONITOR_BUILDER_CORE_BUILDERNETWORK_H

#include "qorva_monitor/builder/core/BuilderProc.h"

// Reads a network statement value into the MPI (which 0) or ZCOM (which 1) fields of the
// current step; path names the file in messages; live also sets the network dialog's widgets
// (refused with 2539-140 when the dialog has not been built). Each bad field is reported
// (2539-142, 2539-110, 2539-108) and the next one read.
void build_set_network(BuilderJob& job, int which, const char* value, const char* path, int live);
// Turns the adapter of a requirement into the MPI network choice, mode IP (see above); refused
// with 2539-150 when the MPI box is on already, 2539-151 for a name of no known kind, 2539-152
// when the network it stands for is not configured.
void build_adapter_to_network(BuilderJob& job, const char* adapter);
// The network adapter an Adapter requirement's name stands for ("" for tvb_user and for a name
// of no known kind); *known tells the two apart.
const char* build_adapter_network_name(const char* adapter, bool* known);

#endif
