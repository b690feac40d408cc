// A client of the schedd's stream port running as another user, for the schedd's end-to-end
// tests: they run it (exec'd, never a fork of their threaded process) to speak as the test
// user. It takes uid (and its group) as its identity, authenticates with its own MUNGE
// credential and holds one conversation:
//
//   qv_schedd_peer <uid> <port> send <number> [--answer] [item...]
//       one record of items (s=TEXT a string, i=N an int, e=N an integer element); with
//       --answer it reads one int back and prints "answer N".
//   qv_schedd_peer <uid> <port> submit <jobfile> <scratch>
//       JobArrived (34) with the job encoded in jobfile (see schedd_test::saveJob) and one
//       executable, its files written in scratch; prints "acks FIRST SECOND".
//   qv_schedd_peer <uid> <port> purge <claimed uid> <claimed name> [host...]
//       Purge (71) with the control command's parameters; prints "answer N" (N = -99 when
//       the schedd answered nothing).
//
// Exit 0 when the conversation ran (an answer came, when one was asked for), 3 when it did
// not, 2 on a usage, file or identity error.
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/model/parms/CtlParms.h"
#include "schedd/testing/ScheddFakePeers.h"

using namespace schedd_test;

namespace {

int usage(const char* self) {
  fprintf(stderr,
          "usage: %s <uid> <port> send <number> [--answer] [s=TEXT|i=N|e=N]...\n"
          "       %s <uid> <port> submit <jobfile> <scratch>\n"
          "       %s <uid> <port> purge <claimed uid> <claimed name> [host...]\n",
          self, self, self);
  return 2;
}

bool becomeUser(uid_t uid) {
  passwd* pw = getpwuid(uid);
  gid_t gid = pw != nullptr ? pw->pw_gid : uid;
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    perror("identity");
    return false;
  }
  return true;
}

// Routes one item ("s=", "i=" or "e="); false on an unknown kind or a failed route.
bool routeItem(QvStream& s, const char* item) {
  if (strlen(item) < 2 || item[1] != '=') return false;
  const char* v = item + 2;
  switch (item[0]) {
    case 's': {
      string x(v);
      return s.route(x) != 0;
    }
    case 'i': {
      int x = atoi(v);
      return s.route(x) != 0;
    }
    case 'e': {
      Element* e = new IntegerElement(atoi(v));
      int ok = s.route(e);
      delete e;
      return ok != 0;
    }
    default: return false;
  }
}

int send(int port, int number, bool wantAnswer, const std::vector<const char*>& items) {
  for (const char* item : items)
    if (strlen(item) < 2 || item[1] != '=' || strchr("sie", item[0]) == nullptr) {
      fprintf(stderr, "unknown item %s\n", item);
      return 2;
    }
  FakeSubmitter identity(port, "/");  // this user's authenticated queue settings
  bool sent = false;
  int answer = -99;
  converse(port, number, [&](QvStream& s) {
    s.encode();
    for (const char* item : items)
      if (!routeItem(s, item)) return 0;
    if (!s.endofrecord(1)) return 0;
    sent = true;
    if (!wantAnswer) return 1;
    return recv_ack(s, answer) ? 1 : 0;
  });
  if (wantAnswer) {
    printf("answer %d\n", answer);
    return answer == -99 ? 3 : 0;
  }
  return sent ? 0 : 3;
}

int submit(int port, const char* jobFile, const char* scratch) {
  Job* job = loadJob(jobFile);
  if (job == nullptr) {
    fprintf(stderr, "cannot decode a job from %s\n", jobFile);
    return 2;
  }
  FakeSubmitter asOwner(port, scratch);
  ArrivalScript script;
  script.files = {"#!/bin/sh\n"};
  ArrivalResult r = asOwner.sendJob(job, script);
  job->rel_ref("qv_schedd_peer");
  printf("acks %d %d\n", r.firstAck, r.secondAck);
  return r.firstAck == -9 ? 3 : 0;
}

int purge(int port, int claimedUid, const char* claimedName, const std::vector<const char*>& hosts) {
  FakeSubmitter identity(port, "/");  // this user's authenticated queue settings
  auto* parms = new CtlParms(CMD_FROM_ADMIN);
  parms->get_ref("qv_schedd_peer");
  parms->setUid(claimedUid);
  parms->setUserName(claimedName);
  for (const char* h : hosts) parms->hostList.push_back(h);
  int answer = -99;
  bool sent = false;
  converse(port, 71, [&](QvStream& s) {
    s.encode();
    Element* e = parms;
    if (!s.route(e) || !s.endofrecord(1)) return 0;
    sent = true;
    s.decode();
    if (s.route(answer)) s.skiprecord();
    return 1;
  });
  parms->rel_ref("qv_schedd_peer");
  printf("answer %d\n", answer);
  return sent ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage(argv[0]);
  const uid_t uid = static_cast<uid_t>(atoi(argv[1]));
  const int port = atoi(argv[2]);
  const std::string what = argv[3];
  if (what == "send") {
    const int number = atoi(argv[4]);
    bool wantAnswer = false;
    std::vector<const char*> items;
    for (int i = 5; i < argc; i++) {
      if (strcmp(argv[i], "--answer") == 0)
        wantAnswer = true;
      else
        items.push_back(argv[i]);
    }
    if (!becomeUser(uid)) return 2;
    return send(port, number, wantAnswer, items);
  }
  if (what == "submit" && argc == 6) {
    if (!becomeUser(uid)) return 2;
    return submit(port, argv[4], argv[5]);
  }
  if (what == "purge" && argc >= 6) {
    std::vector<const char*> hosts(argv + 6, argv + argc);
    if (!becomeUser(uid)) return 2;
    return purge(port, atoi(argv[4]), argv[5], hosts);
  }
  return usage(argv[0]);
}
