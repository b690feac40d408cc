/*
 * Prints where the cluster's services are, testing central managers with a TCP connection that is
 * dropped again. cmdFindCM is the one command here that uses the network, through do_connect; the
 * other two print what config_info holds. CM_connected is read but not changed.
 */
#include "qorva_monitor/core/XqLookup.h"

#include <cerrno>
#include <cstring>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqParams.h"
#include "qvapi/stream/FileDesc.h"

std::unique_ptr<FileDesc> do_connect(const char* host, int port) {
  FileDesc* fd = FileDesc::connect(host, port, XQ_PROBE_TIMEOUT_MS);
  if (fd != nullptr) return std::unique_ptr<FileDesc>(fd);
  // Saved before anything is printed, since a later library call may overwrite errno.
  const int err = errno;
  switch (err) {
    case EHOSTUNREACH: xqorva_dprintf(XQ_TRACE, 0, "do_connect: Can't find host \"%s\".\n", host); break;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // No socket could be made: the user's session is short of descriptors or memory.
      xq_msg(XQ_MSG, &XQ_MSG_SOCKET_FAILED, host, err);
      break;
    default: xqorva_dprintf(XQ_TRACE, 0, "do_connect: connect returns %d, errno = %d\n", -1, err); break;
  }
  return nullptr;
}

void cmdFindCM() {
  const std::vector<string>& cms = config_info.cm_list;
  const int count = static_cast<int>(cms.size());
  // Returning here keeps cms[0] valid in the messages below.
  if (count == 0) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_CM);
    return;
  }
  auto probe = [](const char* host) {
    xqorva_dprintf(XQ_TRACE, 0, "status: Attempting to connect with Central Manager at %s\n", host);
    return do_connect(host, config_info.cm_port);
  };
  // count is no valid index; it means that no configured manager is known to answer.
  int answer = count;
  std::unique_ptr<FileDesc> connection = probe(CM_connected.c_str());
  if (connection == nullptr) {
    // Stops at the first manager that answers, so the order of the list is the order of
    // preference.
    for (int i = 0; i < count && connection == nullptr; ++i) {
      connection = probe(cms[i].c_str());
      if (connection != nullptr) answer = i;
    }
  } else {
    // With {A, B} configured and B connected, answer becomes 1 and B is reported as the alternate.
    // A connected manager missing from the list leaves answer at count, and no message follows.
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(cms[i].c_str(), CM_connected.c_str()) == 0) {
        answer = i;
        break;
      }
    }
  }
  if (answer == 0) {
    xq_msg(XQ_MSG, &XQ_MSG_CM_RUNNING, cms[0].c_str());
  } else if (answer < count) {
    xq_msg(XQ_MSG, &XQ_MSG_CM_UNUSABLE, cms[0].c_str());
    xq_msg(XQ_MSG, &XQ_MSG_CM_ALTERNATE, cms[answer].c_str());
  }
  if (connection == nullptr) xq_msg(XQ_MSG, &XQ_MSG_CM_NO_CONNECT, cms[0].c_str());
}

void cmdFindSchedd() {
  if (config_info.schedd_hosts.empty()) {
    xq_msg(XQ_MSG, &XQ_MSG_NO_SCHEDD_HOSTS);
    return;
  }
  xq_msg(XQ_MSG, &XQ_MSG_SCHEDD_HOSTS);
  for (const string& host : config_info.schedd_hosts) xqorva_dprintf(XQ_TEXT_NOHDR, 0, "\t%s\n", host.c_str());
}

void cmdFindScheduler() {
  if (config_info.sched_type.length() > 0)
    xq_msg(XQ_MSG, &XQ_MSG_SCHEDULER, config_info.sched_type.c_str());
  else
    xq_msg(XQ_MSG, &XQ_MSG_NO_SCHEDULER);
}
