// QvUserProxy: the program qvuserproxy, which touches a job owner's files and job command file
// with the owner's own rights for the schedd's multicluster work. Users never start it.
//
// The schedd starts it as root on three pipes (standard input: records from the schedd,
// standard output: records to the schedd, standard error: diagnostics) with "-i" and one mode
// argument. That first image reads the owner's Credential, takes on the owner's account (looked
// up by name in the local password database, never from the numbers the credential carries;
// uid 0 and uids below MIN_JOB_UID are refused) and runs the same program again as the owner
// with "-f" and the mode argument through qvsetpenv (SETPENV_ARGV). The second image sends the
// ready record and does the work:
//
//   "-p <dir> <job> <host> <steps> <exe> [-w|-rw]"  re-parse the job command file sent as file
//                                                   content, send the job back, then the file
//                                                   mode named last, if any
//   "-r"   send the listed files              "-w"  receive files into place
//   "-rw"  copy source to destination locally "-d"  delete the listed files
//
// Every file this program makes is first a private (0600) temporary file beside its final
// name, moved into place by a rename when complete; copies never keep set-uid or set-gid.
// After a failed local copy only the destinations this run put in place are removed again.
// SIGTERM removes the temporary file being filled and ends the process with status 15.
//
// Exit statuses: UserProxyStatus below; a failed re-parse exits with its result (-1, -2, -3
// appear as 255, 254, 253).
//
// Thread safety: a single-threaded program; the one object is owned by its main thread (the
// SIGTERM handler runs on that thread and touches only the fixed temporary-name buffer).
#ifndef QV_SCHEDD_USERPROXY_QVUSERPROXY_H
#define QV_SCHEDD_USERPROXY_QVUSERPROXY_H

#include <memory>

#include "lib/Vector.h"
#include "lib/string.h"
#include "qvapi/process/QvSingleNetProcess.h"

class QvStream;

// The mode flags of the command line.
enum UserProxyFlag {
  kProxyFirstImage = 0x01,   // "-i"
  kProxyReexecuted = 0x02,   // "-f"
  kProxyReadFiles = 0x04,    // "-r"
  kProxyWriteFiles = 0x08,   // "-w"
  kProxyDeleteFiles = 0x10,  // "-d"
  kProxyReparse = 0x20,      // "-p ..."
};

enum UserProxyStatus {
  kProxyDone = 0,
  kProxyNotUser = 1,  // the first image could not become the user (not-ready record sent)
  kProxyUsage = 2,
  kProxyReadyUnsent = 4,
  kProxyListsUnread = 8,
  kProxyCopyFailed = 10,
  kProxySendFailed = 12,
  kProxyReceiveFailed = 14,
  kProxySigterm = 15,
  kProxyDeleteFailed = 16,
};

// What the command line asks for.
struct UserProxyOptions {
  int flags = 0;
  bool version = false;  // "-v": print the version line, exit 0
  // The re-parse values of the "-p" word (always argv[2]).
  string submitDir;
  int jobNumber = 0;
  string scheddHost;
  int stepCount = 0;
  string executable;
};

// The longest "-p" word accepted: the schedd never sends a longer one.
constexpr int kProxyMaxParseWord = 1023;

// Reads the command line (argv[0] is the program). 0 accepted, -1 refused (the caller prints
// the usage text and exits 2). Scanning stops at "-v".
int parseUserProxyOptions(int argc, char* const* argv, UserProxyOptions& out);

// The mode word the first image hands to the second after "-f" ("" when none).
string userProxyModeWord(const UserProxyOptions& options);

class QvUserProxy : public QvSingleNetProcess {
 public:
  QvUserProxy();
  ~QvUserProxy() override;

  // The single instance (set by the constructor), for the signal handler and the exit hook.
  static QvUserProxy* theQvUserProxy;

  int initialize(int argc, char** argv) override;
  int config() override;
  // The proxy makes no authenticated connection: nothing to probe.
  int do_sec_setup() override { return 0; }
  void set_sigs() override;
  // The whole work sequence; always ends the process.
  int startThreads() override;
  void exit(int status) override;
  void usage() override;
  const char* myName() override { return "qvuserproxy"; }

  // The first image's identity change and re-execution. Returns only on failure, with msg
  // set to the catalogued text that says why.
  void becomeUser(string& msg);

  // Protocol operations (each reads and writes the two pipes' streams).
  int parseUsersJCF();
  int receiveUsersJCF(const char* path);
  int getFileLists(string& msg);
  int localFileCopy(string& msg);
  // Copies source to destination through a private temporary file beside it. 0, or -1 with
  // the reason appended to msg.
  int directCopy(const char* source, const char* destination, string& msg);
  int deleteFiles(string& msg);
  int writeFilesToPipe(string& msg);
  int readFilesFromPipe(string& msg);

  static void sigtermSignalHandler(int sig);
  static void atExit();
  void removeTmpFile();

  const UserProxyOptions& options() const { return options_; }

 private:
  // Sends the final acknowledgement: result, and the text with 0.
  void sendAcknowledgement(int result, const string& msg);
  // The program name followed by ": ", the first argument of the catalogued messages.
  string prefix() const;
  // Remembers name as the temporary file to remove at exit ("" none).
  void setTmpOutput(const string& name);

  UserProxyOptions options_;
  string tmpOutput_;
  string tmpJcf_;
  int exiting_ = 0;
  Vector<string> filesToRead_, filesToWrite_, filesToDelete_;
  std::unique_ptr<QvStream> in_, out_;
};

// The program: main's one call.
int userProxyMain(int argc, char** argv);

#endif
