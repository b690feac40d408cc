// ApiProcess: the process object of the commands and the front end. A command has no service
// threads, no signal set-up, no ports: it reads the configuration and sends its requests
// through the outbound queues (which, in this single-threaded process, send at once on the
// caller's thread). Its start makes no call to MUNGE (a daemon's start proves MUNGE makes and
// decodes a credential): each connection makes its own credential, the first connection the
// first, and one that cannot reach MUNGE fails with MUNGE's reason. Accepting no connection,
// it looks up no cluster machine's address.
//
// ApiProcess::create(1) makes the one instance (theApiProcess) and configures it, throwing a
// QvError* (the caller's to delete) when the configuration fails; later calls return the same
// instance. reconfig(0) re-reads the configuration when its
// files changed (reconfig(1): always).
//
// Thread safety: owned by the command's main thread.
#ifndef QV_PROCESS_APIPROCESS_H
#define QV_PROCESS_APIPROCESS_H

#include "qvapi/process/QvSingleNetProcess.h"

class ConfigSet;
class InetListenInfo;

// Something a command keeps alive as long as its process object (deleted through its virtual
// destructor).
class ApiAuxiliary {
 public:
  virtual ~ApiAuxiliary() = default;
};

class ApiProcess : public QvSingleNetProcess {
 public:
  explicit ApiProcess(int flag = 1);
  // Frees the listening endpoint, the auxiliary object and the connection descriptor.
  ~ApiProcess() override;

  static ApiProcess* theApiProcess;

  // See above. Throws QvError* on failure (theApiProcess is then left null).
  static ApiProcess* create(int flag);
  // 0 when the configuration in force is current (re-read or unchanged), -1 when a re-read
  // failed (the old one stays).
  int reconfig(int always);

  int startThreads() override { return 0; }
  void set_sigs() override {}
  const char* netprocessService() override { return nullptr; }
  int netprocessStreamPort() override { return 0; }
  ConfigSet* allocateConfig() override;
  void handleSigint() override {}
  void handleSigterm() override {}
  void handleSighup() override {}
  bool probesAuthAtStart() const override { return false; }
  bool acceptsConnections() const override { return false; }

  // The endpoint a command listens on for answers sent back to it (owned; may be null).
  InetListenInfo* listenInfo() const { return listenInfo_; }
  void setListenInfo(InetListenInfo* info);
  void setAuxiliary(ApiAuxiliary* aux);
  // An open descriptor the process closes at the end (owned when positive).
  void setConnectionFd(int fd) { connFd_ = fd; }

 private:
  InetListenInfo* listenInfo_ = nullptr;
  ApiAuxiliary* aux_ = nullptr;
  int connFd_ = -1;
};

#endif
