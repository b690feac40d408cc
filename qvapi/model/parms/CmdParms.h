// CmdParms: what every user command's parameter record carries — the command type and the
// transaction number it is sent under, the requesting user (name and uid), the host list,
// the routing data of a remote command (owned) and the authenticity stamp.
//
// Subclasses route the common part first, then their own rows (modelRows()).
//
// Thread safety: needs external locking; a record is built by one thread and then sent or
// handed over whole.
#ifndef QV_MODEL_PARMS_CMDPARMS_H
#define QV_MODEL_PARMS_CMDPARMS_H

#include <vector>

#include "qvapi/model/ModelRows.h"
#include "qvapi/model/RemoteCmdParms.h"

// The command kinds a parameter record is built for (the program's command).
enum CmdType : int {
  CMD_FROM_USER = 0,    // typed by a user
  CMD_FROM_ADMIN = 1,   // an administrator's command
  CMD_FROM_DAEMON = 2,  // built by a daemon for another daemon
  CMD_FROM_REMOTE = 3,  // arrived from another cluster
};

class CmdParms : public ModelContext {
 public:
  explicit CmdParms(CmdType t = CMD_FROM_USER) : cmdType(t) {}
  ~CmdParms() override = default;

  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_CP_TYPE, cmdType);
    v.field(QV_SPEC_CP_NUMBER, commandNumber);
    v.field(QV_SPEC_CP_UID, uid_);
    v.field(QV_SPEC_CP_USER, userName_);
    v.field(QV_SPEC_CP_HOSTS, hostList);
    v.ref(QV_SPEC_CP_REMOTE, remote_);
    v.field(QV_SPEC_CP_STAMP, stamp);
  }

  // The requesting user; the transaction layer replaces them with the authenticated
  // identity of the peer.
  const string& getUserName() const { return userName_; }
  void setUserName(const string& name) { userName_ = name; }
  int getUid() const { return uid_; }
  void setUid(int uid) { uid_ = uid; }

  // The routing data of a remote command, or null. setRemoteCmdParms takes a reference on
  // p (null clears it) and releases the old one.
  RemoteCmdParms* remoteCmdParms() const { return remote_.get(); }
  void setRemoteCmdParms(RemoteCmdParms* p) { remote_.set(p); }

  int cmdType;            // a CmdType
  int commandNumber = 0;  // the transaction number the record is sent under
  std::vector<string> hostList;
  // The authenticity stamp over the record (unsigned words kept as their bit patterns).
  std::vector<int> stamp;

 protected:
  // The rows of the common part followed by the class's own.
  static std::vector<const SpecRow*> rowsWith(int subType) { return rowsOfOwners({MODEL_OWNER_CMDPARMS, subType}); }

 private:
  int uid_ = -1;
  string userName_;
  Ref<RemoteCmdParms> remote_;
};

// Declares the sub_type and rows of a parameter class.
#define QV_CMDPARMS_CLASS(Class, SubType)                                        \
  int sub_type() const override { return SubType; }                              \
  const std::vector<const SpecRow*>& modelRows() const override {                \
    static const std::vector<const SpecRow*> rows = CmdParms::rowsWith(SubType); \
    return rows;                                                                 \
  }

#endif
