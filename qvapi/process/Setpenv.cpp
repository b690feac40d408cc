/*
 * Builds a login environment from an account and a caller's list, then replaces the running
 * program with the user's shell or a given program. The overloads that take a user name look up
 * the account and hand over to those that take an identity. These shape the argument vector and
 * end in execLogin, which checks the uids, merges the environment and calls execve. The screening
 * of user-supplied entries at the end stands apart from that path and shares only the name helpers
 * with it.
 */
#include "qvapi/process/Setpenv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qvapi/process/ChildIdentity.h"

const char* const QV_LOGIN_PATH = "/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11";

namespace {

// Length of the name part of "NAME=value", or -1 without "=".
int nameLength(const char* entry) {
  // The first "=" ends the name, so a value may hold more of them: "A=b=c" gives 1, "=value" gives
  // 0.
  const char* eq = std::strchr(entry, '=');
  return eq == nullptr ? -1 : static_cast<int>(eq - entry);
}

// Without the length test a shorter name would match: "PA=1" has length 2 and agrees with "PATH"
// that far.
bool sameName(const char* entry, int len, const char* name) {
  return static_cast<int>(std::strlen(name)) == len && std::strncmp(entry, name, len) == 0;
}

}  // namespace

int buildLoginEnv(const ChildIdentity& identity, char* const* env, ArgList& out) {
  out.clear();
  static const char* const kLogin[] = {"USER", "LOGNAME", "HOME", "SHELL", "PATH"};

  const char* path = nullptr;
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    int len = nameLength(*e);
    // An empty PATH does not end the search: "PATH=" followed by "PATH=/opt/bin" yields /opt/bin.
    if (len >= 0 && sameName(*e, len, "PATH") && (*e)[len + 1] != '\0') {
      path = *e + len + 1;
      break;
    }
  }
  string shell = identity.shell.empty() ? string("/bin/sh") : identity.shell;
  out.add((string("USER=") + identity.user).c_str());
  out.add((string("LOGNAME=") + identity.user).c_str());
  out.add((string("HOME=") + identity.home).c_str());
  out.add((string("SHELL=") + shell).c_str());
  out.add((string("PATH=") + (path ? path : QV_LOGIN_PATH)).c_str());

  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    int len = nameLength(*e);
    if (len <= 0) continue;  // no "=", or no name: not a variable
    bool skip = false;
    for (const char* name : kLogin) skip = skip || sameName(*e, len, name);
    // Keep the first of repeated names, as getenv would see the unmerged list.
    for (int i = 0; !skip && i < out.count(); ++i) {
      // Comparing len + 1 characters takes in the "=", so "A=2" is not held to repeat "AB=1".
      skip = std::strncmp(out.arg(i), *e, len + 1) == 0;
    }
    if (!skip) out.add(*e);
  }
  return out.count();
}

namespace {

int execLogin(const ChildIdentity& identity, char* const* env, const ArgList& argv) {
  // Refuse rather than run the user's program with another identity (a failed or forgotten
  // switch in the caller would otherwise run it as root).
  if (getuid() != identity.uid || geteuid() != identity.uid) return -EPERM;
  if (argv.count() == 0 || argv.arg(0)[0] == '\0') return -EINVAL;
  ArgList merged;
  buildLoginEnv(identity, env, merged);
  // execve returns only on failure. The result is computed from errno before merged is destroyed,
  // so freeing the list cannot change it.
  execve(argv.arg(0), argv.argv(), merged.argv());
  return -errno;
}

}  // namespace

int qvsetpenv(const ChildIdentity& identity, int flag, char* const* env, const char* program) {
  if (flag != SETPENV_SHELL || program == nullptr) return -EINVAL;
  ArgList argv;
  argv.add(identity.shell.empty() ? "/bin/sh" : identity.shell.c_str());
  argv.add("-c");
  // The line goes to the shell as one argument: the user's own command, run as the user.
  argv.add((string("exec ") + program).c_str());
  return execLogin(identity, env, argv);
}

int qvsetpenv(const ChildIdentity& identity, int flag, char* const* env, char* const* argv) {
  if (flag != SETPENV_ARGV || argv == nullptr) return -EINVAL;
  ArgList args;
  args.addAll(argv);
  return execLogin(identity, env, args);
}

// The lookup comes before the flag check, so an unknown user gives the lookup's error even with a
// wrong flag.
int qvsetpenv(const char* user, int flag, char* const* env, const char* program) {
  ChildIdentity identity;
  int rc = ChildIdentity::prepare(user, identity);
  if (rc < 0) return rc;
  return qvsetpenv(identity, flag, env, program);
}

int qvsetpenv(const char* user, int flag, char* const* env, char* const* argv) {
  ChildIdentity identity;
  int rc = ChildIdentity::prepare(user, identity);
  if (rc < 0) return rc;
  return qvsetpenv(identity, flag, env, argv);
}

// A null entry counts as unsafe. One without "=" is judged by its whole text, so a bare "IFS" is
// unsafe too.
bool isUnsafeUserVariable(const char* entry) {
  if (entry == nullptr) return true;
  int len = nameLength(entry);
  if (len < 0) len = static_cast<int>(std::strlen(entry));
  if (len >= 3 && std::strncmp(entry, "LD_", 3) == 0) return true;
  return sameName(entry, len, "BASH_ENV") || sameName(entry, len, "ENV") || sameName(entry, len, "IFS") ||
         sameName(entry, len, "PATH");
}

// Unlike buildLoginEnv, this does not clear out, so entries already there stay in front.
int filterUserVariables(char* const* env, ArgList& out) {
  int dropped = 0;
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    if (isUnsafeUserVariable(*e)) {
      ++dropped;
    } else {
      out.add(*e);
    }
  }
  return dropped;
}
