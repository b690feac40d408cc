/*
 * Splits QORVA_ADMIN at blanks, tabs and commas and looks for the login name of the process's real
 * user among the names, matching whole names exactly.
 */
#include "qvapi/api/AdminCheck.h"

#include <unistd.h>

#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/security/Identity.h"

int verifyAdminConfig() {
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  if (cfg == nullptr) return -1;
  string list = cfg->fileValue("QORVA_ADMIN");
  cfg->rel_ref(__PRETTY_FUNCTION__);
  std::vector<string> names;
  for (int i = 0; i < list.length();) {
    while (i < list.length() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) i++;
    int j = i;
    while (j < list.length() && list[j] != ' ' && list[j] != '\t' && list[j] != ',') j++;
    if (j > i) names.push_back(list.substr(i, j - i));
    i = j;
  }
  // A value made of separators alone yields no names and so counts as empty.
  if (names.empty()) return -2;
  string me = userNameOf(getuid());
  if (me.length() == 0) return -5;
  for (const string& n : names)
    if (n == me) return 0;
  return -3;
}
