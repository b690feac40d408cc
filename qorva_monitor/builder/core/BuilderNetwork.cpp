/*
 * Turns two kinds of text into the network choice of a job's current step. build_set_network
 * splits a statement at its commas, takes the first field as the adapter and passes the options it
 * recognises among the rest to their setters; with live set, the dialog's widgets change along
 * with the record. build_adapter_to_network goes from a requirement's adapter name through a
 * prefix table to a configured network, then selects MPI in IP mode. Both get their widget names
 * from builder_net_handles and write to the current step, which must therefore be chosen
 * beforehand.
 */
#include "qorva_monitor/builder/core/BuilderNetwork.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderText.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"

namespace {

struct AdapterKind {
  const char* prefix;
  const char* network;  // null: tvb_user, asked once the file is read
};
// The first matching prefix wins. No prefix here begins another, so the order of the rows is free;
// a longer variant of an existing prefix would have to stand before it.
const AdapterKind kAdapters[] = {
    {"tvb_ip", "css0"}, {"tvb_user", nullptr}, {"ethernet", "en0"},
    {"fddi", "fi0"},    {"tokenring", "tr0"},  {"fcs", "fcs0"},
};

bool configured_adapter(const std::string& name) {
  for (const string& a : builder_info.adapters)
    if (strcasecmp(a.c_str(), name.c_str()) == 0) return true;
  return false;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The fields of a comma-separated value.
std::vector<std::string> fields_of(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  // Text after the last comma is a field too, so the result has at least one element: an empty
  // value gives one empty field, and "a,,b" gives "a", "" and "b".
  for (;;) {
    size_t comma = value.find(',', start);
    out.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool begins(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The text after "=" with its leading blanks skipped; has tells whether there was an "=".
std::string after_equals(const std::string& field, bool* has) {
  size_t eq = field.find('=');
  *has = eq != std::string::npos;
  if (!*has) return "";
  size_t b = field.find_first_not_of(" \t", eq + 1);
  return b == std::string::npos ? "" : field.substr(b);
}

}  // namespace

void build_set_network(BuilderJob& job, int which, const char* value, const char* path, int live) {
  const BuilderNetHandles& h = builder_net_handles(which == 0 ? 0 : 1);
  const char* protocol = h.protocol;
  BuilderForm& form = job.form();
  std::string lower(value ? value : "");
  // Lowering the whole value once lets the prefix tests below compare exactly; the adapter name is
  // lowered with it. The cast matters because tolower is undefined for negative char values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> fields = fields_of(lower);
  std::string name = trimmed(fields[0]);

  if (live) {
    // This return comes before any setter runs, so without the dialog the record stays unchanged
    // too.
    if (!form.windowExists("Network")) {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_NETWORK_PROBLEM, protocol, path ? path : "");
      return;
    }
    // An unconfigured adapter is only reported; its name is still shown and stored.
    if (!configured_adapter(name)) xq_msg(XQ_MSG, &XQ_MSG_BUILD_ADAPTER_NOT_CONFIGURED, name.c_str());
    form.setField(h.adapter, name);
    form.setToggle(h.check, true, true);
    // All option toggles go off first, so that the dialog ends up showing just the options this
    // statement names.
    for (const char* t : {h.shared, h.not_shared, h.ip, h.us, h.low, h.average, h.high})
      form.setToggle(t, false, false);
  }
  cmdSetNet(job, protocol);
  if (which == 0) {
    cmdSetMPINetType(job, name.c_str());
  } else {
    cmdSetZCOMNetType(job, name.c_str());
  }

  // The setters store the option with the capitals of the toggle's name ("*MPI_Shared").
  auto option = [&](const char* toggle, void (*setter)(BuilderJob&, const char*)) {
    if (live) form.setToggle(toggle, true, false);
    std::string starred = std::string("*") + toggle;
    setter(job, starred.c_str());
  };
  // Field 0 was the adapter. For "css0,shared,US,instances=2" the loop sees "shared", "us" and
  // "instances=2". An empty field, as after a trailing comma, matches no prefix and is reported.
  for (size_t i = 1; i < fields.size(); ++i) {
    std::string f = fields[i];
    size_t b = f.find_first_not_of(" \t");
    f = b == std::string::npos ? "" : f.substr(b);
    if (begins(f, "shared")) {
      option(h.shared, cmdSetNetUsage);
    } else if (begins(f, "not_shared")) {
      option(h.not_shared, cmdSetNetUsage);
    } else if (begins(f, "us")) {
      option(h.us, cmdSetNetMode);
    } else if (begins(f, "ip")) {
      option(h.ip, cmdSetNetMode);
    } else if (begins(f, "low")) {
      option(h.low, cmdSetNetSClass);
    } else if (begins(f, "average")) {
      option(h.average, cmdSetNetSClass);
    } else if (begins(f, "high")) {
      option(h.high, cmdSetNetSClass);
    } else if (begins(f, "rcxtblocks")) {
      bool has = false;
      std::string text = after_equals(f, &has);
      std::string number;
      if (has) {
        long n = std::strtol(text.c_str(), nullptr, 10);
        // Zero is accepted here, whereas instances must be at least 1. After a negative number the
        // empty text still goes to the input and the setter.
        if (n < 0) {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_NET_RCXT_BLOCKS, text.c_str());
        } else {
          number = std::to_string(n);
        }
      }
      if (live) form.setField(h.rcxtblocks, number);
      (which == 0 ? cmdSetMpiRcxtBlocks : cmdSetZcomRcxtBlocks)(job, number.c_str());
    } else if (begins(f, "instances")) {
      bool has = false;
      std::string text = after_equals(f, &has);
      // Without "=" the field is passed over and changes nothing, unlike rcxtblocks, which then
      // passes on an empty text.
      if (!has) continue;
      std::string number;
      if (strcasecmp(text.c_str(), "max") == 0) {
        number = text;
      } else {
        long n = std::strtol(text.c_str(), nullptr, 10);
        if (n <= 0) {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_INSTANCES, text.c_str());
        } else {
          number = std::to_string(n);
        }
      }
      if (live) form.setField(h.instances, number);
      (which == 0 ? cmdSetMpiInstances : cmdSetZcomInstances)(job, number.c_str());
    } else {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_NETWORK_FIELD, f.c_str());
    }
  }
}

const char* build_adapter_network_name(const char* adapter, bool* known) {
  *known = false;
  if (!adapter) return "";
  for (const AdapterKind& k : kAdapters) {
    // Only the start of the name counts: "Ethernet0" matches "ethernet" and gives "en0".
    if (strncasecmp(adapter, k.prefix, std::strlen(k.prefix)) == 0) {
      *known = true;
      return k.network ? k.network : "";
    }
  }
  return "";
}

void build_adapter_to_network(BuilderJob& job, const char* adapter) {
  const BuilderNetHandles& mpi = builder_net_handles(0);
  BuilderForm& form = job.form();
  const char* named = adapter ? adapter : "";
  job.found_adapter = 0;
  // An MPI choice that is already on wins over the adapter term, so nothing but found_adapter
  // changes.
  if (form.getToggle(mpi.check)) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_ADAPTER_NETWORK_SET, named);
    return;
  }
  bool known = false;
  std::string network = build_adapter_network_name(named, &known);
  if (!known) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_ADAPTER_UNKNOWN, named);
    return;
  }
  // An empty network can only mean tvb_user here, because unknown names have returned above. The
  // name is kept for the later question and no network is chosen yet.
  if (network.empty()) {
    job.found_adapter = 1;
    job.conv_tvb_user = 1;
    job.tvb_user_adapter = named;
    return;
  }
  if (!configured_adapter(network)) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_ADAPTER_UNCONFIGURED, named);
    return;
  }
  form.setToggle(mpi.check, true, true);
  form.setField(mpi.adapter, network);
  form.setToggle(mpi.ip, true, false);
  // The step's network is MPI from now on (the form's commit would say so only for the step
  // shown in the form).
  cmdSetNet(job, "MPI");
  cmdSetMPINetType(job, network.c_str());
  std::string ip = std::string("*") + mpi.ip;
  cmdSetNetMode(job, ip.c_str());
  job.conv_adapter = 1;
  // The notice is held back once a tvb_user adapter has been recorded in this job.
  if (!job.conv_tvb_user) xq_msg(XQ_MSG, &XQ_MSG_BUILD_NETWORK_FROM_ADAPTER, named);
}
