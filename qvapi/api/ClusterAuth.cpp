/*
 * Makes a cluster's key pair and self-signed certificate by running the openssl program three
 * times in a directory only the owner can enter. The entry point checks the whole request list
 * before it acts on any entry. For each entry the directory is prepared, existing keys are
 * refused, and the new files are made under temporary names, checked and then renamed into place.
 * Errors and success notes are both chained onto the caller's error object, so the return value
 * alone tells whether the call worked.
 */
#include "qvapi/api/ClusterAuth.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/param.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ArgList.h"
#include "qvapi/process/Process.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/base/Mutex.h"

namespace {

constexpr const char* kCall = "qv_cluster_auth";
constexpr const char* kPrivateKey = "cluster_private_key.pem";
constexpr const char* kPublicKey = "cluster_public_key.pem";
constexpr const char* kCertificate = "cluster_certificate.pem";
constexpr const char* kAuthorizedKeys = "authorized_keys";
// Limit for reading one output stream of one openssl run, not for the whole call.
constexpr int kOpensslTimeoutMs = 120000;

Mutex g_mu;
string g_program GUARDED_BY(g_mu);  // the test's program, "" = find openssl on PATH

// Puts a new error in front of the one already in *err, so the caller must start with null or a
// valid object there. With a null err the text is dropped and only the code is returned.
int fail(QvError** err, int code, const string& text) {
  if (err != nullptr) *err = new QvError(code, QvError::kError, *err, "%s: %s\n", kCall, text.c_str());
  return code;
}

string errnoText(int e) { return string(std::strerror(e)); }

// The openssl program: the test's, else the first executable "openssl" on PATH.
string findProgram() {
  {
    MutexLock g(g_mu);
    if (g_program.length() > 0) return g_program;
  }
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The <= lets the loop end on its own: for "/bin" the end is 4 and the next start is 5, past the
  // size. A trailing colon gives one more, empty entry, which is skipped.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty entry would mean the current directory: not searched, so a file planted where
    // the administrator happens to stand is never run.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/openssl";
      struct stat st;
      // The file type is checked as well because access with X_OK also succeeds on a directory
      // that may be searched.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
        return string(candidate.c_str());
    }
    start = end + 1;
  }
  return string();
}

// The child makes every file private from its creation on.
class PrivateChild : public Process {
 public:
  int initialize() override {
    // The umask belongs to the process and survives exec, so openssl inherits it while the
    // caller's own stays as it was. A file asked for with mode 0666 is created as 0600.
    umask(077);
    return 0;
  }
};

// Runs the program with args (args[0] is its name); its output goes to the log. 0 when it
// exited with 0; otherwise -1 with why set.
int runStep(const string& program, const std::vector<string>& args, string& why) {
  ArgList argv;
  for (const string& a : args) argv.add(a.c_str());
  PrivateChild child;
  child.setManaged(false);
  FileDesc* fds[3];
  if (child.open(nullptr, fds, program.c_str(), argv.argv()) < 0) {
    why = string("cannot start ") + program + ": " + errnoText(errno);
    return -1;
  }
  std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), errFd(fds[2]);
  // Closed at once, so that a program asking for input meets the end of the file instead of
  // waiting for an answer.
  in->close();
  string errText;
  // Both outputs are read before the wait, as a child blocked on a full pipe would not exit. Only
  // the error output is also kept, for the message below.
  Process::reportStdErr(out.get(), "openssl", 0, nullptr, kOpensslTimeoutMs);
  Process::reportStdErr(errFd.get(), "openssl", 0, &errText, kOpensslTimeoutMs);
  int status = child.wait();
  if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  // Uses args[1], the openssl subcommand, so args needs at least two entries. A failed certificate
  // step reads like "openssl req failed with exit status 1: " and the first error line.
  why = string("openssl ") + args[1] + " failed";
  if (status >= 0 && WIFEXITED(status)) why += string(" with exit status ") + WEXITSTATUS(status);
  // Its first line of complaint says what went wrong (openssl writes no key material there).
  std::string first(errText.c_str());
  size_t nl = first.find('\n');
  if (nl != std::string::npos) first.resize(nl);
  if (!first.empty()) why += string(": ") + first.c_str();
  return -1;
}

// The directory made 0700, or an existing one of ours (not a link) set to 0700. 0 or -1.
int privateDirectory(const string& dir, string& why) {
  // An existing entry is no error yet; the checks below decide whether it can be used. Only the
  // last path component is made, so the parent must exist.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = string("cannot make the directory ") + dir + ": " + errnoText(errno);
    return -1;
  }
  struct stat st;
  // lstat does not follow a link, so a link to a directory is refused as well.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = dir + " is not a directory";
    return -1;
  }
  // Root could change the mode of anybody's directory, so ownership is tested before the chmod and
  // not left for it to find out.
  if (st.st_uid != geteuid()) {
    why = dir + " belongs to another user";
    return -1;
  }
  // The mask includes the special bits: a directory that took set-group-ID from its parent has
  // mode 02700 and is reset too.
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    why = string("cannot set the mode of ") + dir + " to 700: " + errnoText(errno);
    return -1;
  }
  return 0;
}

bool exists(const string& path) {
  struct stat st;
  // With lstat a link counts as existing even when its target is gone.
  return lstat(path.c_str(), &st) == 0;
}

// Returns -1 when the directory or existing keys stand in the way and -2 when openssl or the
// placing of the files fails. done is set only on success.
int createKeys(const QV_CLUSTER_AUTH_PARAM& p, QvError** err, string& done) {
  string dir = p.directory != nullptr ? string(p.directory) : string();
  if (dir.length() == 0) {
    string spool = param("SPOOL");
    if (spool.length() == 0) return fail(err, -1, "no directory was given and SPOOL is not configured");
    dir = spool + "/cluster_auth";
  }
  string why;
  if (privateDirectory(dir, why) < 0) return fail(err, -1, why);
  const string priv = dir + "/" + kPrivateKey, pub = dir + "/" + kPublicKey, cert = dir + "/" + kCertificate,
               keys = dir + "/" + kAuthorizedKeys;
  // authorized_keys is not tested, so the other clusters' keys stay where they are when a cluster
  // renews its own.
  for (const string* f : {&priv, &pub, &cert}) {
    if (exists(*f)) {
      return fail(err, -1, *f + " already exists; remove the old keys first to make new ones");
    }
  }
  string program = findProgram();
  if (program.length() == 0) return fail(err, -2, "the openssl program was not found on PATH");

  // Made under temporary names and renamed into place together, so a failed step leaves
  // neither half a set of keys nor a key without its certificate.
  const string tPriv = priv + ".new", tPub = pub + ".new", tCert = cert + ".new";
  auto removeTemps = [&] {
    for (const string* f : {&tPriv, &tPub, &tCert}) unlink(f->c_str());
  };
  // Clears what an interrupted run may have left. The umask works only on creation, so an old file
  // written over would keep its old mode.
  removeTemps();
  const string subject = string("/CN=") + OfficialHostname();
  // The order matters: the first step writes the private key that the other two read. The empty
  // configuration keeps the machine's openssl settings out of the certificate, which is valid for
  // 3650 days, about ten years.
  const std::vector<std::vector<string>> steps = {
      {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", tPriv},
      {"openssl", "pkey", "-in", tPriv, "-pubout", "-out", tPub},
      {"openssl", "req", "-new", "-x509", "-config", "/dev/null", "-key", tPriv, "-subj", subject, "-days", "3650",
       "-sha256", "-out", tCert},
  };
  for (const auto& step : steps) {
    if (runStep(program, step, why) < 0) {
      removeTemps();
      return fail(err, -2, why);
    }
  }
  // An exit status of 0 is not taken as proof: each file must be there as a regular file before
  // its mode is set to 0600.
  for (const string* f : {&tPriv, &tPub, &tCert}) {
    struct stat st;
    if (lstat(f->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || chmod(f->c_str(), 0600) != 0) {
      removeTemps();
      return fail(err, -2, *f + " was not made by openssl");
    }
  }
  // The private key moves last, so once it has its final name the certificate and public key
  // already have theirs.
  if (rename(tCert.c_str(), cert.c_str()) != 0 || rename(tPub.c_str(), pub.c_str()) != 0 ||
      rename(tPriv.c_str(), priv.c_str()) != 0) {
    // Saved first, because the unlink calls below may overwrite errno.
    int e = errno;
    removeTemps();
    // The private key needs no removal, since a failure here means its rename did not happen.
    // Removing the other two lets a later call pass the test for existing keys.
    unlink(cert.c_str());
    unlink(pub.c_str());
    return fail(err, -2, string("cannot put the new keys in place in ") + dir + ": " + errnoText(e));
  }
  // Despite its name this is a directory; an existing one keeps its contents.
  if (privateDirectory(keys, why) < 0) return fail(err, -1, why);
  dprintfx(D_ALWAYS, "%s: made new cluster keys and certificate in %s\n", kCall, dir.c_str());
  done = string("made ") + priv + ", " + pub + " and " + cert + "; put the other clusters' keys in " + keys;
  return 0;
}

}  // namespace

void TEST_setClusterAuthProgram(const char* path) {
  MutexLock g(g_mu);
  g_program = path != nullptr ? path : "";
}

int qv_cluster_auth(int version, QvError** err, QV_CLUSTER_AUTH_PARAM** params) {
  if (version != QV_API_VERSION) {
    return fail(err, -1, string("interface version ") + version + " is not served");
  }
  if (params == nullptr || params[0] == nullptr) return fail(err, -1, "no request was given");
  // The list ends with a null pointer. All types are checked before any keys are made, so an
  // unknown operation in the second entry also stops the first.
  for (QV_CLUSTER_AUTH_PARAM** p = params; *p != nullptr; ++p) {
    if ((*p)->type != QV_CLUSTER_AUTH_CREATE_KEYS) {
      return fail(err, -1, string("operation ") + (*p)->type + " is not known");
    }
  }
  for (QV_CLUSTER_AUTH_PARAM** p = params; *p != nullptr; ++p) {
    string done;
    int rc = createKeys(**p, err, done);
    // Stops at the first failure; keys made for earlier entries stay in place.
    if (rc < 0) return rc;
    // Success also sets *err, to an informational entry with code 0, so a non-null *err does not
    // mean failure.
    if (err != nullptr) {
      *err = new QvError(0, QvError::kInformational, *err, "%s: %s\n", kCall, done.c_str());
    }
  }
  return 0;
}
