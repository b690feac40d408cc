/*
 * Walks /proc until one process of the given group has an entry owned by the given user.
 */
#include "qvapi/process/ProcessGroup.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

bool groupHasProcessOf(pid_t pgid, uid_t uid) {
  if (pgid <= 1) return false;
  DIR* d = opendir("/proc");
  if (d == nullptr) return false;
  bool found = false;
  while (!found) {
    struct dirent* e = readdir(d);
    if (e == nullptr) break;
    // atoi gives 0 for names such as "self", so those entries are skipped below.
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    struct stat st;
    const std::string proc = std::string("/proc/") + e->d_name;
    found = stat(proc.c_str(), &st) == 0 && st.st_uid == uid && getpgid(pid) == pgid;
  }
  closedir(d);
  return found;
}
