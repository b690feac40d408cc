/*
 * Works on files as the job's user on behalf of the schedd, speaking records over stdin and
 * stdout. The process runs in two images: the first (-i) reads a credential, takes on that
 * account's identity and execs the program again with -f. The second announces that it is ready,
 * parses the job command file again if asked and returns the job, then reads the file lists and
 * sends, receives, copies or deletes. Each exchange has a fixed order that the schedd must match.
 * The name of a temporary file is kept both in the object and in a fixed buffer, so that a normal
 * exit and SIGTERM can each remove it.
 */
#include "schedd/userproxy/QvUserProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvapi/base/QvError.h"
#include "qvapi/base/RouteWord.h"
#include "qvapi/base/errtext.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/Reconfig.h"
#include "qvapi/config/param.h"
#include "qvapi/element/Element.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/jcf/Parse.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/log/versionline.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/Setpenv.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/FileRecordStream.h"
#include "qvapi/stream/NetFile.h"

namespace {

// Message set of the D_NLS texts below; the message number follows it in each call. Calls without
// D_NLS pass neither.
constexpr int kSet = 56;
// The job on the user proxy pipe: its fixed fast-path form.
constexpr unsigned kJobRouteWord = routeWord(kOriginTool, kOriginSchedd, tx::UserProxy);
// The parser's mode word for a re-parse.
constexpr int kParseFlags = 210;
// MIN_JOB_UID when the configuration names none (the keyword's default).
constexpr long kDefaultMinJobUid = 100;

// The names the SIGTERM handler removes: fixed buffers, so the handler makes no allocation.
char gTmpOutput[PATH_MAX];
// Kept in step with tmpJcf_. An empty first byte means there is nothing to remove.
char gTmpJcf[PATH_MAX];

// Cuts a name at PATH_MAX - 1 characters, so the buffer always has room for the terminator. An
// empty name leaves an empty buffer, which the signal handler passes over.
void copyName(char* to, const string& from) {
  const size_t n = std::min(static_cast<size_t>(from.length()), static_cast<size_t>(PATH_MAX - 1));
  std::memcpy(to, from.c_str(), n);
  to[n] = '\0';
}

// Takes the error number as an argument because callers save errno first: building strings,
// logging or closing a descriptor may change it before the text is made.
string errText(int err) {
  char buf[256];
  return string(qv_linux_strerror_r(err, buf, sizeof buf));
}

// The directory part of path ("." when it has none).
string dirOf(const string& path) {
  // Examples: "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". The copy and receive methods
  // make their temporary file in this directory, so that the later rename stays within one file
  // system.
  const char* s = path.c_str();
  const char* slash = std::strrchr(s, '/');
  if (slash == nullptr) return string(".");
  if (slash == s) return string("/");
  return string(std::string(s, slash - s).c_str());
}

// A decimal int that is the whole word.
bool toInt(const std::string& word, int& out) {
  // The empty word needs its own test, since strtol would return 0 for it with end at the
  // terminator. "12x" fails because end stops at the x. errno is cleared first because strtol sets
  // it only on failure, and the range test matters where long is wider than int.
  if (word.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(word.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// A run of blanks separates only once, so no word is ever empty: "-p  /a 7" gives three words. A
// value must not hold a blank itself, or the values after it would shift by one place.
std::vector<std::string> splitBlanks(const char* s) {
  std::vector<std::string> words;
  std::string cur;
  for (const char* p = s; *p; ++p) {
    if (*p == ' ' || *p == '\t' || *p == '\n') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// Reads the "-p" word's values into out. false when they are missing or malformed.
bool parseReparseWord(const char* word, UserProxyOptions& out) {
  // The layout is "-p submitDir jobNumber scheddHost stepCount executable", with an optional mode
  // as seventh word. For example "-p /u 12 alpha 3 a.out -w" gives job 12 with 3 steps. The
  // seventh word is left to the caller. On false, out may already hold the job number, so it must
  // not be used.
  if (std::strlen(word) > static_cast<size_t>(kProxyMaxParseWord)) return false;
  const std::vector<std::string> w = splitBlanks(word);
  if (w.size() < 6 || w[0] != "-p") return false;
  if (!toInt(w[2], out.jobNumber) || !toInt(w[4], out.stepCount)) return false;
  out.submitDir = w[1].c_str();
  out.scheddHost = w[3].c_str();
  out.executable = w[5].c_str();
  return true;
}

// The inverse of parseReparseWord: the order of the values here and the indexes there must change
// together. The longest mode adds four characters (" -rw"), so a word that was accepted once fits
// the buffer when it is rebuilt.
string parseWord(const UserProxyOptions& o, const char* mode) {
  char buf[4 * (kProxyMaxParseWord + 1)];
  std::snprintf(buf, sizeof buf, "-p %s %d %s %d %s%s%s", o.submitDir.c_str(), o.jobNumber, o.scheddHost.c_str(),
                o.stepCount, o.executable.c_str(), mode[0] ? " " : "", mode);
  return string(buf);
}

// The name is used only in error messages, so a failure falls back to "localhost". The last byte
// is set by hand because gethostname may leave a cut name without a terminator.
string localHost() {
  char host[256];
  if (gethostname(host, sizeof host) != 0) return string("localhost");
  host[sizeof host - 1] = '\0';
  return string(host);
}

}  // namespace

// Returns 0, or -1 for an unknown letter or a combination that is refused. Arguments without a
// leading dash are skipped. Each conflict test sees only the flags set so far, so the order of the
// arguments counts: "-w" then "-rw" is accepted, while "-rw" then "-w" is not.
int parseUserProxyOptions(int argc, char* const* argv, UserProxyOptions& out) {
  out = UserProxyOptions();
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a == nullptr || a[0] != '-') continue;
    const size_t len = std::strlen(a);
    switch (a[1]) {
      case 'i':
        // The same test stands in the other branch, so -i and -f exclude each other whichever
        // comes first.
        if (out.flags & kProxyReexecuted) return -1;
        out.flags |= kProxyFirstImage;
        break;
      case 'f':
        if (out.flags & kProxyFirstImage) return -1;
        out.flags |= kProxyReexecuted;
        break;
      case 'r':
        // Length 3 is taken as an attempt at "-rw" and must have the w. A word of another length
        // that starts with "-r" counts as plain "-r".
        if (len == 3) {
          if (a[2] != 'w' || (out.flags & kProxyDeleteFiles)) return -1;
          out.flags |= kProxyReadFiles | kProxyWriteFiles;
        } else {
          if (out.flags & (kProxyDeleteFiles | kProxyWriteFiles)) return -1;
          out.flags |= kProxyReadFiles;
        }
        break;
      case 'w':
        if (out.flags & (kProxyDeleteFiles | kProxyReadFiles)) return -1;
        out.flags |= kProxyWriteFiles;
        break;
      case 'd':
        if (out.flags & (kProxyWriteFiles | kProxyReadFiles)) return -1;
        out.flags |= kProxyDeleteFiles;
        break;
      case 'p': {
        if (out.flags & (kProxyDeleteFiles | kProxyReadFiles)) return -1;
        // The values always stand in the second word, wherever "-p" itself is.
        if (argc < 3 || argv[2] == nullptr || !parseReparseWord(argv[2], out)) return -1;
        out.flags |= kProxyReparse;
        const std::vector<std::string> w = splitBlanks(argv[2]);
        // The seventh word carries the file mode inside the -p argument, which is how
        // userProxyModeWord hands both to the second image in one argument. Any other seventh word
        // is ignored.
        if (w.size() > 6) {
          if (w[6] == "-w") {
            if (out.flags & (kProxyDeleteFiles | kProxyReadFiles)) return -1;
            out.flags |= kProxyWriteFiles;
          } else if (w[6] == "-rw") {
            if (out.flags & kProxyDeleteFiles) return -1;
            out.flags |= kProxyReadFiles | kProxyWriteFiles;
          }
        }
        break;
      }
      // Ends the parse at once: arguments after -v are not looked at.
      case 'v': out.version = true; return 0;
      default: return -1;
    }
  }
  return 0;
}

// Builds the single argument that tells the second image what to do. The tests run from the
// fullest combination to the single flags: were -w tested before -rw, the read half would be lost.
// Neither -i nor -f is included, since becomeUser supplies -f itself. An empty result means there
// is no mode to pass on.
string userProxyModeWord(const UserProxyOptions& o) {
  const int f = o.flags;
  const bool rw = (f & kProxyReadFiles) && (f & kProxyWriteFiles);
  if ((f & kProxyReparse) && rw) {
    dprintfx(D_CONVOY, "BecomeUser creating -p and -rw flags.\n");
    return parseWord(o, "-rw");
  }
  if (rw) return string("-rw");
  if ((f & kProxyReparse) && (f & kProxyWriteFiles)) {
    dprintfx(D_CONVOY, "BecomeUser creating -p and -w flags.\n");
    return parseWord(o, "-w");
  }
  if (f & kProxyReparse) {
    dprintfx(D_CONVOY, "BecomeUser creating -p flag.\n");
    return parseWord(o, "");
  }
  if (f & kProxyDeleteFiles) return string("-d");
  if (f & kProxyWriteFiles) return string("-w");
  if (f & kProxyReadFiles) return string("-r");
  return string();
}

QvUserProxy* QvUserProxy::theQvUserProxy = nullptr;

// Lets the static atExit, which gets no object, find the proxy.
QvUserProxy::QvUserProxy() : QvSingleNetProcess(1) { theQvUserProxy = this; }

// Removes a leftover temporary file while the names are still there. The pointer is cleared so
// that an atExit running later does not reach a deleted object.
QvUserProxy::~QvUserProxy() {
  removeTmpFile();
  if (theQvUserProxy == this) theQvUserProxy = nullptr;
}

string QvUserProxy::prefix() const {
  string p = programName();
  p += ": ";
  return p;
}

// Sets the member and the handler's buffer together; they must never name different files. An
// empty name says that there is no temporary output any more, as after a successful rename.
void QvUserProxy::setTmpOutput(const string& name) {
  tmpOutput_ = name;
  copyName(gTmpOutput, name);
}

// Parses the options before config() needs them. The result of setsid is ignored: the second image
// is already a process group leader, so the call fails there and changes nothing. usage() does not
// return, hence no error path here.
int QvUserProxy::initialize(int argc, char** argv) {
  QvSingleNetProcess::initialize(argc, argv);
  setsid();
  // Files get exactly the modes they are made with.
  umask(0);
  if (argc < 2) usage();
  if (parseUserProxyOptions(argc, argv, options_) != 0) usage();
  if (options_.version) {
    printVersionLine(programName().c_str());
    std::fflush(stdout);
    ::exit(0);
  }
  return 0;
}

int QvUserProxy::config() {
  Printer::setDefPrinter(Printer(new QvPrinter(nullptr, D_ALWAYS)));
  dprintf_set_command(programName().c_str());
  // Descriptors 0 and 1 belong to the record streams from here on. Anything else written to stdout
  // would land in the middle of the protocol.
  in_.reset(new FileRecordStream(new FileDesc(0), true, QvStream::DECODE));
  out_.reset(new FileRecordStream(new FileDesc(1), true, QvStream::ENCODE));
  // The configuration names the program directory, MIN_JOB_UID and the parser's classes.
  // Without one the proxy still works on files, with the keywords' defaults.
  // A machine without a configuration file is no failure here: nothing is said of it.
  ConfigLoader loader(myName());
  if (access(ConfigLoader::configPath().c_str(), F_OK) == 0 && loader.start() != 0)
    dprintfx(D_ALWAYS, "%s: the configuration could not be read; the defaults apply.\n", programName().c_str());
  // The first image takes its debug flags from the configuration. The second takes them from
  // QV_COMMAND_DEBUG, which becomeUser put into its environment.
  if (options_.flags & kProxyFirstImage) {
    const string flags = param("SCHEDD_DEBUG");
    if (flags.length() > 0) Printer::set_debug_flags(flags.c_str());
  } else {
    const char* flags = std::getenv("QV_COMMAND_DEBUG");
    if (flags != nullptr && *flags != '\0') Printer::set_debug_flags(flags);
  }
  return 0;
}

// Starts from the current SIGTERM action and edits it, so that the mask and flags already set are
// kept. SA_RESETHAND is removed so that the handler stays installed.
void QvUserProxy::set_sigs() {
  struct sigaction sa;
  sigaction(SIGTERM, nullptr, &sa);
  sigaddset(&sa.sa_mask, SIGTRAP);
  sa.sa_flags |= SA_RESTART;
  sa.sa_flags &= ~SA_RESETHAND;
  sa.sa_handler = &QvUserProxy::sigtermSignalHandler;
  sigaction(SIGTERM, &sa, nullptr);
  // The framework blocks its handled signals for a dispatcher this program never runs: the
  // proxy takes SIGTERM as a plain signal, so it must reach the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // With SIGPIPE ignored, writing to a pipe the schedd has closed fails with an error the callers
  // can report, instead of ending the process before its temporary files are removed.
  signal(SIGPIPE, SIG_IGN);
}

// Never returns; initialize relies on that.
void QvUserProxy::usage() {
  dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", programName().c_str());
  dprintfx(D_ALWAYS | D_NOHEADER, "This binary should only ever be invoked by the Qorva_schedd daemon.\n");
  ::exit(kProxyUsage);
}

// The guard turns a second call into a plain return, which is why callers still return after
// calling it. Lines held by the printer are flushed before the process ends.
void QvUserProxy::exit(int status) {
  if (exiting_) return;
  exiting_ = 1;
  Printer::flushPrint();
  ::exit(status);
}

void QvUserProxy::sigtermSignalHandler(int) {
  // Only async-signal-safe calls: the line, the temporary files, the end.
  static const char kLine[] = "Received SIGTERM, exiting...\n";
  // The length leaves out the terminating zero of the text.
  ssize_t ignored = ::write(2, kLine, sizeof kLine - 1);
  (void)ignored;
  if (gTmpOutput[0] != '\0') unlink(gTmpOutput);
  if (gTmpJcf[0] != '\0') unlink(gTmpJcf);
  // _exit skips the atexit functions, so atExit does not run on this path and the handler has to
  // unlink the files itself.
  _exit(kProxySigterm);
}

void QvUserProxy::atExit() {
  if (theQvUserProxy != nullptr) theQvUserProxy->removeTmpFile();
}

// May be called at any time and more than once, since an empty name means nothing to do. The
// unlink comes before the name is cleared: a SIGTERM in between then finds a name that is already
// gone, which does no harm, rather than a file nobody removes.
void QvUserProxy::removeTmpFile() {
  if (tmpOutput_.length() > 0) {
    unlink(tmpOutput_.c_str());
    setTmpOutput(string());
  }
  if (tmpJcf_.length() > 0) {
    unlink(tmpJcf_.c_str());
    tmpJcf_ = string();
    gTmpJcf[0] = '\0';
  }
}

// Runs the whole dialogue and ends the process on each path. The first image gets past becomeUser
// only on failure, because success replaces the process. The second sends its ready flag, parses
// again if asked and then does exactly one kind of file work.
int QvUserProxy::startThreads() {
  static const char* fn = "QvUserProxy::startThreads";
  if (options_.flags & kProxyFirstImage) {
    string msg;
    becomeUser(msg);
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, msg.c_str());
    out_->encode();
    // The refusal stands where the second image's ready flag would: the schedd reads one int and
    // finds 1 alone, or 0 followed by the text.
    int zero = 0;
    if (!out_->route(zero) || !out_->route(msg) || !out_->endofrecord(1))
      dprintfx(D_ALWAYS, "%s: Unable to send not-ready-to-read flag to Schedd.\n", fn);
    exit(kProxyNotUser);
    return 0;
  }
  dprintfx(D_CONVOY, "(CONVOY) %s: Writing ready flag to Schedd.\n", fn);
  int ready = 1;
  if (!out_->route(ready) || !out_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send ready-to-read flag to Schedd.\n", fn);
    exit(kProxyReadyUnsent);
    return 0;
  }
  int status = kProxyDone;
  // The parse goes first, and if it fails the file lists are never read. Its return code becomes
  // the exit status, of which the parent sees the low eight bits: -2 arrives as 254.
  if (options_.flags & kProxyReparse) {
    const int rc = parseUsersJCF();
    if (rc != 0) {
      dprintfx(D_ALWAYS, "(CONVOY) %s: parseUsersJCF failed, rc = %d.\n", fn, rc);
      exit(rc);
      return 0;
    }
  }
  const int f = options_.flags;
  if (f & (kProxyReadFiles | kProxyWriteFiles | kProxyDeleteFiles)) {
    string msg;
    int result = 0;
    // Unread lists are acknowledged as 0 with the message, so the schedd gets a reason as well as
    // an exit status.
    if (getFileLists(msg) != 0) {
      sendAcknowledgement(0, msg);
      exit(kProxyListsUnread);
      return 0;
    }
    int failed = kProxyDone;
    // Both flags together mean a local copy, so this test must precede the single ones. failed
    // holds the exit status to use if this kind of work does not succeed.
    if ((f & kProxyReadFiles) && (f & kProxyWriteFiles)) {
      result = localFileCopy(msg);
      failed = kProxyCopyFailed;
    } else if (f & kProxyReadFiles) {
      result = writeFilesToPipe(msg);
      failed = kProxySendFailed;
    } else if (f & kProxyWriteFiles) {
      result = readFilesFromPipe(msg);
      failed = kProxyReceiveFailed;
    } else {
      result = deleteFiles(msg);
      failed = kProxyDeleteFailed;
    }
    sendAcknowledgement(result, msg);
    // Only 1 is success. Both 0 and -1 end with the failure status of the work that was done.
    status = result == 1 ? kProxyDone : failed;
  }
  dprintfx(D_CONVOY, "Calling exit\n");
  exit(status);
  return 0;
}

// Returns only on failure, with the reason in msg. The checks come first and change nothing in the
// process; then the groups, the uid and the exec follow in that order.
void QvUserProxy::becomeUser(string& msg) {
  const string host = localHost();
  string text;
  dprintfx(D_CONVOY, "Reading user credential from stdin.\n");
  in_->decode();
  ElementPtr e = Element::route_decode(*in_);
  ElementPtrT<Credential> cred = element_cast<Credential>(e);
  if (!cred || cred->sub_type() != QV_Credential) {
    dprintfToBuf(msg, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 45,
                 "%s2539-870 Cannot read the user credentials from the Schedd.\n", prefix().c_str());
    return;
  }
  // The account is the local one of that name: the numbers the credential carries are the
  // sender's, and never chosen here.
  ChildIdentity who;
  const int found = ChildIdentity::prepare(cred->userName.c_str(), who);
  long minUid = kDefaultMinJobUid;
  const string minText = param("MIN_JOB_UID");
  if (minText.length() > 0) minUid = std::atol(minText.c_str());
  if (found != 0) {
    text = "There is no local account for the user ";
    text += cred->userName;
    text += ".";
  } else if (who.uid == 0 || cred->uid == 0) {
    // A zero on either side refuses: the uid of the local account or the one the credential
    // carries.
    text = "The user root may not be taken on.";
  } else if (static_cast<long>(who.uid) < minUid) {
    // The limit itself is allowed: with the default of 100, uid 99 is refused and uid 100 passes.
    char buf[256];
    std::snprintf(buf, sizeof buf, "The uid %d of user %s is below MIN_JOB_UID %ld.", static_cast<int>(who.uid),
                  cred->userName.c_str(), minUid);
    text = buf;
  }
  if (text.length() > 0) {
    dprintfToBuf(msg, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 46,
                 "%s2539-871 Cannot set the uid for the specified user on %s. %s\n", prefix().c_str(), host.c_str(),
                 text.c_str());
    return;
  }
  // The second image's environment: the debug flags and the configuration it reads.
  std::vector<std::string> env;
  // Whatever the second image needs from this environment has to be added to this list, as TMPDIR
  // is for the temporary job command file.
  env.push_back("USRENVIRON:");
  const char* debug = std::getenv("QV_COMMAND_DEBUG");
  string debugFlags = param("SCHEDD_DEBUG");
  if (debugFlags.length() > 0)
    env.push_back(std::string("QV_COMMAND_DEBUG=") + debugFlags.c_str());
  else if (debug != nullptr && *debug != '\0')
    env.push_back(std::string("QV_COMMAND_DEBUG=") + debug);
  const string configPath = ConfigLoader::configPath();
  env.push_back(std::string("QORVA_CONFIG=") + configPath.c_str());
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') env.push_back(std::string("TMPDIR=") + tmpdir);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not grow or change from here until
  // the exec.
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  setpgid(0, getpid());

  // Groups and gid come before the uid: once the uid is an ordinary user's, the process no longer
  // has the privilege to change its groups.
  if (who.applyInChild(ChildIdentity::GROUPS | ChildIdentity::GID) != 0) {
    const int err = errno;
    dprintfToBuf(msg, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 48,
                 "%s2539-873 Cannot set the groups for the specified user on %s. %s\n", prefix().c_str(), host.c_str(),
                 errText(err).c_str());
    return;
  }
  if (who.applyInChild(ChildIdentity::UID) != 0) {
    const int err = errno;
    dprintfToBuf(msg, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 49,
                 "%s2539-874 Cannot set the process credentials for the specified user on %s. %s\n", prefix().c_str(),
                 host.c_str(), errText(err).c_str());
    return;
  }

  // The program directory: BIN, else the one this program runs from.
  string bin = param("BIN");
  if (bin.length() == 0) {
    char self[PATH_MAX];
    // readlink writes no terminator, so one byte is kept free for it and it is set from the
    // returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      bin = dirOf(string(self));
    }
  }
  string program = bin;
  program += "/qvuserproxy";
  std::string progArg = program.c_str();
  std::string reexec = "-f";
  // The mode becomes argv[2], behind the program name and -f. That is the place where
  // parseUserProxyOptions looks for the values of -p.
  std::string mode = userProxyModeWord(options_).c_str();
  std::vector<char*> argv = {progArg.data(), reexec.data()};
  if (!mode.empty()) argv.push_back(mode.data());
  argv.push_back(nullptr);

  // The streams' descriptors are close-on-exec; the second image speaks on the same pipes.
  for (int fd = 0; fd <= 2; fd++) fcntl(fd, F_SETFD, 0);
  // The exec discards the memory of this image, so log lines still buffered would be lost.
  Printer::flushPrint();
  const int rc = qvsetpenv(who, SETPENV_ARGV, envp.data(), argv.data());
  // Reached only when the exec failed. A negative return is taken as a negated error number, so
  // -13 is reported as 13; otherwise errno is used.
  const int err = rc < 0 ? -rc : errno;
  dprintfToBuf(msg, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 50, "%s2539-875 The exec of %s failed, errno = %ld (%s).\n",
               prefix().c_str(), program.c_str(), static_cast<long>(err), errText(err).c_str());
  dprintfx(D_ALWAYS, "%s: %s\n", "QvUserProxy::becomeUser", msg.c_str());
}

// Fills the temporary file that parseUsersJCF has already created. The skiprecord calls on both
// sides keep the input at a record boundary, so that leftovers of one exchange are not read as the
// start of the next.
int QvUserProxy::receiveUsersJCF(const char* path) {
  const char* fn = "QvUserProxy::receiveUsersJCF";
  dprintfx(D_CONVOY, "%s: Calling receiveFile.\n", fn);
  in_->skiprecord();
  string why;
  const int64_t n = NetFile::receive(*in_, path, 0600, &why, NetFile::kInPlace);
  in_->skiprecord();
  if (n < 0) {
    dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", fn, path, 0);
    dprintfx(D_ALWAYS, "%s: %s\n", fn, why.c_str());
    return -1;
  }
  return 0;
}

// Sends a flag saying whether a temporary file exists, receives the job command file into it,
// parses and verifies it, then sends a second flag: 1 with the job to follow, 2 for failure, 3 for
// a different step count. Returns 0, the parser's code, -1 when verification or the step count
// fails, -2 when nothing was received, or -3 when the second flag could not be sent.
int QvUserProxy::parseUsersJCF() {
  const char* fn = "QvUserProxy::parseUsersJCF";
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr || *tmpdir == '\0') tmpdir = "/tmp";
  string path;
  dprintfx(D_CONVOY, "%s: Creating/opening temp file %s/qvjcfXXXXXX.\n", fn, tmpdir);
  const int fd = makeTempFile(tmpdir, "qvjcf", &path);
  bool received = false;
  int ready = 0;
  if (fd >= 0) {
    // Only the created name is needed, since the receiver works by path. The name is recorded at
    // once so that a SIGTERM during the transfer removes the file.
    close(fd);
    tmpJcf_ = path;
    copyName(gTmpJcf, path);
    ready = 1;
  } else {
    const int err = errno;
    dprintfx(D_ALWAYS, "%s: Cannot create a temporary file in %s: %s\n", fn, tmpdir, errText(err).c_str());
  }
  dprintfx(D_CONVOY, "%s: Writing ready to receive flag %d to Schedd.\n", fn, ready);
  out_->encode();
  if (!out_->route(ready) || !out_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", fn, path.c_str());
  } else if (ready == 1) {
    received = receiveUsersJCF(path.c_str()) == 0;
  }

  // Both start at the values for "nothing received"; a parser or verifier failure changes only
  // result and leaves the flag at 2.
  int flag = 2;
  int result = -2;
  Job* job = nullptr;
  if (!received) {
    dprintfx(D_ALWAYS, "(CONVOY) parseUsersJCF: receiveUsersJCF failed, sending ready_to_receive = 2 to Schedd.\n");
  } else {
    dprintfx(D_CONVOY,
             "(CONVOY) parseUsersJCF: Calling qvparseM with submit_cwd %s, jobid %d, schedd_host %s, "
             "executable_name %s, remote_submission %d\n",
             options_.submitDir.c_str(), options_.jobNumber, options_.scheddHost.c_str(), options_.executable.c_str(),
             1);
    ConfigSet* config = ConfigSet::acquireCurrent();
    QvError* err = nullptr;
    const int rc = qvparseM(path.c_str(), &job, nullptr, kParseFlags, options_.jobNumber, options_.scheddHost.c_str(),
                            config, &err, 0, options_.submitDir.c_str(), options_.executable.c_str(), 1);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "(CONVOY) parseUsersJCF: Error occurred during the parsing of the job.\n");
      result = rc;
    } else if (qvparseV(job, config, &err, 0) != 0) {
      dprintfx(D_ALWAYS, "(CONVOY) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
      result = -1;
    } else if (job->stepList().size() != options_.stepCount) {
      dprintfx(D_ALWAYS,
               "(CONVOY) parseUsersJCF: The step count %d of the new job object does not match the original step "
               "count %d\n",
               job->stepList().size(), options_.stepCount);
      // Example: the schedd expects 3 steps and the new parse yields 4, so it gets 3 and no job
      // follows.
      flag = 3;
      result = -1;
    } else {
      flag = 1;
      result = 0;
    }
    // The refusals go to standard error, which the schedd adds to its report.
    if (err != nullptr) {
      err->explain(D_ALWAYS);
      delete err;
    }
    // Gives back the reference taken by acquireCurrent, whatever the parse returned.
    if (config != nullptr) config->rel_ref(fn);
  }
  // The file goes before the outcome is reported. The parse is over by then, so nothing reads it
  // again.
  if (tmpJcf_.length() > 0) {
    dprintfx(D_CONVOY, "%s: Removing temporary JCF file %s\n", fn, tmpJcf_.c_str());
    if (unlink(tmpJcf_.c_str()) != 0) {
      const int e = errno;
      dprintfx(D_ALWAYS, "%s: Cannot remove %s, errno = %d (%s).\n", fn, tmpJcf_.c_str(), e, errText(e).c_str());
    }
    tmpJcf_ = string();
    gTmpJcf[0] = '\0';
  }
  dprintfx(D_CONVOY, "%s: Writing ready to send job flag %d to Schedd.\n", fn, flag);
  out_->encode();
  if (!out_->route(flag) || !out_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for job object.\n", fn);
    result = -3;
  } else if (flag == 1) {
    const string id = job->id();
    dprintfx(D_CONVOY, "(CONVOY) Routing job object for job %s back to schedd\n", id.c_str());
    int ok = 0;
    {
      // The route word applies to the job alone: the inner block ends its scope before the record
      // is closed.
      RouteWordScope word(*out_, kJobRouteWord);
      ok = job->routeFastPath(*out_);
    }
    if (ok) out_->endofrecord(1);
    dprintfx(D_CONVOY, "(CONVOY) Done routing job object for job %s back to schedd\n", id.c_str());
  }
  // job is null when nothing was parsed. Otherwise it is released here whether or not it was sent.
  if (job != nullptr) job->rel_ref(fn);
  return result;
}

// Reads only the lists the flags call for, always in the order read, write, delete and from one
// record; the sender must write them the same way. The first list that fails stops the reading.
// Returns 0 or -1.
int QvUserProxy::getFileLists(string& msg) {
  in_->decode();
  in_->skiprecord();
  bool ok = true;
  if (options_.flags & kProxyReadFiles) {
    dprintfx(D_CONVOY, "Reading names of files to read.\n");
    ok = ok && in_->route(filesToRead_);
  }
  if (ok && (options_.flags & kProxyWriteFiles)) {
    dprintfx(D_CONVOY, "%s: Reading names of files to write.\n", "QvUserProxy::getFileLists");
    ok = in_->route(filesToWrite_);
  }
  if (ok && (options_.flags & kProxyDeleteFiles)) {
    dprintfx(D_CONVOY, "Reading names of files to delete.\n");
    ok = in_->route(filesToDelete_);
  }
  if (ok) return 0;
  dprintfToBuf(msg, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 38,
               "%s2539-863 Cannot read vector of filenames from the Schedd.\n", prefix().c_str());
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", "QvUserProxy::getFileLists", msg.c_str());
  return -1;
}

// The form depends on the result: 1 and -1 go out as the int alone, 0 is followed by the message.
// A reader must therefore expect a text only after 0. The message of a -1 is logged here instead.
void QvUserProxy::sendAcknowledgement(int result, const string& msg) {
  dprintfx(D_CONVOY, "Sending acknowledgement(%d).\n", result);
  out_->encode();
  int v = result;
  bool ok = out_->route(v) != 0;
  if (result == 0) {
    dprintfx(D_CONVOY, "Sending acknowledgement message (%s).\n", msg.c_str());
    string text = msg;
    ok = ok && out_->route(text);
  } else if (result == -1 && msg.length() > 0) {
    dprintfx(D_ALWAYS, "%s", msg.c_str());
  }
  if (!ok || !out_->endofrecord(1))
    dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", "QvUserProxy");
}

// For each file a flag record goes out first, and the contents follow only after a 1. The first
// failure ends the loop, so later files get no flag at all. Returns 1, 0 when a file or flag
// failed, or -1 when the stream itself failed; an empty list gives 1.
int QvUserProxy::writeFilesToPipe(string& msg) {
  const char* fn = "QvUserProxy::writeFilesToPipe";
  int result = 1;
  out_->encode();
  for (int i = 0; i < filesToRead_.size() && result == 1; i++) {
    const char* name = filesToRead_[i].c_str();
    int ready = 1;
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      string line;
      dprintfToBuf(line, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 43,
                   "%s2539-868 Cannot open the input file %s, errno = %ld (%s).\n", prefix().c_str(), name,
                   static_cast<long>(err), errText(err).c_str());
      msg += line;
      ready = 0;
      result = 0;
    } else {
      // The open was only a test, so that the flag can tell the schedd whether contents will
      // follow. NetFile::send is given the name, not this descriptor.
      close(fd);
    }
    dprintfx(D_CONVOY, "Step 1: Writing ready to send flag to Schedd for file %s.\n", name);
    if (!out_->route(ready) || !out_->endofrecord(1)) {
      dprintfx(D_ALWAYS, "%s: Unable to send ready to send flag to Schedd for file %s.\n", fn, name);
      result = 0;
      break;
    }
    if (ready == 1) {
      dprintfx(D_CONVOY, "%s: Step 3: Writing file %s.\n", fn, name);
      string why;
      const int64_t n = NetFile::send(*out_, name, &why);
      if (n < 0) {
        // -2: the stream itself failed (the severe kind); -1: this file alone.
        result = n == -2 ? -1 : 0;
        msg += why;
        // Ends each reason with a newline so that messages collected in msg do not run together.
        // The length test protects the index when the text is empty.
        if (why.length() > 0 && why[why.length() - 1] != '\n') msg += "\n";
      }
    }
  }
  return result;
}

// For each file: make a temporary, send a ready flag, receive, rename into place, acknowledge. The
// first failure ends the loop, but only after that file's own acknowledgement. ack follows the
// rename alone; other failures show in the returned result, which startThreads sends at the end.
// Returns 1, 0 or -1 as writeFilesToPipe does.
int QvUserProxy::readFilesFromPipe(string& msg) {
  const char* fn = "QvUserProxy::readFilesFromPipe";
  std::atexit(&QvUserProxy::atExit);
  int ack = 1;
  int result = 1;
  for (int i = 0; i < filesToWrite_.size() && result > 0; i++) {
    const string dest = filesToWrite_[i];
    const string dir = dirOf(dest);
    string tmp;
    int ready = 1;
    // Made beside the destination because rename cannot cross file systems. The destination keeps
    // its old contents until the rename replaces them in one step.
    const int fd = makeTempFile(dir.c_str(), "", &tmp);
    if (fd < 0) {
      const int err = errno;
      string line;
      string pattern = dir;
      pattern += "/XXXXXX";
      dprintfToBuf(line, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 41,
                   "%s2539-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n", prefix().c_str(),
                   pattern.c_str(), dest.c_str(), static_cast<long>(err), errText(err).c_str());
      msg += line;
      ready = 0;
      result = 0;
    } else {
      close(fd);
      setTmpOutput(tmp);
      dprintfx(D_CONVOY, "%s: Writing file %s.\n", fn, dest.c_str());
    }
    dprintfx(D_CONVOY, "Step2: Writing ready to receive flag to Schedd for file %s.\n", dest.c_str());
    out_->encode();
    if (!out_->route(ready) || !out_->endofrecord(1)) {
      dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", fn, dest.c_str());
      result = 0;
    }
    if (ready == 1 && result > 0) {
      in_->decode();
      in_->skiprecord();
      string why;
      const int64_t n = NetFile::receive(*in_, tmp.c_str(), 0600, &why, NetFile::kInPlace | NetFile::kDurable);
      // Done even after a failed receive, to leave what remains of this file's record behind.
      in_->skiprecord();
      if (n < 0) {
        // A -2 means the stream is broken and becomes -1. Any other failure concerns this file
        // only and becomes 0, whose message travels with the acknowledgement.
        result = n == -2 ? -1 : 0;
        msg += why;
        if (why.length() > 0 && why[why.length() - 1] != '\n') msg += "\n";
      } else if (rename(tmp.c_str(), dest.c_str()) != 0) {
        const int err = errno;
        string line;
        dprintfToBuf(line, D_ALWAYS | D_NOHEADER, "%1$s cannot rename %2$s to %3$s. errno = %4$d. (%5$s).\n",
                     programName().c_str(), tmp.c_str(), dest.c_str(), err, errText(err).c_str());
        msg += line;
        result = 0;
        ack = 0;
      } else {
        // In place: the temporary name is gone.
        setTmpOutput(string());
      }
    }
    // Does nothing after a successful rename, which cleared the name; after a failure it removes
    // the partial file.
    removeTmpFile();
    out_->encode();
    int v = ack;
    bool ok = out_->route(v) != 0;
    if (ack == 0) {
      dprintfx(D_CONVOY, "Sending acknowledgement message (%s).\n", msg.c_str());
      string text = msg;
      ok = ok && out_->route(text);
    } else {
      dprintfx(D_CONVOY, "Sending acknowledgement(%d).\n", ack);
    }
    if (!ok || !out_->endofrecord(1)) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", fn);
  }
  return result;
}

// Copies through a temporary file in the destination's directory, so a failure on the way leaves
// the destination as it was. Returns 0 or -1, and adds to msg only on failure.
int QvUserProxy::directCopy(const char* source, const char* destination, string& msg) {
  const char* fn = "QvUserProxy::directCopy";
  const string prog = programName();
  dprintfx(D_CONVOY, "%s: Copying source file, %s, to destination file, %s.\n", fn, source, destination);
  struct stat st;
  // Set-uid and set-gid never pass to a copy: only the nine access bits do.
  mode_t mode = 0600;
  // Example: a source with mode 04755 gives a copy with 0755. If stat fails, the copy keeps 0600.
  if (stat(source, &st) == 0) mode = st.st_mode & 0777;
  string line;
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const int err = errno;
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER, "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n",
                 prog.c_str(), source, static_cast<long>(err), errText(err).c_str());
    msg += line;
    return -1;
  }
  string tmp;
  const int out = makeTempFile(dirOf(string(destination)).c_str(), "", &tmp);
  if (out < 0) {
    const int err = errno;
    string pattern = dirOf(string(destination));
    pattern += "/XXXXXX";
    close(in);
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER,
                 "%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n", prog.c_str(),
                 pattern.c_str(), destination, static_cast<long>(err), errText(err).c_str());
    msg += line;
    return -1;
  }
  setTmpOutput(tmp);
  dprintfx(D_CONVOY, "%s: Created temporary file, %s, for initial output.\n", fn, tmp.c_str());
  lseek(in, 0, SEEK_SET);
  char buf[4096];
  bool failed = false;
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    // End of the source. An empty file ends here on the first read and gives an empty copy.
    if (n == 0) break;
    if (n < 0) {
      const int err = errno;
      dprintfToBuf(line, D_ALWAYS | D_NOHEADER,
                   "%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = %4$ld (%5$s).\n",
                   prog.c_str(), source, static_cast<int>(n), static_cast<long>(err), errText(err).c_str());
      failed = true;
      break;
    }
    const ssize_t w = write(out, buf, static_cast<size_t>(n));
    if (w != n) {
      // A short write does not set errno, so it is reported as a full disk: 1000 bytes written out
      // of 4096 gives ENOSPC.
      const int err = w < 0 ? errno : ENOSPC;
      dprintfToBuf(line, D_ALWAYS | D_NOHEADER,
                   "%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, errno = "
                   "%5$ld (%6$s).\n",
                   prog.c_str(), tmp.c_str(), destination, static_cast<int>(w), static_cast<long>(err),
                   errText(err).c_str());
      failed = true;
      break;
    }
  }
  // The mode is set before the rename, so the file never appears under its final name with the
  // temporary's mode.
  if (!failed && fchmod(out, mode) != 0) {
    const int err = errno;
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER, "%1$s cannot set the mode of %2$s, errno = %3$d (%4$s).\n", prog.c_str(),
                 tmp.c_str(), err, errText(err).c_str());
    failed = true;
  }
  if (!failed) {
    dprintfx(D_CONVOY, "%s: Renaming temporary file, %s, to destination file, %s.\n", fn, tmp.c_str(), destination);
    if (rename(tmp.c_str(), destination) != 0) {
      const int err = errno;
      dprintfToBuf(line, D_ALWAYS | D_NOHEADER, "%1$s cannot rename %2$s to %3$s. errno = %4$d.\n", prog.c_str(),
                   tmp.c_str(), destination, err);
      failed = true;
    } else {
      // Must be cleared once the rename is done, so that the removal below finds nothing to
      // unlink.
      setTmpOutput(string());
    }
  }
  close(in);
  close(out);
  removeTmpFile();
  if (failed) {
    msg += line;
    return -1;
  }
  return 0;
}

// Pairs the two lists by index and returns 1 or 0. Lists of different length are refused before
// any file is touched. A failed copy does not stop the loop, so msg collects the reason of every
// failure.
int QvUserProxy::localFileCopy(string& msg) {
  const int n = filesToRead_.size();
  if (n != filesToWrite_.size()) {
    dprintfToBuf(msg, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 39,
                 "%s2539-864 The number of source files %d does not match the number of destination files %d.\n", "", n,
                 filesToWrite_.size());
    return 0;
  }
  std::vector<bool> placed(static_cast<size_t>(n), false);
  int lastFailed = -1;
  for (int i = 0; i < n; i++) {
    // A file that is its own destination is left alone. It is not marked as placed either, so the
    // removal below can never delete it.
    if (filesToRead_[i] == filesToWrite_[i]) continue;
    if (directCopy(filesToRead_[i].c_str(), filesToWrite_[i].c_str(), msg) != 0)
      lastFailed = i;
    else
      placed[static_cast<size_t>(i)] = true;
  }
  // Example with four pairs: if 0 and 2 fail, lastFailed is 2, so copy 1 is removed and copy 3
  // stays.
  if (lastFailed < 0) return 1;
  // A failed copy leaves none of the copies up to it: but only what this run put in place is
  // removed, never a file that was there before.
  for (int i = 0; i <= lastFailed; i++)
    if (placed[static_cast<size_t>(i)]) unlink(filesToWrite_[i].c_str());
  return 0;
}

// Tries every name even after a failure, adding one line to msg for each that fails. A file that
// does not exist counts as a failure too. An empty list returns 1.
int QvUserProxy::deleteFiles(string& msg) {
  int result = 1;
  for (int i = 0; i < filesToDelete_.size(); i++) {
    const char* name = filesToDelete_[i].c_str();
    if (unlink(name) != 0) {
      const int err = errno;
      string line;
      dprintfToBuf(line, D_ALWAYS | D_NLS | D_NOHEADER, kSet, 40,
                   "%s2539-865 The unlink of file %s failed, errno=%d [%s].\n", "", name, err, errText(err).c_str());
      msg += line;
      result = 0;
    }
  }
  return result;
}

// startThreads ends the process through exit, so the delete is reached only when main returns
// without that. Removing temporary files therefore must not depend on the destructor alone.
int userProxyMain(int argc, char** argv) {
  QvUserProxy* proxy = new QvUserProxy();
  const int rc = proxy->main(argc, argv);
  delete proxy;
  return rc == 0 ? 0 : rc;
}
