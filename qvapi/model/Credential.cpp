/*
 * Looks up accounts of the local machine and either copies them into a job's credential record or
 * compares the record with them. The lookups use the reentrant passwd and group calls, whose
 * result strings point into the caller's buffer, so names and paths are copied out before that
 * buffer goes. Filling and resetting report a failure through error_ and a return of 1, while the
 * verify methods just answer false.
 */
#include "qvapi/model/Credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// getpwnam_r with a buffer that grows until the entry fits. True when found.
bool lookupUser(const char* name, passwd& pw, std::vector<char>& buf) {
  buf.resize(1024);
  for (;;) {
    passwd* result = nullptr;
    int rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &result);
    // ERANGE means the entry did not fit. The size doubles from 1024 up to 1048576 bytes; if even
    // that is too small, the lookup counts as not found.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing entry comes back as rc 0 with a null result, so rc alone does not prove a find.
    return rc == 0 && result != nullptr;
  }
}

bool lookupGroup(gid_t gid, group& gr, std::vector<char>& buf) {
  buf.resize(1024);
  for (;;) {
    group* result = nullptr;
    int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0 && result != nullptr;
  }
}

}  // namespace

void Credential::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_CRED_USER, userName);
  v.field(QV_SPEC_CRED_UID, uid);
  v.field(QV_SPEC_CRED_GROUP, groupName);
  v.field(QV_SPEC_CRED_GID, gid);
  v.field(QV_SPEC_CRED_FLAGS, flags);
  v.field(QV_SPEC_CRED_HOME, homeDir);
}

int Credential::getCredentials(const char* name) {
  passwd pw;
  std::vector<char> buf;
  if (name == nullptr || !lookupUser(name, pw, buf)) {
    error_.sprintf("%s is not a user of this machine", name ? name : "(null)");
    return 1;
  }
  userName = name;
  uid = static_cast<int>(pw.pw_uid);
  gid = static_cast<int>(pw.pw_gid);
  homeDir = pw.pw_dir ? pw.pw_dir : "";
  group gr;
  std::vector<char> gbuf;
  // A gid without a group entry does not fail the call: string(gid) stands in for the name.
  groupName = lookupGroup(pw.pw_gid, gr, gbuf) ? string(gr.gr_name) : string(gid);
  error_.clear();
  return 0;
}

bool Credential::verifyUid() const {
  passwd pw;
  std::vector<char> buf;
  return lookupUser(userName.c_str(), pw, buf) && static_cast<int>(pw.pw_uid) == uid;
}

bool Credential::verifyGid() const {
  group gr;
  std::vector<char> buf;
  // The unset gid of -1 is turned away before the cast to gid_t. Below, an empty groupName accepts
  // whatever group has the gid.
  if (gid < 0 || !lookupGroup(static_cast<gid_t>(gid), gr, buf)) return false;
  return groupName.empty() || groupName == gr.gr_name;
}

int Credential::resetHomeDir() {
  passwd pw;
  std::vector<char> buf;
  if (!lookupUser(userName.c_str(), pw, buf)) {
    error_.sprintf("%s is not a user of this machine", userName.c_str());
    return 1;
  }
  homeDir = pw.pw_dir ? pw.pw_dir : "";
  return 0;
}

void Credential::removeCredentials() {
  userName.clear();
  groupName.clear();
  homeDir.clear();
  // Unset ids are -1 because 0 would make isPrivileged() answer true.
  uid = gid = -1;
  flags = 0;
}
